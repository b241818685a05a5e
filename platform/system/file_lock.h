#pragma once

// Advisory locks on open files.

#include <sys/types.h>

#include <string>

namespace platform::system {

// An advisory lock (flock) on an open file: shared by every process that opens the same file, freed by
// the kernel when the holder ends. Writers of a shared file take it exclusively around read-change-write.
class FileLock {
 public:
  enum class Kind { Shared, Exclusive };

  FileLock() = default;
  // Opens `path` with `openFlags` (O_CLOEXEC is added; pass O_NOFOLLOW, O_CREAT, O_DIRECTORY as fits) and
  // `mode` for a file it creates; isOpen() and error() tell how that went.
  FileLock(const std::string& path, int openFlags, mode_t mode = 0600);
  // Takes over the open descriptor `fd` (and a lock already taken on it).
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;

  bool isOpen() const { return fd_ >= 0; }
  int error() const { return error_; }
  int fd() const { return fd_; }

  // Takes the lock, waiting for it when `wait`: 0, EWOULDBLOCK when it is taken and `wait` is false, or
  // the errno that stopped it. Interrupted waits go on.
  int lock(Kind kind, bool wait = true);
  void unlock();
  // True when `path` still names the open file (a lock file removed and created anew names another).
  bool isFileAt(const std::string& path) const;
  // Opens `path` anew (as the constructor would), dropping the lock held on the old file.
  bool reopen(const std::string& path, int openFlags, mode_t mode = 0600);

 private:
  void close();

  int fd_ = -1;
  int error_ = 0;
};
}  // namespace platform::system
