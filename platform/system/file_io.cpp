// Files read and written whole: descriptors written fully, and ReplacingFile's write-then-rename.
#include "platform/system/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace platform::system {

int writeFully(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;  // no progress on a regular file means no room
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

ssize_t readUpTo(int fd, void* buf, std::size_t size) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool preadFully(int fd, void* buf, std::size_t size, off_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

bool pwriteFully(int fd, const void* data, std::size_t size, off_t offset) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

int fileSizeLimitError(std::uint64_t size) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
    return EFBIG;
  return 0;
}

int readToEnd(int fd, std::string& out, std::size_t maxBytes) {
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  // The size decides before anything is read: the file may be sparse, all of it holes.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes) return EFBIG;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = readUpTo(fd, buffer, sizeof buffer);
    if (n < 0) {
      const int err = errno;
      out.clear();
      return err;
    }
    if (n == 0) return 0;
    // A file that grows while it is read is held to the same size.
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
      out.clear();
      out.shrink_to_fit();
      return EFBIG;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool mayFollowLink(const struct stat& link, const struct stat& folder) {
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

std::string foreignLinkReason(const std::string& link) {
  return link +
         " is a link another user made in a shared folder (sticky and writable by all); it is not followed";
}

std::string othersLinkReason(const std::string& link) {
  return link + " is a link another user made; a file is written through the writer's own links only";
}

namespace {

// The target of the link open as `fd` (an O_PATH descriptor of the link itself); 0 or the errno.
int readLinkAt(int fd, std::string& target) {
  target.assign(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target.empty() ? ENOENT : 0;
    }
    target.resize(target.size() * 2);
  }
}

// Splits a path into its names, in order, onto the front of `names` (which holds what comes after it).
void pushNames(const std::string& path, std::vector<std::string>& names) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  // `names` is used as a stack: its back is the next name.
  names.insert(names.end(), parts.rbegin(), parts.rend());
}

}  // namespace

int openFolder(const std::string& path, int& fd, std::string* refused) {
  constexpr int kStep = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  fd = -1;
  int current = ::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return errno;
  // What the walk has passed through, for a link's name in the reason and for "..".
  std::string walked = !path.empty() && path[0] == '/' ? "" : ".";
  std::vector<std::string> names;
  pushNames(path, names);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    const int next = ::openat(current, name.c_str(), kStep);
    if (next < 0) {
      const int err = errno;
      ::close(current);
      return err;
    }
    struct stat st;
    if (::fstat(next, &st) != 0) {
      const int err = errno;
      ::close(next);
      ::close(current);
      return err;
    }
    const std::string here = walked + "/" + name;
    if (S_ISLNK(st.st_mode)) {
      struct stat folder;
      std::string target;
      int err = ++links > 40 ? ELOOP : ::fstat(current, &folder) != 0 ? errno : 0;
      if (!err && !mayFollowLink(st, folder)) {
        if (refused) *refused = here;
        err = EACCES;
      }
      if (!err) err = readLinkAt(next, target);
      ::close(next);
      if (err) {
        ::close(current);
        return err;
      }
      if (target[0] == '/') {
        ::close(current);
        current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (current < 0) return errno;
        walked.clear();
      }
      pushNames(target, names);
      continue;
    }
    ::close(current);
    current = next;
    if (!S_ISDIR(st.st_mode) && !names.empty()) {
      ::close(current);
      return ENOTDIR;
    }
    walked = name == ".." ? folderOf(walked.empty() ? "/" : walked) : here;
    if (walked == "/") walked.clear();
  }
  struct stat st;
  const int err = ::fstat(current, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err) {
    ::close(current);
    return err;
  }
  fd = current;
  return 0;
}

