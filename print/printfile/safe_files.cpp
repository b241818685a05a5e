// Files the print module deletes or opens: only regular files at safe paths.
#include "print/printfile/safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system/file_io.h"

namespace talvik {

bool isSafeTargetPath(const std::string& path, std::string* why) {
  if (path.empty()) {
    if (why) *why = "no path";
    return false;
  }
  // The folder is reached as the writers reach it, so that another user's link in a shared folder on the
  // way is named as the reason, here and wherever the kernel would refuse it anyway.
  std::string refused;
  const int fd = platform::system::openInFolder(path, O_PATH, 0, &refused);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (err == ENOENT) return true;
    if (why) {
      *why = !refused.empty() ? platform::system::foreignLinkReason(refused)
             : err == EISDIR  ? path + " is not a regular file"
                              : path + " cannot be examined: " + std::strerror(err);
    }
    return false;
  }
  ::close(fd);
  if (S_ISLNK(st.st_mode)) {
    if (why) *why = path + " is a symbolic link";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (why) *why = path + " is not a regular file";
    return false;
  }
  return true;
}

bool removeRegularFile(const std::string& path) {
  // Looked at and removed inside the one folder reached as the writers reach it.
  int folder = -1;
  std::string name;
  if (platform::system::openFolderOf(path, folder, name) != 0) return false;
  struct stat st {};
  const bool removed = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(st.st_mode) && ::unlinkat(folder, name.c_str(), 0) == 0;
  ::close(folder);
  return removed;
}

int openRegularFile(const std::string& path, int flags, unsigned mode) {
  int fd = platform::system::openInFolder(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace talvik
