// File paths: tests on files and folders, copying, moving, deleting and making folders.
#include "installer/bootstrapper/foundation/system/file_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/system_folders.h"
#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/system/folders.h"
#include "platform/system/scope_guard.h"
#include "platform/system/volume.h"
#include "platform/text/text.h"

namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

bool statPath(const std::string& p, struct stat& st) {
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

bool isReadOnly(const std::string& p, const struct stat& st) {
  return (st.st_mode & 0222) == 0 || ::access(p.c_str(), W_OK) != 0;
}

std::string withSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

}  // namespace

bool CFilePath::Exists() const {
  struct stat st;
  return statPath(*this, st);
}

bool CFilePath::IsDirectory() const {
  struct stat st;
  return statPath(*this, st) && S_ISDIR(st.st_mode);
}

bool CFilePath::IsFile() const {
  struct stat st;
  return statPath(*this, st) && !S_ISDIR(st.st_mode);
}

bool CFilePath::IsRegularFile() const {
  struct stat st;
  return statPath(*this, st) && S_ISREG(st.st_mode);
}

int CFilePath::OpenForReading(std::string* refused) const {
  namespace sys = platform::system;
  // O_NONBLOCK: opening a pipe with no writer would wait for one.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  if (!empty() && !refused) {
    fd = ::open(c_str(), kFlags);
  } else if (!empty()) {
    std::string file;
    errno = sys::followLinks(*this, file, refused);
    if (errno == 0) fd = sys::openInFolder(file, kFlags, 0, refused);
  }
  if (fd < 0) {
    sys::setLastError(empty() ? sys::kErrorFileNotFound : sys::errorFromErrno(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    sys::setLastError(sys::kErrorFileInvalid);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool CFilePath::IsWritable() const {
  struct stat st;
  return statPath(*this, st) && !isReadOnly(*this, st);
}

bool CFilePath::IsAvailable() const {
  return Exists();
}

bool CFilePath::SetAttributes(uint32_t attributes) const {
  struct stat st;
  if (!statPath(*this, st)) return false;
  mode_t mode = st.st_mode & 07777;
  if (attributes & kAttributeReadOnly) {
    mode &= ~static_cast<mode_t>(0222);
  } else {
    mode |= S_IWUSR;
  }
  if (::chmod(c_str(), mode) != 0) {
    platform::system::setLastErrorFromErrno();
    return false;
  }
  return true;
}

bool CFilePath::Delete() const {
  struct stat st;
  if (::lstat(c_str(), &st) != 0) return true;
  if (!S_ISLNK(st.st_mode) && isReadOnly(*this, st)) {
    platform::system::setLastError(platform::system::kErrorAccessDenied);
    return false;
  }
  if (::unlink(c_str()) != 0) {
    platform::system::setLastErrorFromErrno();
    return false;
  }
  return true;
}

int CFilePath::CopyData(int in, int out) {
  namespace sys = platform::system;
  for (bool first = true;; first = false) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      break;  // no kernel copy between these files: through a buffer below
    if (n < 0) return errno;
    if (n == 0) return 0;
  }
  std::vector<char> buffer(size_t(1) << 20);
  for (;;) {
    const ssize_t n = sys::readUpTo(in, buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int err = sys::writeFully(out, buffer.data(), size_t(n))) return err;
    if (size_t(n) < buffer.size()) return 0;
  }
}

bool CFilePath::CopyTo(const std::string& destination, bool failIfExists) const {
  namespace sys = platform::system;
  // Only a regular file is copied: a device would copy without end, a pipe block.
  const int in = OpenForReading();
  sys::ScopeGuard closeIn([in] {
    if (in >= 0) ::close(in);
  });
  struct stat src;
  if (in < 0 || ::fstat(in, &src) != 0) {
    if (sys::lastError() != sys::kErrorFileInvalid) sys::setLastError(sys::kErrorFileNotFound);
    return false;
  }
  // The destination is replaced, never written through: whatever stands under its name (a link planted
  // there included) is removed and the copy is made as a new file, no link followed. Its folder is opened
  // once, through the walk that refuses another user's link in a shared folder, and all is done inside it.
  int folder = -1;
  std::string name;
  if (const int err = sys::openFolderOf(destination, folder, name)) {
    // Creating a new file only finds nothing when its folder is missing.
    sys::setLastError(err == ENOENT || err == ENOTDIR ? sys::kErrorPathNotFound : sys::errorFromErrno(err));
    return false;
  }
  sys::ScopeGuard closeFolder([folder] { ::close(folder); });
  struct stat dst;
  if (::fstatat(folder, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
    struct stat target;
    const bool same = ::fstatat(folder, name.c_str(), &target, 0) == 0 && target.st_dev == src.st_dev &&
                      target.st_ino == src.st_ino;
    // A read-only file is not replaced (as CopyFile refuses it); a link there is only a name.
    const bool readOnly = S_ISREG(dst.st_mode) &&
                          ((dst.st_mode & 0222) == 0 || ::faccessat(folder, name.c_str(), W_OK, 0) != 0);
    uint32_t refusal = same                               ? sys::kErrorSharingViolation
                       : failIfExists                     ? sys::kErrorFileExists
                       : S_ISDIR(dst.st_mode) || readOnly ? sys::kErrorAccessDenied
                                                          : 0;
    if (!refusal && ::unlinkat(folder, name.c_str(), 0) != 0) refusal = sys::errorFromErrno(errno);
    if (refusal) {
      sys::setLastError(refusal);
      return false;
    }
  }
  const int out = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    sys::setLastError(errno == ENOENT ? sys::kErrorPathNotFound : sys::errorFromErrno(errno));
    return false;
  }
  int err = CopyData(in, out);
  // The source's permission bits (an installer program stays executable).
  if (!err && ::fchmod(out, src.st_mode & 07777) != 0) err = errno;
  closeIn.runNow();
  if (::close(out) != 0 && !err) err = errno;
  if (err) {
    ::unlinkat(folder, name.c_str(), 0);
    sys::setLastError(sys::errorFromErrno(err));
    return false;
  }
  return true;
}

uint64_t CFilePath::GetFreeSpace() const {
  std::string dir = GetDirectory();
  if (dir.empty()) dir = (!empty() && front() == '/') ? "/" : ".";
  return platform::system::freeBytesForUser(dir);
}

void CFilePath::AddBackslash() {
  if (!empty() && !isSeparator(back())) push_back('/');
}

bool CFilePath::MakeFullPath() {
  if (empty()) return false;
  std::string p = *this;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p[0] != '/') {
    std::string cwd = platform::system::currentDirectory();
    if (cwd.empty()) return false;
    p = cwd + "/" + p;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  if (out.empty()) out = "/";
  assign(out);
  return true;
}

std::string CFilePath::GetDirectory() const {
  size_t pos = find_last_of("/\\");
  if (pos == npos) return {};
  if (pos == 0) return "/";
  return substr(0, pos);
}

std::string CFilePath::GetFileName() const {
  size_t pos = find_last_of("/\\");
  return pos == npos ? std::string(*this) : substr(pos + 1);
}

std::string CFilePath::GetExtension() const {
  size_t pos = rfind('.');
  return pos == npos ? std::string(*this) : substr(pos + 1);
}

std::string CFilePath::GetRoot() const {
  if (!empty() && front() == '/') return "/";
  if (size() < 3) return {};
  return substr(0, 3);
}

void CFilePath::AppendDirectory(const std::string& part) {
  size_t b = 0, e = part.size();
  while (b < e && isSeparator(part[b])) ++b;
  while (e > b && isSeparator(part[e - 1])) --e;
  if (empty() || !isSeparator(back())) push_back('/');
  append(part, b, e - b);
  push_back('/');
}

void CFilePath::Append(const std::string& name) {
  if (empty() || !isSeparator(back())) push_back('/');
  append(CFilePath(name).GetFileName());
}

std::string CFilePath::GetSystemPath(int kind) {
  switch (kind) {
    case 0:
      return withSlash(platform::system::temporaryDirectory());
    case 1:
      return withSlash(SystemFolders::WindowsFolder());
    case 2:
    case 3:
      return withSlash(SystemFolders::SystemFolder());
    case 4:
    case 6:
      return withSlash(SystemFolders::ProgramFilesFolder());
    case 5:
    case 7:
      return withSlash(SystemFolders::CommonFilesFolder());
    case 8:
      return withSlash(platform::system::currentDirectory());
    case 9:
      return platform::system::programPath();
    default:
      return {};
  }
}

std::string CFilePath::GetShellFolder(int identifier) {
  return withSlash(SystemFolders::ShellFolder(identifier));
}

std::string CFilePath::GetFolderByName(const std::string& word) {
  int id = SystemFolders::IdentifierOfWord(word);
  return id < 0 ? std::string() : GetShellFolder(id);
}

void CFilePath::ExpandFolderNames() {
  const bool absolute = !empty() && front() == '/';
  std::string result = absolute ? "/" : "";
  CDelimitedListReader reader(*this);
  for (std::string item = reader.Begin(true, '/'); !reader.IsEnd(); item = reader.Next()) {
    item = Unquote(item);
    if (item.empty()) continue;
    if (item.size() >= 3 && item.front() == '%' && item.back() == '%') {
      std::string name = platform::text::asciiUpper(item.substr(1, item.size() - 2));
      std::string folder;
      if (name == "WINDIR") {
        folder = GetSystemPath(1);
      } else if (name == "WOW64" || name == "SYSTEM32") {
        folder = GetSystemPath(2);
      } else if (name == "SYSTEMDRIVE") {
        const char* d = std::getenv("SYSTEMDRIVE");
        folder = withSlash(d && *d ? d : "/");
      } else if (name == "PROGRAMFILES" || name == "PROGRAMFILES32") {
        folder = GetSystemPath(4);
      } else if (name == "PROGRAMFILESCOMMON" || name == "PROGRAMFILESCOMMON32") {
        folder = GetSystemPath(5);
      } else {
        folder = GetFolderByName(name);
      }
      if (!folder.empty()) item = folder;
    } else if (item.find('*') != std::string::npos) {
      // Resolved by reading the folder built so far; the process's current directory is left alone.
      std::string dir = result.empty() ? "." : result;
      std::vector<std::string> matches;
      if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n == "." || n == "..") continue;
          if (::fnmatch(item.c_str(), n.c_str(), FNM_PERIOD) == 0) matches.push_back(n);
        }
        ::closedir(d);
      }
      if (!matches.empty()) item = *std::min_element(matches.begin(), matches.end());
    }
    if (!result.empty() && result.back() != '/') result += '/';
    // Folder words come back absolute: they replace what was built before them.
    if (!item.empty() && item.front() == '/') {
      result = item;
    } else {
      result += item;
    }
    if (result.back() != '/') result += '/';
  }
  while (result.size() > 1 && isSeparator(result.back())) result.pop_back();
  if (result == "/" && !absolute) result.clear();
  assign(result);
}

