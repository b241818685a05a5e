#pragma once

// Working files and folders of runs, and the sweep that removes those whose run was killed outright.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/system/file_lock.h"

namespace platform::system {

// A run marks each working file or folder as live from its creation until it has removed it or put it in
// place: an exclusive flock on the working file's own descriptor (markLive), or on a file a working folder
// holds for the purpose (kLiveLockFile). The sweep (removeStaleOwnEntries) removes, in the open `folder`,
// each entry whose name `matches` accepts, of the given kind (a regular file or a real folder, never a link),
// owned by the calling user with exactly the kind's working mode, whose live lock it can take without
// waiting: a live run's entries stay, a folder without its lock file (nothing shows a run of ours made it)
// stays, and two sweeps never remove the same entry. An entry changed within the last kSettleSeconds stays
// too: its run may be between creating and locking it. A folder goes with everything in it. Every step is
// taken inside `folder` as it was opened, whatever its name leads to meanwhile. Returns the number of
// entries removed.
enum class LeftoverKind { File, Folder };
// Working files stay private until they are put in place; working folders stay private for good.
inline constexpr mode_t kWorkingFileMode = 0600;
inline constexpr mode_t kWorkingFolderMode = 0700;
// Longer than any run takes between creating a working entry and locking it.
inline constexpr long kSettleSeconds = 60;
inline constexpr char kLiveLockFile[] = ".run.lock";

// Marks the working file open as `fd` as live (every descriptor of that open file holds the mark until the
// last one is closed): 0, or the errno.
int markLive(int fd);
// Marks the file or folder `path` names as live, opening it by that path (a folder gets its lock file).
FileLock holdLive(const std::string& path, LeftoverKind kind);
// Makes a private working folder "<stem>XXXXXX" (kWorkingFolderMode, the six characters as mkdtemp fills
// them in) inside the open folder `parent`, and marks it live: 0 with `name` its name, `fd` an O_PATH
// descriptor of it (the caller closes it) and `lock` its live lock, or the errno of the step that failed
// (nothing is left then).
int makeLiveFolder(int parent, const std::string& stem, std::string& name, int& fd, FileLock& lock);
int removeStaleOwnEntries(int folder, LeftoverKind kind,
                          const std::function<bool(std::string_view name)>& matches);
// The same in the folder `path` names, reached through openFolder (nothing is removed when the walk fails).
int removeStaleOwnEntries(const std::string& path, LeftoverKind kind,
                          const std::function<bool(std::string_view name)>& matches);

// Six letters and digits at random, as mkdtemp and mkstemp fill them in; empty (errno set) when the system
// gives no random bytes.
std::string templateFill();
// True when `text` is the six characters mkdtemp and mkstemp fill in (letters and digits).
bool isTemplateFill(std::string_view text);
// Makes a new file in the open `folder` as mkstemp does, under the name `nameOf` gives for each fill tried
// (another fill while the name is taken), never through a link: its descriptor (`flags` with O_CREAT, O_EXCL,
// O_NOFOLLOW and O_CLOEXEC added) with `name` set, or -1 with errno set.
int makeFileWithFill(int folder, const std::function<std::string(std::string_view fill)>& nameOf, int flags,
                     mode_t mode, std::string& name);

}  // namespace platform::system
