// The walk to a folder that follows links only under the shared-folder rule, and what is reached through it.
#include "platform/system/folder_walk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace platform::system {

std::string containingFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string descriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool descriptorPathsWork() {
  struct statfs fs;
  return ::statfs("/proc/self/fd", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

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

// True when the folder open as `fd` belongs to the kernel's process file system (/proc).
bool onProcessFiles(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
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
    int next = ::openat(current, name.c_str(), kStep);
    struct stat st;
    int stepErr = next < 0 ? errno : ::fstat(next, &st) != 0 ? errno : 0;
    if (!stepErr && S_ISLNK(st.st_mode) && onProcessFiles(current)) {
      // The kernel's own links to a process's open files and folders lead to the file itself, not to
      // whatever its name leads to now: a folder reached through its descriptor stays that folder however
      // it is renamed or swapped meanwhile. Nobody but the kernel makes links there.
      ::close(next);
      next = ++links > 40 ? (errno = ELOOP, -1) : ::openat(current, name.c_str(), O_PATH | O_CLOEXEC);
      stepErr = next < 0 ? errno : ::fstat(next, &st) != 0 ? errno : 0;
    }
    if (stepErr) {
      if (next >= 0) ::close(next);
      ::close(current);
      return stepErr;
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
    walked = name == ".." ? containingFolder(walked.empty() ? "/" : walked) : here;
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
    file = target[0] == '/' ? target : containingFolder(file) + "/" + target;
  }
}
}  // namespace platform::system
