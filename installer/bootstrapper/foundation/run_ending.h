#pragma once

#include <functional>
#include <string>

// A bootstrap run in progress owns a private output folder (a pack, its unfinished package), and no way the
// process ends may leave it behind: a signal asks the run to stop (it rolls back and cleans up, then the
// process ends as the signal says), and an exit that does not come from the run's own ending (a module
// calling exit()) removes the folder and ends with a failure status.

// The run's output folder (or another file or folder it owns, which the log calls `what`) exists from now
// on; `stop` is called (on the signal thread) with the signal number when the process is asked to end while
// the run is in progress.
void BeginRunInProgress(const std::string& outputFolder, std::function<void(int)> stop,
                        const std::string& what = "the output folder");
// The run's own ending is over: exits and signals are ordinary again.
void EndRunInProgress();
bool RunInProgress();

// Logs `why`, removes the output folder (or what else the run owns), and ends the process at once: by
// `signal` when it is not 0 (its default action), else with exit status 1.
[[noreturn]] void EndProcessDuringRun(const std::string& why, int signal);

// Called once by the program entry: SIGINT, SIGTERM and SIGHUP are taken by a thread of their own. Outside a
// run they end the process as they always would; the first during a run asks it to stop; a second one ends
// the process at once.
void HandleTerminationSignals();
// The signal that stopped the run, or 0.
int StoppingSignal();
// Ends the process by the stopping signal's default action (the status a shell expects), or returns when
// there was none.
void EndByStoppingSignal();

// Removes the user's own output folders (named `prefix`*, mode 0700, owned by the user, not links) in
// `folder` that were last changed more than `maxAgeSeconds` ago: left by runs that were killed outright.
void RemoveStaleRunFolders(const std::string& folder, const std::string& prefix, long maxAgeSeconds);