int openFolderOf(const std::string& path, int& fd, std::string& name, std::string* refused) {
  fd = -1;
  const std::size_t slash = path.find_last_of('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return EISDIR;
  return openFolder(slash == std::string::npos ? "." : path.substr(0, slash + 1), fd, refused);
}

int openInFolder(const std::string& path, int flags, mode_t mode, std::string* refused) {
  int folder = -1;
  std::string name;
  if (const int err = openFolderOf(path, folder, name, refused)) {
    errno = err;
    return -1;
  }
  const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int err = errno;
  ::close(folder);
  errno = err;
  return fd;
}

int removeFileMade(const std::string& path, dev_t device, ino_t inode, bool keepReadOnly) {
  int folder = -1;
  std::string name;
  if (const int err = openFolderOf(path, folder, name))
    return err == ENOENT ? 0 : err;  // the folder is gone, and the file with it
  struct stat st;
  int err = 0;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    err = errno == ENOENT ? 0 : errno;
  else if (st.st_dev != device || st.st_ino != inode)
    err = 0;  // another file under the name: not the writer's
  else if (keepReadOnly && (st.st_mode & 0222) == 0)
    err = EACCES;
  else if (::unlinkat(folder, name.c_str(), 0) != 0)
    err = errno;
  ::close(folder);
  return err;
}

int followLinks(const std::string& path, std::string& file, std::string* refused, bool ownLinksOnly) {
  file = path;
  for (int hops = 0;; ++hops) {
    // Each link's folder is reached as a writer reaches it: another user's link in a shared folder on the
    // way is refused here too, not only one at the end.
    int folder = -1;
    std::string name;
    if (const int err = openFolderOf(file, folder, name, refused))
      return err == ENOENT || err == EISDIR ? 0 : err;
    const int link = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st, where;
    int err = link < 0 ? errno : ::fstat(link, &st) != 0 ? errno : 0;
    const bool missing = link < 0 && err == ENOENT;  // names nothing yet: the file it would make
    const bool isLink = !err && S_ISLNK(st.st_mode);
    if (isLink) {
      err = hops == 40 ? ELOOP : ::fstat(folder, &where) != 0 ? errno : 0;
      if (!err && !mayFollowLink(st, where)) {
        if (refused) *refused = file;
        err = EACCES;
      }
      // The file a write lands in is chosen by the writer's own links (or the administrator's), never by
      // another user's: root would otherwise write wherever a link in that user's own folder leads.
      if (!err && ownLinksOnly && st.st_uid != ::geteuid() && st.st_uid != 0) {
        if (refused) *refused = file;
        err = EPERM;
      }
    }
    std::string target;
    if (!err && isLink) err = readLinkAt(link, target);
    if (link >= 0) ::close(link);
    ::close(folder);
    if (missing) return 0;
    if (err) return err;
    if (!isLink) return 0;
    file = target[0] == '/' ? target : folderOf(file) + "/" + target;
  }
}

namespace {

// The longest name of a folder entry (NAME_MAX): a target's name may have it, its temporary's must fit it.
constexpr std::size_t kLongestName = 255;

bool continuesCharacter(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first `room` bytes of `name` at most, ending between two characters.
std::string_view startOf(std::string_view name, std::size_t room) {
  if (name.size() <= room) return name;
  while (room > 0 && continuesCharacter(name[room])) --room;
  return name.substr(0, room);
}

}  // namespace

std::string_view temporaryNameTail(std::string_view prefix, std::string_view name) {
  const std::size_t fixed = prefix.size() + 7;  // the six letters filled in and the dash
  if (fixed + name.size() <= kLongestName) return name;
  std::size_t from = name.size() - (kLongestName > fixed ? kLongestName - fixed : 0);
  while (from < name.size() && continuesCharacter(name[from])) ++from;
  return name.substr(from);
}

bool isTemporaryName(std::string_view entry, std::string_view prefix, std::string_view name) {
  const std::size_t fixed = prefix.size() + 7;
  if (entry.size() <= fixed || entry.substr(0, prefix.size()) != prefix ||
      !isTemplateFill(entry.substr(prefix.size(), 6)) || entry[prefix.size() + 6] != '-')
    return false;
  return name.empty() || entry.substr(fixed) == temporaryNameTail(prefix, name);
}

mode_t ReplacingFile::defaultMode() {
  // Read from /proc: umask() would change the mask for every thread while it is read.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 0600;  // unknown mask: keep the file private
}

ReplacingFile::ReplacingFile(std::string target, mode_t mode, const std::string& temporaryPrefix)
    : target_(std::move(target)) {
  const std::size_t slash = target_.find_last_of('/');
  name_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..") {
    error_ = "No file name given";
    errno_ = EINVAL;
    return;
  }
  const std::string folder = folderOf(target_);
  const std::string beside = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  std::string refused, name;
  if (const int err = openFolderOf(target_, folderFd_, name, &refused)) {
    if (!refused.empty()) {
      errno_ = err;
      refusedLink_ = true;
      error_ = "Cannot write " + target_ + ": " + foreignLinkReason(refused);
    } else {
      fail("Cannot create a file in " + folder, err);
    }
    return;
  }
  // The same form as mkostemps, made inside the open folder: O_EXCL, never through a link, mode 0600.
  static constexpr char kFill[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      err = errno ? errno : EIO;
      break;
    }
    std::string fill;
    for (const unsigned char r : random) fill += kFill[r % (sizeof kFill - 1)];
    // A name as long as a folder takes leaves no room for the temporary's additions: it is cut to fit.
    tempName_ = temporaryPrefix.empty()
                    ? "." + std::string(startOf(name_, kLongestName - 8)) + "." + fill
                    : temporaryPrefix + fill + "-" + std::string(temporaryNameTail(temporaryPrefix, name_));
    fd_ = ::openat(folderFd_, tempName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = fd_ < 0 ? errno : 0;
  }
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) != 0) err = errno;
  if (err) {
    if (fd_ >= 0) {
      ::unlinkat(folderFd_, tempName_.c_str(), 0);
      ::close(fd_);
      fd_ = -1;
    }
    fail("Cannot create a file in " + folder, err);
    return;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  created_ = true;
  temp_ = beside + tempName_;
  mode_ = mode;
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (created_ && !committed_) {
    // Only the file made here: a name swapped for another file since is left alone.
    struct stat st;
    if (::fstatat(folderFd_, tempName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_)
      ::unlinkat(folderFd_, tempName_.c_str(), 0);
  }
  if (folderFd_ >= 0) ::close(folderFd_);
}

std::string ReplacingFile::descriptorPath() const {
  return fd_ < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd_);
}

