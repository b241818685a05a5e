#pragma once

// Working files and folders of runs, and the sweep that removes those whose run was killed outright.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/system/file_lock.h"

namespace platform::system {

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
}  // namespace platform::system
