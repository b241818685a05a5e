// Volumes: the volume of a path and the bytes free for the user.
#include "platform/system/volume.h"

#include <sys/statvfs.h>

#include <mutex>

namespace platform::system {

namespace {
std::mutex g_mutex;
std::function<uint64_t(const std::string&)> g_measure;
}  // namespace

void setFreeBytesForTesting(std::function<uint64_t(const std::string&)> measure) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_measure = std::move(measure);
}

namespace {

// statvfs of `path` or of its nearest existing folder on the way up; the path measured, empty when none.
std::string queryVolume(const std::string& path, struct statvfs& st) {
  std::string p = path.empty() ? std::string(".") : path;
  for (;;) {
    if (::statvfs(p.c_str(), &st) == 0) return p;
    // A folder that is still to be made lives on the volume of its nearest existing parent.
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos) {
      if (p == ".") return {};
      p = ".";
    } else if (slash == 0) {
      if (p == "/") return {};
      p = "/";
    } else {
      p = p.substr(0, slash);
    }
  }
}

}  // namespace

std::string volumePathOf(const std::string& path) {
  struct statvfs st;
  return queryVolume(path, st);
}

uint64_t freeBytesForUser(const std::string& path) {
  std::function<uint64_t(const std::string&)> measure;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    measure = g_measure;
  }
  if (measure) return measure(path);
  struct statvfs st;
  if (queryVolume(path, st).empty()) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace platform::system
