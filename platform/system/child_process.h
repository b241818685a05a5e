#pragma once

#include <functional>
#include <string>

namespace platform::system {

// Runs `command` through /bin/sh -c, as system() does, in a process group of its own, and waits for it
// while asking `stopRequested` every few milliseconds: once that answers true, the group gets SIGTERM, then
// SIGKILL if it has not ended within `killAfterMilliseconds`, and is waited for; whatever of the group
// outlives the shell is then killed. Returns the wait status as system() gives it, or -1 with errno set when
// the shell could not be started; `stopped` tells whether the command was stopped.
int runShellCommand(const std::string& command, const std::function<bool()>& stopRequested, bool* stopped,
                    int killAfterMilliseconds = 500);

}  // namespace platform::system
