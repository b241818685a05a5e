#pragma once

// Folders reached one name at a time, under the rule for links in shared folders.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform::system {

// fs.protected_symlinks rule would: when the link belongs to the running user or to the folder's owner. The
// programs apply the rule themselves, because they read links and may run where the setting is off; a link
// another user planted there must never steer a write. True when the link described by `link`, standing in
// the folder described by `folder`, may be followed.
bool mayFollowLink(const struct stat& link, const struct stat& folder);
// The reason given when a link is refused by that rule, naming it.
std::string foreignLinkReason(const std::string& link);
// The reason given when followLinks refuses a link at a file's name that is neither the running user's nor
// root's (EPERM), naming it.
std::string othersLinkReason(const std::string& link);

// Opens the folder `path` names (relative to the working folder, or "." when empty) one name at a time,
// following links as the kernel would but under the rule above, so that no link swapped in meanwhile can
// lead the walk elsewhere. 0 with `fd` an O_PATH descriptor of the folder (the caller closes it); EACCES
// with `refused` naming the link the rule refused; ELOOP after 40 links; or the errno of the step that
// failed (ENOENT, ENOTDIR).
int openFolder(const std::string& path, int& fd, std::string* refused = nullptr);
// The folder that holds the last name of `path`, opened as openFolder opens it, and that name: 0 with `fd`
// and `name` set; EISDIR (and no descriptor) when the path ends in "/" and so names no file; else
// openFolder's answer.
int openFolderOf(const std::string& path, int& fd, std::string& name, std::string* refused = nullptr);

// Opens (with O_CREAT in `flags`, makes) the file `path` names: its folder reached through openFolder, the
// file itself never through a link (O_NOFOLLOW and O_CLOEXEC are added). For files written in place, a log
// appended to or a file made with O_EXCL. The descriptor, or -1 with errno set (EACCES with `refused`
// naming a link the rule refused).
int openInFolder(const std::string& path, int flags, mode_t mode = 0600, std::string* refused = nullptr);

// Removes the file `path` names, its folder reached through openFolder, only while that name still holds
// the file a writer made (`device`, `inode`), never through a link: a file swapped in under the name, or
// one a swapped folder link leads to, stays. With `keepReadOnly` a file without write permission stays too
// (EACCES). 0 when nothing of the writer's stands there any more, else the errno of the step that failed.
int removeFileMade(const std::string& path, dev_t device, ino_t inode, bool keepReadOnly = false);

// The file that `path` names once links at its end are followed (a relative link from the link's own
// folder), so that a writer can replace that file in its folder and leave the link standing. A path that is
// no link, or names nothing yet, is the file itself; a link to nothing gives the file it would make. Each
// link's folder is reached through openFolder. With `ownLinksOnly` (the writers of a user's own
// configuration files), a link at the file's name is followed only when it is the running user's or root's:
// another user's link never chooses the file written. 0, or ELOOP after 40 links, EACCES for a link the rule
// above refuses, at the end or on the way, EPERM for another user's link at the end under `ownLinksOnly`
// (`refused` then naming the link), or the errno of the look-up that failed.
int followLinks(const std::string& path, std::string& file, std::string* refused = nullptr,
                bool ownLinksOnly = false);

// A path that reaches exactly the open file or folder `fd` ("/proc/self/fd/N"): the kernel, and openFolder,
// follow it to that file or folder whatever its names are by then. Valid while `fd` is open.
std::string descriptorPath(int fd);
// True when such paths lead where they say: the kernel's process file system stands at /proc (a bare
// chroot or container may have none). A writer that reaches its folders that way checks before it makes
// anything.
bool descriptorPathsWork();

// The folder part of `path`: "." for a bare name, "/" for a name in the root.
std::string containingFolder(const std::string& path);

}  // namespace platform::system
