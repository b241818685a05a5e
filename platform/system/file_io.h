#pragma once

// File I/O over descriptors, and files replaced whole or not at all.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::system {

// Whole-buffer file I/O over descriptors: short transfers and EINTR are retried.

// Writes all of `data`; 0, or the errno of the failing write.
int writeFully(int fd, const void* data, std::size_t size);
// Reads until `size` bytes or end of file; the count read, or -1 with errno set.
ssize_t readUpTo(int fd, void* buf, std::size_t size);
// Positioned forms; false on an error or (for reads) an early end of file, errno set where there was one.
bool preadFully(int fd, void* buf, std::size_t size, off_t offset);
bool pwriteFully(int fd, const void* data, std::size_t size, off_t offset);

// EFBIG when a file of `size` bytes would pass the process's file-size limit (RLIMIT_FSIZE; a write past
// it raises SIGXFSZ, which ends a process that does not ignore it), else 0. Writers of stores check before
// they write, so that the write fails with the reason instead of ending the program half way.
int fileSizeLimitError(std::uint64_t size);

// Reads an open regular file from where it stands to its end into `out` (replacing what it held): 0; EFBIG
// when the file holds more than `maxBytes` (a store's sane size: a sparse file of a terabyte must not be
// taken into memory), with nothing kept; or the errno of the read that failed.
int readToEnd(int fd, std::string& out, std::size_t maxBytes);

// Links in sticky, world-writable folders (/tmp and the like) are followed only where the kernel's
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

// A file written whole or not at all: the data go to a private temporary beside the target (O_EXCL, mode
// 0600 until commit), which is flushed to disk and renamed over the target when complete, the folder then
// synced so that the rename lasts too. Readers see the old or the new file, never a mix; a target that is a
// symbolic link is replaced, never written through. The target's folder is opened once, through
// openFolder (a link of another user in a sticky folder on the way is refused), and the temporary is made
// and renamed inside that open folder, so nothing swapped into the path meanwhile changes where the file
// goes. Destroyed without commit(), it removes the temporary and leaves the target as it was.
class ReplacingFile {
 public:
  // The mode a new file gets under the process's umask (0666 & ~umask).
  static mode_t defaultMode();

  // Creates the temporary, ".<name>.XXXXXX" beside the target; ok() tells whether that worked. The
  // committed file gets `mode`. With a `temporaryPrefix`, the temporary is "<prefix>XXXXXX-<name>"
  // instead: the target's name stays at its end (for readers that go by the name's ending), and the writer
  // finds the temporaries of its own killed runs by the prefix.
  explicit ReplacingFile(std::string target, mode_t mode = defaultMode(),
                         const std::string& temporaryPrefix = "");
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool ok() const { return fd_ >= 0 || committed_; }
  // The errno of the first failing step (0 when none), and that step described for a user.
  int errorNumber() const { return errno_; }
  const std::string& error() const { return error_; }
  // True when nothing was made because a link on the way to the folder was refused (error() names it, with
  // EACCES), as against a folder the process may not write (EACCES too).
  bool refusedLink() const { return refusedLink_; }
  const std::string& temporaryPath() const { return temp_; }
  // The open temporary (-1 once closed), for writers that need a descriptor (fchown and the like).
  int fd() const { return fd_; }
  // A path that names exactly the open temporary ("/proc/self/fd/N"), for a library that takes a path: it
  // reaches this file whatever is done to the temporary's name meanwhile. Valid while fd() is open.
  std::string descriptorPath() const;

  bool write(std::string_view data);
  // Closes the descriptor so that another writer may open the temporary by its path. Prefer
  // descriptorPath(): a name in the folder can be swapped. commit() refuses a temporary that is no longer
  // the file made here.
  bool closeForReopen();
  // Flushes (what another writer wrote through the path too), closes and renames the temporary over the
  // target.
  bool commit();

 private:
  bool fail(const std::string& what, int err);

  std::string target_;
  std::string temp_;
  std::string name_;      // the target's name in its folder
  std::string tempName_;  // the temporary's name there
  int folderFd_ = -1;
  dev_t device_ = 0;  // the temporary as made: a reopen must find the same file
  ino_t inode_ = 0;
  mode_t mode_ = 0600;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
  bool refusedLink_ = false;
  int errno_ = 0;
  std::string error_;
};

// The end of a temporary "<prefix>XXXXXX-<name>" made for a target named `name`: the whole name, or as much
// of its end as fits the 255 bytes a name in a folder may have (cut between characters). Sweeps of a
// writer's own temporaries match by it.
std::string_view temporaryNameTail(std::string_view prefix, std::string_view name);
// True when `entry` has the form of a temporary "<prefix>XXXXXX-<name>" that a ReplacingFile with that
// prefix makes for a target named `name` (for any name when `name` is empty): what a writer's sweep of its
// own killed runs' temporaries matches.
bool isTemporaryName(std::string_view entry, std::string_view prefix, std::string_view name = {});

// Replaces the file at `path` with `data` through a ReplacingFile whose result gets `mode`. 0, or the
// errno of the failing step.
int replaceFileContents(const std::string& path, std::string_view data, mode_t mode);

// An advisory lock (flock) on an open file: shared by every process that opens the same file, freed by
// the kernel when the holder ends. Writers of a shared file take it exclusively around read-change-write.
class FileLock {
 public:
  enum class Kind { Shared, Exclusive };

  FileLock() = default;
  // Opens `path` with `openFlags` (O_CLOEXEC is added; pass O_NOFOLLOW, O_CREAT, O_DIRECTORY as fits) and
  // `mode` for a file it creates; isOpen() and error() tell how that went.
  FileLock(const std::string& path, int openFlags, mode_t mode = 0600);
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

// Working files and folders of runs, and the sweep that removes those whose run was killed outright.
//
// A run marks each of them as live from its creation until it has removed it (holdLive): an exclusive
// flock on a file its folder holds for the purpose (kLiveLockFile), or on the working file itself. The sweep
// (removeStaleOwnEntries) removes, in `folder`, each entry whose name `matches` accepts, of the given kind
// (a regular file or a real folder, never a link), owned by the calling user with exactly the permission
// bits `mode`, whose live lock it can take without waiting: a live run's entries stay, a folder without its
// lock file (nothing shows a run of ours made it) stays, and two sweeps never remove the same entry. An
// entry changed within the last `settleSeconds` stays too: its run may be between creating and locking it.
// A folder goes with everything in it. Returns the number of entries removed.
enum class LeftoverKind { File, Folder };
inline constexpr char kLiveLockFile[] = ".run.lock";
FileLock holdLive(const std::string& path, LeftoverKind kind);
int removeStaleOwnEntries(const std::string& folder, LeftoverKind kind, mode_t mode, long settleSeconds,
                          const std::function<bool(std::string_view name)>& matches);

// True when `text` is the six characters mkdtemp and mkstemp fill in (letters and digits).
bool isTemplateFill(std::string_view text);

}  // namespace platform::system
