// The user's folders: temporary, runtime, home and configuration folders, checked as private where needed.
#include "platform/system/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace platform::system {

namespace {

// An unset variable and a variable set to empty text both give `fallback`.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

bool isDirectory(const std::string& p) {
  struct stat st;
  // stat follows links, so a link to a directory counts here; an empty path is false without a
  // system call.
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string stripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string temporaryDirectory() {
  const char* t = std::getenv("TMPDIR");
  // A TMPDIR that names no directory is passed over for /tmp rather than failing.
  if (t && *t && isDirectory(t)) return stripTrailingSlashes(t);
  return "/tmp";
}

bool isPrivateDirectory(const std::string& path, unsigned uid) {
  struct stat st;
  // lstat, so a link is never private even when it leads to a private directory.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string runtimeDirectory() {
  const unsigned uid = ::geteuid();
  const char* r = std::getenv("XDG_RUNTIME_DIR");
  if (r && *r && isPrivateDirectory(r, uid)) return stripTrailingSlashes(r);
  // No usable runtime folder (a service or CI shell): one of our own under the temporary folder.
  std::string dir = temporaryDirectory() + "/korvane-runtime-" + std::to_string(uid);
  // EEXIST is accepted because the folder may remain from an earlier run, or someone else may have
  // made the name; the lstat below decides which.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st;
  // A link, a non-directory or another user's entry under the name gives empty, never a folder
  // reached elsewhere.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return {};
  // An own folder that group or others can reach is narrowed to 0700; if chmod fails, empty.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {};
  return dir;
}

std::string homeDirectory() {
  const char* h = std::getenv("HOME");
  // HOME is used as given, without checking that it names a directory.
  if (h && *h) return stripTrailingSlashes(h);
  struct passwd pw;
  struct passwd* res = nullptr;
  // A password entry too large for this buffer makes getpwuid_r fail, and the result is "/".
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return "/";
}

std::string xdgConfigHome() {
  return stripTrailingSlashes(envOr("XDG_CONFIG_HOME", homeDirectory() + "/.config"));
}
std::string xdgDataHome() {
  return stripTrailingSlashes(envOr("XDG_DATA_HOME", homeDirectory() + "/.local/share"));
}
std::string xdgStateHome() {
  return stripTrailingSlashes(envOr("XDG_STATE_HOME", homeDirectory() + "/.local/state"));
}
std::string xdgCacheHome() {
  return stripTrailingSlashes(envOr("XDG_CACHE_HOME", homeDirectory() + "/.cache"));
}

std::string xdgUserDirectory(const std::string& name) {
  const std::string var = "XDG_" + name + "_DIR";
  if (const char* v = std::getenv(var.c_str()); v && *v) return stripTrailingSlashes(v);
  const std::string home = homeDirectory();
  std::ifstream in(xdgConfigHome() + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    // Only lines that begin with exactly "XDG_<NAME>=" are looked at; comments and other variables
    // are skipped.
    if (line.rfind(var + "=", 0) != 0) continue;
    std::string value = line.substr(var.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // "$HOME/Music" becomes home + "/Music"; any other variable in the value stays as text.
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    // A value that is still relative is skipped and a later line may match; the first absolute one
    // wins.
    if (!value.empty() && value[0] == '/') return stripTrailingSlashes(value);
  }
  static const struct {
    const char* name;
    const char* folder;
  } defaults[] = {{"DESKTOP", "Desktop"},    {"DOCUMENTS", "Documents"}, {"MUSIC", "Music"},
                  {"PICTURES", "Pictures"},  {"VIDEOS", "Videos"},       {"TEMPLATES", "Templates"},
                  {"DOWNLOAD", "Downloads"}, {"PUBLICSHARE", "Public"}};
  for (const auto& d : defaults) {
    // A name not in the table, with nothing set for it, gives empty.
    if (name == d.name) return home + "/" + d.folder;
  }
  return {};
}

std::string programPath() {
  std::vector<char> buf(4096);
  // readlink writes no terminator, so the string is built from the byte count `n`.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string currentDirectory() {
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE while the buffer is too small; the buffer doubles until the path
  // fits, and any other error gives empty.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  // A missing, unreadable or empty boot_id falls back to the fixed text.
  if (in && std::getline(in, id) && !id.empty()) return id;
  return "unknown-boot";
}

}  // namespace platform::system