namespace {

// Removes the file `name` standing in the open folder `folder` as `st` (never through a link); a read-only
// file is refused, as Delete refuses it, unless `flags` hold kDeleteReadOnly.
bool deleteFileAt(int folder, const std::string& name, const struct stat& st, int flags) {
  namespace sys = platform::system;
  if (!(flags & CFilePath::kDeleteReadOnly) && !S_ISLNK(st.st_mode) &&
      ((st.st_mode & 0222) == 0 || ::faccessat(folder, name.c_str(), W_OK, 0) != 0)) {
    sys::setLastError(sys::kErrorAccessDenied);
    return false;
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0) {
    sys::setLastErrorFromErrno();
    return false;
  }
  return true;
}

// Removes the folder `name` inside the open folder `parent` with what DeleteDirectory's `flags` let go,
// each level reached from the one above it as opened, never through a link: no name swapped meanwhile
// leads the delete elsewhere. With `made`, only that folder is removed.
bool deleteFolderAt(int parent, const std::string& name, int flags,
                    const CFilePath::FolderMade* made = nullptr) {
  namespace sys = platform::system;
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    sys::setLastErrorFromErrno();
    if (fd >= 0) ::close(fd);
    return false;
  }
  sys::ScopeGuard closeDir([d] { ::closedir(d); });
  struct stat opened;
  if (made && (::fstat(fd, &opened) != 0 || opened.st_dev != made->device || opened.st_ino != made->inode)) {
    sys::setLastError(sys::kErrorFileNotFound);  // another folder under the name: not the one made
    return false;
  }
  std::vector<std::string> entries;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(n);
  }
  // In name order, not readdir's: the delete stops at the first entry it cannot remove, and which entries
  // are gone by then must not depend on the file system.
  std::sort(entries.begin(), entries.end());
  for (const auto& n : entries) {
    struct stat st;
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool ok = true;
    if (S_ISDIR(st.st_mode)) {
      if (flags & 1) ok = deleteFolderAt(fd, n, flags);
    } else if (flags & 2) {
      ok = deleteFileAt(fd, n, st, flags);
    }
    if (!ok) return false;
  }
  // The folder emptied above, never one put under its name since.
  struct stat named;
  if (made && (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
               named.st_dev != made->device || named.st_ino != made->inode)) {
    sys::setLastError(sys::kErrorFileNotFound);
    return false;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    sys::setLastErrorFromErrno();
    return false;
  }
  return true;
}

}  // namespace

