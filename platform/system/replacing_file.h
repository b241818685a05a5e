#pragma once

// Files replaced whole or not at all, through a temporary beside the target.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform::system {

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

// True when `text` is the six characters mkdtemp and mkstemp fill in (letters and digits).
bool isTemplateFill(std::string_view text);

}  // namespace platform::system
