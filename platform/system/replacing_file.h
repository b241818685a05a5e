#pragma once

// Files replaced whole or not at all, through a temporary beside the target.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform::system {

// A file written whole or not at all: the data go to a private temporary beside the target (O_EXCL,
// kWorkingFileMode until commit, marked live on its own descriptor until then), which is flushed to disk
// and renamed over the target when complete, the folder then synced so that the rename lasts too. Readers
// see the old or the new file, never a mix; a target that is a symbolic link is replaced, never written
// through. The target's folder is opened once, through openFolder (a link of another user in a sticky folder
// on the way is refused), and the temporary is made, committed and removed inside that open folder, so
// nothing swapped into the path meanwhile changes where the file goes. A writer that opened the folder
// itself gives a target under its descriptor's path (descriptorPath(folder) + "/" + name): the file is then
// made in that folder whatever its name leads to by then. Destroyed without commit(), it removes the
// temporary and leaves the target as it was.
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
  // Removes, through the folder this file was made in, the temporaries that killed writers of the same
  // target (same prefix) left: as removeStaleOwnEntries removes them, this file (live) never among them.
  // The number removed.
  int removeStaleTemporaries() const;

 private:
  bool fail(const std::string& what, int err);

  std::string target_;
  std::string temp_;
  std::string name_;      // the target's name in its folder
  std::string tempName_;  // the temporary's name there
  std::string prefix_;    // the temporary prefix it was made with
  int folderFd_ = -1;
  dev_t device_ = 0;  // the temporary as made: a reopen must find the same file
  ino_t inode_ = 0;
  mode_t mode_ = 0600;  // the committed file's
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
// The temporary's name for a target named `name`, with `fill` the six characters filled in: "<prefix><fill>-
// <end of name>", or ".<name>.<fill>" without a prefix (the name cut to fit a folder's 255 bytes).
std::string temporaryName(std::string_view prefix, std::string_view name, std::string_view fill);
// True when `entry` has the form of a temporary that a ReplacingFile with that prefix makes for a target
// named `name` (with a prefix, for any name when `name` is empty): what a writer's sweep of its own killed
// runs' temporaries matches.
bool isTemporaryName(std::string_view entry, std::string_view prefix, std::string_view name = {});

// Replaces the file at `path` with `data` through a ReplacingFile whose result gets `mode`, removing the
// temporaries that killed writers of that file left (removeStaleTemporaries). 0, or the errno of the failing
// step.
int replaceFileContents(const std::string& path, std::string_view data, mode_t mode);

}  // namespace platform::system
