// FileLock: flock on a descriptor of its own.
#include "platform/system/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::system {

FileLock::FileLock(const std::string& path, int openFlags, mode_t mode) {
  reopen(path, openFlags, mode);
}

FileLock::~FileLock() {
  close();
}

// The moved-from object is left with no descriptor, so its destructor closes nothing and the lock
// stays with this object.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Closing first frees any lock this object held before it takes over the other's descriptor.
    close();
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
  }
  return *this;
}

void FileLock::close() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor of the file description drops the lock
  fd_ = -1;
}

bool FileLock::reopen(const std::string& path, int openFlags, mode_t mode) {
  close();
  fd_ = ::open(path.c_str(), openFlags | O_CLOEXEC, mode);
  // A failed open keeps its errno so that lock() can later say why there is no descriptor; a
  // successful one clears it to 0.
  error_ = fd_ < 0 ? errno : 0;
  return fd_ >= 0;
}

int FileLock::lock(Kind kind, bool wait) {
  // A default-constructed lock has no recorded error, so it reports EBADF instead of 0.
  if (fd_ < 0) return error_ ? error_ : EBADF;
  const int op = (kind == Kind::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(fd_, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void FileLock::unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

bool FileLock::isFileAt(const std::string& path) const {
  struct stat held, named;
  // lstat, not stat: a link standing at `path` has its own inode, so it never counts as the held
  // file.
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
}  // namespace platform::system
