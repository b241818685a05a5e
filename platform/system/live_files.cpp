// Working files marked as a live run's, and the sweep of those whose run was killed.
#include "platform/system/live_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/system/folder_walk.h"

namespace platform::system {

int markLive(int fd) {
  // Never waits: 0, or the errno, EWOULDBLOCK when another open file description holds the lock.
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

FileLock holdLive(const std::string& path, LeftoverKind kind) {
  // A file is locked on itself, opened read-only and non-blocking so that a pipe or device cannot
  // stall the open; a folder gets a new lock file inside, and O_EXCL makes an existing one fail to
  // open rather than be shared.
  FileLock lock =
      kind == LeftoverKind::File
          ? FileLock(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)
          : FileLock(path + "/" + kLiveLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kWorkingFileMode);
  lock.lock(FileLock::Kind::Exclusive, false);
  return lock;
}

std::string templateFill() {
  static constexpr char kFill[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  // A short or failed read gives empty text; errno is forced nonzero so the callers, which return
  // -1 or errno on empty, always report a real error.
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    if (errno == 0) errno = EIO;
    return {};
  }
  std::string fill;
  // Each random byte picks one of the 62 letters and digits by remainder: byte 65 gives 65 % 62 =
  // 3, the letter 'D'.
  for (const unsigned char r : random) fill += kFill[r % (sizeof kFill - 1)];
  return fill;
}

// Accepts exactly what templateFill makes: six ASCII letters or digits.
bool isTemplateFill(std::string_view text) {
  if (text.size() != 6) return false;
  for (const char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
  }
  return true;
}

int makeFileWithFill(int folder, const std::function<std::string(std::string_view fill)>& nameOf, int flags,
                     mode_t mode, std::string& name) {
  int err = EEXIST;
  // Only a name collision (EEXIST) leads to another try, up to 100 names; any other error ends the
  // loop at once.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    const std::string fill = templateFill();
    if (fill.empty()) return -1;
    name = nameOf(fill);
    // O_EXCL with O_NOFOLLOW means an existing file or link under the name is never opened; it
    // fails with EEXIST and a new name is drawn.
    const int fd = ::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    err = errno;
  }
  // After 100 collisions errno is EEXIST; otherwise it is the error of the last attempt.
  errno = err;
  return -1;
}

int makeLiveFolder(int parent, const std::string& stem, std::string& name, int& fd, FileLock& lock) {
  fd = -1;
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    const std::string fill = templateFill();
    if (fill.empty()) return errno;
    name = stem + fill;
    // The same collision loop as makeFileWithFill, with mkdirat making the folder under the new
    // name.
    err = ::mkdirat(parent, name.c_str(), kWorkingFolderMode) == 0 ? 0 : errno;
  }
  if (err) return err;
  // The folder just made, never a link put in its place since; its lock file is made inside it as opened.
  fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int lockFd = fd < 0 ? -1
                            : ::openat(fd, kLiveLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       kWorkingFileMode);
  err = lockFd < 0 ? errno : markLive(lockFd);
  // On failure the lock file and then the now-empty folder are removed, so nothing half-made is
  // left behind.
  if (err) {
    if (lockFd >= 0) {
      ::close(lockFd);
      ::unlinkat(fd, kLiveLockFile, 0);
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return err;
  }
  // The FileLock owns lockFd from here; closing it drops the lock and makes the folder sweepable,
  // while `fd` stays open for the caller.
  lock = FileLock(lockFd);
  return 0;
}

int removeStaleOwnEntries(int folder, LeftoverKind kind,
                          const std::function<bool(std::string_view name)>& matches) {
  // The folder is opened anew for reading because listing needs a readable descriptor; fdopendir
  // owns it afterwards and closedir closes it. An unlistable folder removes nothing.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!dir) {
    if (listed >= 0) ::close(listed);
    return 0;
  }
  const int dfd = ::dirfd(dir);
  const uid_t self = ::geteuid();
  const time_t now = ::time(nullptr);
  const bool wantFolder = kind == LeftoverKind::Folder;
  const mode_t mode = wantFolder ? kWorkingFolderMode : kWorkingFileMode;
  // An entry qualifies only when its type, owner and exact permission bits match what these makers
  // create, and it is older than kSettleSeconds.
  const auto fits = [&](const struct stat& st) {
    return (wantFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && st.st_uid == self &&
           (st.st_mode & 07777) == mode && now - st.st_mtime > kSettleSeconds;
  };
  // The entry itself, never through a link, and not a device or pipe that could make the open wait.
  constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !matches(name)) continue;
    struct stat named;
    if (::fstatat(dfd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !fits(named)) continue;
    const int fd = ::openat(dfd, entry->d_name, kOpen | (wantFolder ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    struct stat held;
    // The opened entry must be the one just looked at (same device and inode, still fitting), so
    // an entry swapped in between is skipped.
    const bool same =
        ::fstat(fd, &held) == 0 && fits(held) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    // For a folder the lock lives in its lock file; for a file the lock is on the file itself.
    const int lockFd = !same ? -1 : wantFolder ? ::openat(fd, kLiveLockFile, kOpen) : fd;
    struct stat lockStat;
    // A live run holds the lock until it has removed the entry itself.
    if (lockFd >= 0 && ::fstat(lockFd, &lockStat) == 0 && S_ISREG(lockStat.st_mode) &&
        lockStat.st_uid == self && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      if (!wantFolder) {
        // Removed by name within the folder as listed.
        if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
      } else {
        // Inside the folder as listed (its descriptor's path), whatever its name leads to now; remove_all
        // takes links inside as links, never following them.
        std::error_code error;
        const std::filesystem::path at = std::filesystem::path(descriptorPath(dfd)) / std::string(name);
        // Counted only when something was removed and no error was reported.
        if (std::filesystem::remove_all(at, error) > 0 && !error) ++removed;
      }
    }
    // For a file, lockFd is fd itself, so it is closed only once.
    if (lockFd >= 0 && lockFd != fd) ::close(lockFd);
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

int removeStaleOwnEntries(const std::string& path, LeftoverKind kind,
                          const std::function<bool(std::string_view name)>& matches) {
  int folder = -1;
  // The folder is reached under the link rule; any failure to reach it gives 0 removed.
  if (openFolder(path, folder) != 0) return 0;
  const int removed = removeStaleOwnEntries(folder, kind, matches);
  ::close(folder);
  return removed;
}

}  // namespace platform::system
