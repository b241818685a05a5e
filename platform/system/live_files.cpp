// Working files marked as a live run's, and the sweep of those whose run was killed.
#include "platform/system/live_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

namespace platform::system {

FileLock holdLive(const std::string& path, LeftoverKind kind) {
  FileLock lock = kind == LeftoverKind::File
                      ? FileLock(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)
                      : FileLock(path + "/" + kLiveLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  lock.lock(FileLock::Kind::Exclusive, false);
  return lock;
}

int removeStaleOwnEntries(const std::string& folder, LeftoverKind kind, mode_t mode, long settleSeconds,
                          const std::function<bool(std::string_view name)>& matches) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  const int dfd = ::dirfd(dir);
  const uid_t self = ::geteuid();
  const time_t now = ::time(nullptr);
  const bool wantFolder = kind == LeftoverKind::Folder;
  const auto fits = [&](const struct stat& st) {
    return (wantFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && st.st_uid == self &&
           (st.st_mode & 07777) == mode && now - st.st_mtime > settleSeconds;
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
    const bool same =
        ::fstat(fd, &held) == 0 && fits(held) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    const int lockFd = !same ? -1 : wantFolder ? ::openat(fd, kLiveLockFile, kOpen) : fd;
    struct stat lockStat;
    // A live run holds the lock until it has removed the entry itself.
    if (lockFd >= 0 && ::fstat(lockFd, &lockStat) == 0 && S_ISREG(lockStat.st_mode) &&
        lockStat.st_uid == self && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      if (!wantFolder) {
        if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
      } else {
        // remove_all takes links inside as links, never following them.
        std::error_code error;
        if (std::filesystem::remove_all(std::filesystem::path(folder) / std::string(name), error) > 0 &&
            !error)
          ++removed;
      }
    }
    if (lockFd >= 0 && lockFd != fd) ::close(lockFd);
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace platform::system
