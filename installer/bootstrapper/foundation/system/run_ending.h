#pragma once

// The end of a run: no way out leaves its output folder behind.

#include <functional>
#include <string>

// A bootstrap run in progress owns a private output folder (a pack, its unfinished package), and no way the
// process ends may leave it behind: a signal asks the run to stop (it rolls back and cleans up, then the
// process ends as the signal says), and an exit that does not come from the run's own ending (a module
// calling exit()) removes the folder and ends with a failure status.

// The run's output folder (or another file or folder it owns, which the log calls `what`) exists from now
// on; `stop` is called (on the signal thread) with the signal number when the process is asked to end while
// the run is in progress, and says for the log what the run does about it. An empty `outputFolder`: the run
// owns nothing to remove (yet).
void BeginRunInProgress(const std::string& outputFolder, std::function<std::string(int)> stop,
                        const std::string& what = "the output folder");
// A file or folder of the run in progress (made by MakeRunPath) is no longer the run's to remove: it became
// the run's result, or someone else removes it.
void ForgetRunPath(const std::string& path);
// Makes a file or folder of the run in progress: `make` creates it and returns its path (empty: nothing was
// made). An ending in the middle of the run comes either before, and then `make` is not called (false), or
// after, and then removes what `make` made.
bool MakeRunPath(const std::function<std::string()>& make);
// Does `work`, which creates files inside a folder of the run in progress (one MakeRunPath made), under the
// same lock: an ending in the middle of the run comes either before, and then `work` is not done (false), or
// after, and then removes the folder with everything `work` made in it. A file made in the folder outside
// this lock could land there while the ending removes the folder, and the folder would stay.
bool WorkInRunPath(const std::function<void()>& work);
// Turns `path`, a file of the run in progress, into the run's result: `finish` (true: done) is called unless
// the process has been asked to stop or the run's ending is under way (false), so a stopped run never puts
// its result in place; once finished, `path` is no longer the run's to remove, and a stop asked for from
// then on to the end of the process only finishes the clean-up: the run ends as it would have (status 0
// for a run that succeeds), since its result is in place. A second stop ends the process at once, with
// status 0.
bool FinishRunPath(const std::string& path, const std::function<bool()>& finish);
// The run's result is in place with no file of the run's own to hand over (a script that ran to its end,
// extracted files that replaced theirs): as FinishRunPath, true unless the process has been asked to stop or
// the run's ending is under way, and from then on a stop only finishes the clean-up. `what` names the result
// in the log. `putInPlace` (when given) puts the result in place first, all of it before any ending can
// come (an ending waits for it): the run counts as finished only once it has returned, and when it raises
// the run is not finished. True again, whatever came since, once the result is in place.
bool FinishRun(const std::string& what, const std::function<void()>& putInPlace = {});
// The ending of a failed run (its rollback and clean-up) begins: a stop request from now on is noted in the
// log but changes neither what the ending does nor the run's exit status; a second one ends the process at
// once. False, and nothing changes, when a stop was asked for already (the stop's own ending goes on).
bool BeginOwnEnding();
// The run's own ending is over: exits and signals are ordinary again (but for a run whose result is in place,
// FinishRunPath), and the run folder's lock goes.
void EndRunInProgress();
bool RunInProgress();

// Logs `why`, removes the output folder (or what else the run owns), and ends the process at once: by
// `signal` when it is not 0 (its default action), else with exit status 1.
[[noreturn]] void EndProcessDuringRun(const std::string& why, int signal);

// For a thread whose run is being ended by another thread (which ends the process): never returns.
[[noreturn]] void AwaitEndOfProcess();

// Called once by the program entry: SIGINT, SIGTERM and SIGHUP are taken by a thread of their own. Outside a
// run they end the process as they always would; the first during a run asks it to stop; a second one ends
// the process at once. SIGPIPE never ends the process: a write to a closed pipe fails instead. False when the
// thread could not be started (the process may start no more threads now): the signals are left as they
// were then.
bool HandleTerminationSignals();
// The signal that stopped the run, or 0.
int StoppingSignal();
// The first of SIGINT, SIGTERM and SIGHUP that came since HandleTerminationSignals, or 0: a wait for the user
// (a message box) ends when it is set, whatever the run's ending does about it.
int RequestedStopSignal();
// Ends the process by the stopping signal's default action (the status a shell expects), or returns when
// there was none or the run's result was already in place when it came (FinishRunPath).
void EndByStoppingSignal();

// Creates the run's private output folder in `base` (reached by platform::system::openFolder: another user's
// link in a shared folder on the way is refused, EACCES): `prefix`, the current time in seconds, "_" and the
// six characters mkdtemp fills in, mode 0700, made inside `base` as opened; it is locked as a live run's
// folder (RemoveStaleRunFolders of any process passes over it) until EndRunInProgress or the end of the
// process. With `folder`, that gets an O_PATH descriptor of it (the caller closes it). Empty, errno set, on
// failure.
std::string MakeRunFolder(const std::string& base, const std::string& prefix, int* folder = nullptr);
// Removes the output folders in `folder` that runs of this user left when they were killed outright: names
// of exactly the form MakeRunFolder gives, real folders (not links) owned by the user with mode 0700, that
// no live run holds locked. Age alone never decides.
void RemoveStaleRunFolders(const std::string& folder, const std::string& prefix);