bool CFilePath::DeleteDirectory(int flags, const FolderMade* made) const {
  namespace sys = platform::system;
  std::string p = *this;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The folder's own folder is reached through the walk that refuses another user's link in a shared
  // folder; everything below it is reached from there. "/" itself names nothing that could be deleted.
  int parent = -1;
  std::string name;
  if (const int err = p == "/" ? EISDIR : sys::openFolderOf(p, parent, name)) {
    if (err == EISDIR) {
      sys::setLastError(sys::kErrorAccessDenied);
      return false;
    }
    if (err == ENOENT || err == ENOTDIR) return true;  // nothing there to delete
    errno = err;
    sys::setLastErrorFromErrno();
    return false;
  }
  sys::ScopeGuard closeParent([parent] { ::close(parent); });
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (made && !S_ISDIR(st.st_mode)) {
    sys::setLastError(sys::kErrorFileNotFound);  // the folder made is no longer under its name
    return false;
  }
  // A link (or a file) where a folder was expected: never followed; removed as a file when files go.
  if (!S_ISDIR(st.st_mode)) return (flags & 2) ? deleteFileAt(parent, name, st, flags) : false;
  return deleteFolderAt(parent, name, flags, made);
}

void CFilePath::CreateDirectories() const {
  namespace sys = platform::system;
  std::string p = *this;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> items;
  CDelimitedListReader reader(p);
  for (std::string item = reader.Begin(true, '/'); !reader.IsEnd(); item = reader.Next())
    if (!item.empty()) items.push_back(item);
  std::string level = (!p.empty() && p.front() == '/') ? "/" : "";
  // Each level is made inside the one before it as the walk opened it, then opened by the same walk: no
  // link another user swaps in on the way steers where a folder is made.
  int current = ::open(level.empty() ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  sys::ScopeGuard closeCurrent([&current] {
    if (current >= 0) ::close(current);
  });
  const auto fail = [](const std::string& what, int err) {
    errno = err;
    const uint32_t e = sys::setLastErrorFromErrno();
    throw CFatalException(kErrOpenFile, what, e);
  };
  if (current < 0) fail(level.empty() ? "." : level, errno);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!level.empty() && level.back() != '/') level += '/';
    level += items[i];
    std::string refused;
    int next = -1;
    int err = sys::openFolder(level, next, &refused);
    if (err == ENOENT) {
      if (::mkdirat(current, items[i].c_str(), 0777) != 0 && errno != EEXIST) fail(level, errno);
      err = sys::openFolder(level, next, &refused);
    }
    if (!refused.empty()) RefuseLink(refused);
    // A level that stands but is no folder: the level below it is the one that cannot be made.
    if (err) fail(err == ENOTDIR && i + 1 < items.size() ? level + "/" + items[i + 1] : level, err);
    ::close(current);
    current = next;
  }
}

int CFilePath::OpenDirectory(bool create, bool orNone) const {
  namespace sys = platform::system;
  std::string p = *this;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string refused;
  int fd = -1;
  int err = sys::openFolder(p, fd, &refused);
  if (err == ENOENT && create) {
    CreateDirectories();
    err = sys::openFolder(p, fd, &refused);
  }
  if (!refused.empty()) RefuseLink(refused);
  if (err) {
    errno = err;
    const uint32_t e = sys::setLastErrorFromErrno();
    if (orNone) return -1;
    throw CFatalException(kErrOpenFile, *this, e);
  }
  return fd;
}

// Every level up to the root is checked: any of them could otherwise be renamed and replaced.
bool OthersMayTamperWith(const std::string& folder, std::string* resolved) {
  char real[PATH_MAX];
  if (!::realpath(folder.c_str(), real)) return true;
  std::string path = real;
  if (resolved) *resolved = path;
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
      return true;
    if (path == "/") return false;
    const size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

void CFilePath::RefuseLink(const std::string& link) {
  throw CFatalException(kErrGeneric, platform::system::foreignLinkReason(link),
                        platform::system::kErrorAccessDenied);
}