bool ReplacingFile::fail(const std::string& what, int err) {
  if (errno_ == 0) {
    errno_ = err;
    error_ = what;
    if (err != 0) error_ += std::string(": ") + std::strerror(err);
  }
  return false;
}

bool ReplacingFile::write(std::string_view data) {
  if (fd_ < 0) return fail("Cannot write " + target_, EBADF);
  // A write past the process's file-size limit would raise SIGXFSZ, which ends a process that does not
  // ignore it and leaves the temporary behind: such a write fails here, as it would with the signal ignored.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at >= 0) {
    if (int e = fileSizeLimitError(static_cast<std::uint64_t>(at) + data.size()))
      return fail("Cannot write " + target_, e);
  }
  if (int e = writeFully(fd_, data.data(), data.size())) return fail("Cannot write " + target_, e);
  return true;
}

bool ReplacingFile::closeForReopen() {
  if (fd_ < 0) return created_;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 || fail("Cannot write " + target_, errno);
}

bool ReplacingFile::commit() {
  if (!created_ || errno_ != 0) return false;
  if (fd_ < 0) {
    // Closed for another writer, who wrote through the path: its data reach the disk before the rename.
    // Only the file made here is committed, never one swapped in under its name.
    // (Whether it is still the file made here is checked below, before the rename.)
    fd_ = ::openat(folderFd_, tempName_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return fail("Cannot write " + target_, errno);
  }
  if (::fsync(fd_) != 0) return fail("Cannot write " + target_, errno);
  // The temporary stays private until it is complete. Should the mode not take, the file stays private: no
  // reason to give up the write.
  (void)::fchmod(fd_, mode_);
  if (!closeForReopen()) return false;
  // Only the file made here is put in place: a name swapped for a link or another file meanwhile (another
  // user who may write the folder) is not.
  struct stat named;
  if (::fstatat(folderFd_, tempName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("Cannot write " + target_, errno);
  if (named.st_dev != device_ || named.st_ino != inode_) {
    errno_ = ESTALE;
    error_ = "Cannot write " + target_ + ": its temporary " + temp_ + " was replaced by another file";
    return false;
  }
  // rename replaces whatever is at the target (a link included) instead of writing through it.
  if (::renameat(folderFd_, tempName_.c_str(), folderFd_, name_.c_str()) != 0)
    return fail("Cannot write " + target_, errno);
  committed_ = true;
  // The rename reaches the disk with the folder. The new file is in place by now, so a folder that cannot
  // be synced is no reason to report the write as failed.
  const int dir = ::openat(folderFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

int replaceFileContents(const std::string& path, std::string_view data, mode_t mode) {
  ReplacingFile file(path, mode);
  if (file.ok() && file.write(data)) file.commit();
  return file.errorNumber();
}

FileLock::FileLock(const std::string& path, int openFlags, mode_t mode) {
  reopen(path, openFlags, mode);
}

FileLock::~FileLock() {
  close();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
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
  error_ = fd_ < 0 ? errno : 0;
  return fd_ >= 0;
}

int FileLock::lock(Kind kind, bool wait) {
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
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool isTemplateFill(std::string_view text) {
  if (text.size() != 6) return false;
  for (const char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
  }
  return true;
}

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
