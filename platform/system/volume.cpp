#include "volume.h"

#include <sys/statvfs.h>

namespace platform::system {

uint64_t freeBytesForUser(const std::string& path) {
  std::string p = path.empty() ? std::string(".") : path;
  for (;;) {
    struct statvfs st;
    if (::statvfs(p.c_str(), &st) == 0) {
      return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    }
    // A folder that is still to be made lives on the volume of its nearest existing parent.
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos) {
      if (p == ".") return 0;
      p = ".";
    } else if (slash == 0) {
      if (p == "/") return 0;
      p = "/";
    } else {
      p = p.substr(0, slash);
    }
  }
}

}  // namespace platform::system
