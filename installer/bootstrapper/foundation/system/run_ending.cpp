// The end of a run: the signals that stop it, and the run's own paths removed on the way out.
#include "installer/bootstrapper/foundation/system/run_ending.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "platform/system/child_process.h"
#include "platform/system/file_io.h"
#include "platform/system/quiet_sigpipe.h"

namespace {

// Recursive: a result put in place under it (FinishRun) disowns its files through ForgetRunPath.
std::recursive_mutex g_lock;
// Held by an ending from its start to the end of the process: the main thread, about to end the process
// itself, waits for it rather than ending the process in the middle of its removal.
std::mutex g_endingLock;
// A file or folder the run owns, and what it was when the run made it: an ending removes it only while its
// name still holds that (nothing of what it does not know is removed by its name alone).
struct RunPath {
  std::string path;
  std::optional<struct stat> made;
};
std::vector<RunPath> g_paths;
std::string g_what = "the output folder";
std::function<std::string(int)> g_stop;
// The live-run lock on the folder MakeRunFolder made.
platform::system::FileLock g_folderLock;

std::atomic<bool> g_inProgress{false};
std::atomic<int> g_signal{0};
// Held by the watching thread from the moment it reads a signal until what it does about it is in the log,
// and by the run's ending while it ends the run: the watching thread acts on the run as it was, whole, or
// finds it over, and the run closes its log only once the watching thread's line is in.
std::mutex g_stopLoggingLock;
// The first signal, set by the handler itself: the watching thread may run long after it under load, and a
// run must not finish its result once it has been asked to stop.
std::atomic<int> g_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The run's result is in place (FinishRunPath), under this path: a stop only finishes the clean-up.
bool g_finished = false;
std::string g_finishedPath;
// Set once a stop after the result was in place has been logged, under its own lock: the watching thread
// and the run's own ending may both come to log it, and whichever comes second returns only once the line is
// written (the run closes its log right after). The watching thread counts those stops.
std::mutex g_finishedStopLock;
bool g_finishedStopLogged = false;
int g_stopsAfterFinish = 0;
bool g_exitHookInstalled = false;
// A failed run's own ending is under way (BeginOwnEnding), and how many signals came during it.
std::atomic<bool> g_ownEnding{false};
std::atomic<int> g_signalsDuringOwnEnding{0};

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_pipe[2] = {-1, -1};

// The handler only hands the number to the watching thread; everything else happens there. Handlers
// (unlike a blocked mask) do not pass to the programs a module starts.
void onSignal(int signal) {
  const int saved = errno;
  int none = 0;
  g_requested.compare_exchange_strong(none, signal);
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &number, 1);
  errno = saved;
}

[[noreturn]] void endBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  // A signal whose default is not to end the process cannot be one of ours; end all the same.
  ::_exit(128 + signal);
}

// `path` as it stands now, when the run has just made it.
RunPath runPath(std::string path) {
  struct stat st;
  std::optional<struct stat> made;
  if (::lstat(path.c_str(), &st) == 0) made = st;
  return RunPath{std::move(path), made};
}

bool stillMade(const RunPath& entry) {
  struct stat now;
  return ::lstat(entry.path.c_str(), &now) == 0 && now.st_dev == entry.made->st_dev &&
         now.st_ino == entry.made->st_ino;
}

void removeRunPath(const RunPath& entry) {
  if (entry.path.empty() || !entry.made) return;
  const struct stat& made = *entry.made;
  if (!S_ISDIR(made.st_mode)) {
    platform::system::removeFileMade(entry.path, made.st_dev, made.st_ino);
    return;
  }
  // The run's own clean-up may be removing the same entries at the same time: a pass that finds an entry
  // gone under it stops there, and another pass removes the rest. Links inside are removed, never followed;
  // read-only files go too, whatever made them in the run's folder.
  const CFilePath::FolderMade folder{made.st_dev, made.st_ino};
  for (int pass = 0; pass < 64 && stillMade(entry); ++pass) {
    if (CFilePath(entry.path).DeleteDirectory(3 | CFilePath::kDeleteReadOnly, &folder)) return;
  }
}

// `path` is no longer the run's to remove. Under g_lock.
void forget(const std::string& path) {
  std::erase_if(g_paths, [&](const RunPath& entry) { return entry.path == path; });
}

// Logs `why`, removes what the run owns and ends the process: by `signal` when it is not 0, else with
// `status`.
[[noreturn]] void endProcess(const std::string& why, int signal, int status) {
  g_endingLock.lock();  // never released: the process ends here
  std::vector<RunPath> paths;
  std::string what;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    paths = g_paths;
    what = g_what;
    g_inProgress = false;
  }
  CLog& log = *CLog::GetInstance();
  std::string listed;
  for (const RunPath& entry : paths) listed += (listed.empty() ? "" : ", ") + entry.path;
  log.Error("RunEnding: %s; removing %s %s", why.c_str(), what.c_str(), listed.c_str());
  // Commands the run started end with it, those whose owner is a thread that cannot be reached (a script
  // stuck where the stop does not reach it, its io.popen files open) too; and none writes into the folder.
  platform::system::killRunningShellCommands();
  for (const RunPath& entry : paths) removeRunPath(entry);
  log.Close();
  if (signal != 0) endBySignal(signal);
  ::_exit(status);
}

// A stop that came once the run's result was in place: said once in the log, from whichever thread sees it
// first.
void logStopAfterFinish(int signal) {
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    path = g_finishedPath;
  }
  std::lock_guard<std::mutex> once(g_finishedStopLock);
  if (g_finishedStopLogged) return;
  g_finishedStopLogged = true;
  CLog::GetInstance()->Warning(
      "RunEnding: signal %d after the run's result was put in place (%s): the run finishes its clean-up "
      "and ends as it would have",
      signal, path.c_str());
}

// An exit() while the run is in progress comes from a module, not from the run's own ending. Otherwise the
// process ends with the status its run gave: a signal from now on changes nothing, and the watching thread,
// which would act on it, waits here for good rather than read what the exit goes on to free (the run's
// paths and result, the log).
void onExit() {
  if (RunInProgress()) EndProcessDuringRun("the process was ended (exit) in the middle of the run", 0);
  g_stopLoggingLock.lock();  // never released: the process ends
}

void watchSignals() {
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = ::read(g_pipe[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const int signal = number;
    std::lock_guard<std::mutex> logging(g_stopLoggingLock);
    if (g_ownEnding.load()) {
      if (g_signalsDuringOwnEnding.fetch_add(1) == 0) {
        CLog::GetInstance()->Warning(
            "RunEnding: signal %d: the run is already rolling back; it ends with its own status", signal);
        continue;
      }
      EndProcessDuringRun("signal " + std::to_string(signal) + " again while the run rolls back", signal);
    }
    std::function<std::string(int)> stop;
    bool finished = false;
    {
      std::lock_guard<std::recursive_mutex> hold(g_lock);
      finished = g_finished;
      if (!finished && g_inProgress.load() && g_signal.load() == 0) stop = g_stop;
    }
    if (finished) {
      // The result is in place: the run is not undone, and it reports what it did.
      if (++g_stopsAfterFinish == 1) {
        logStopAfterFinish(signal);
        continue;
      }
      endProcess("signal " + std::to_string(signal) + " again after the run's result was put in place", 0, 0);
    }
    if (!RunInProgress()) {
      if (g_signal.load() != 0) continue;  // the stopped run is ending; the program then ends by it
      endBySignal(signal);
    }
    if (!stop) EndProcessDuringRun("signal " + std::to_string(signal) + " again while the run stops", signal);
    g_signal = signal;
    const std::string what = stop(signal);
    CLog::GetInstance()->Warning("RunEnding: signal %d: stopping the run, %s", signal, what.c_str());
  }
}

// True for a name of exactly the form MakeRunFolder gives.
bool IsRunFolderName(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + 8 || name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 7);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return name[name.size() - 7] == '_' && platform::system::isTemplateFill(name.substr(name.size() - 6));
}

}  // namespace

void BeginRunInProgress(const std::string& outputFolder, std::function<std::string(int)> stop,
                        const std::string& what) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  g_paths.clear();
  if (!outputFolder.empty()) g_paths.push_back(runPath(outputFolder));
  g_what = what;
  g_stop = std::move(stop);
  g_ownEnding = false;
  g_signalsDuringOwnEnding = 0;
  g_finished = false;
  g_finishedPath.clear();
  g_inProgress = true;
  if (!g_exitHookInstalled) {
    g_exitHookInstalled = true;
    std::atexit(&onExit);
  }
}

bool WorkInRunPath(const std::function<void()>& work) {
  // Held while the work is done: the ending takes its list of what to remove, and removes it, before or
  // after, never between.
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (!g_inProgress.load()) return false;
  work();
  return true;
}

bool MakeRunPath(const std::function<std::string()>& make) {
  return WorkInRunPath([&] {
    if (std::string path = make(); !path.empty()) g_paths.push_back(runPath(std::move(path)));
  });
}

bool FinishRunPath(const std::string& path, const std::function<bool()>& finish) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (!g_inProgress.load() || g_requested.load() != 0) return false;
  if (finish()) {
    forget(path);
    g_finished = true;
    g_finishedPath = path;
  }
  return true;
}

bool FinishRun(const std::string& what, const std::function<void()>& putInPlace) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (g_finished) return true;
  if (!g_inProgress.load() || g_requested.load() != 0) return false;
  // Under the lock: an ending (a second stop) waits until the whole result is in place, and one that came
  // first finds nothing of it there.
  if (putInPlace) putInPlace();
  g_finished = true;
  g_finishedPath = what;
  return true;
}

void ForgetRunPath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  forget(path);
}

bool BeginOwnEnding() {
  g_ownEnding = true;
  // A signal whose handler ran before this point is the stop this ending may be for: it keeps its say.
  if (g_requested.load() != 0) {
    g_ownEnding = false;
    return false;
  }
  return true;
}

void EndRunInProgress() {
  // A stop the watching thread is acting on is in the log before the run goes on to close it; one it comes
  // to later finds the run over.
  std::lock_guard<std::mutex> logged(g_stopLoggingLock);
  // A stop the watching thread has not come to yet is said in the log while it is still open.
  if (const int signal = g_requested.load()) {
    bool finished = false;
    {
      std::lock_guard<std::recursive_mutex> hold(g_lock);
      finished = g_finished;
    }
    if (finished) logStopAfterFinish(signal);
  }
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  g_inProgress = false;
  g_paths.clear();
  g_stop = nullptr;
  g_folderLock = platform::system::FileLock();
}

bool RunInProgress() {
  return g_inProgress.load();
}

void EndProcessDuringRun(const std::string& why, int signal) {
  endProcess(why, signal, 1);
}

void AwaitEndOfProcess() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool HandleTerminationSignals() {
  // A closed stdout or stderr (a reader that went away) never ends the run: its writes fail instead, and the
  // run rolls back and cleans up as it would.
  platform::system::quietWriteSignalsInProgram();
  if (g_pipe[0] >= 0) return true;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  try {
    std::thread(&watchSignals).detach();
  } catch (const std::system_error&) {
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    return false;
  }
  struct sigaction action = {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
  return true;
}

int StoppingSignal() {
  return g_signal.load();
}

int RequestedStopSignal() {
  return g_requested.load();
}

void EndByStoppingSignal() {
  // A failed run that a signal reached only while it was rolling back ends with its own status.
  if (g_ownEnding.load()) return;
  // An ending under way removes what the run owns and then ends the process itself.
  std::lock_guard<std::mutex> ending(g_endingLock);
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (g_finished) return;  // the stop only finished the clean-up
  }
  if (const int signal = g_signal.load()) endBySignal(signal);
  // Asked to stop, and the run stopped on its own before the watching thread came to it.
  if (const int signal = g_requested.load()) endBySignal(signal);
}

std::string MakeRunFolder(const std::string& base, const std::string& prefix, int* folder) {
  namespace sys = platform::system;
  // The base is reached by the walk that refuses another user's link in a shared folder, and the folder is
  // made inside it as opened.
  int parent = -1;
  if (const int err = sys::openFolder(base, parent)) {
    errno = err;
    return {};
  }
  std::string name;
  int made = -1;
  sys::FileLock lock;
  const int err = sys::makeLiveFolder(
      parent, prefix + std::to_string(static_cast<long long>(std::time(nullptr))) + "_", name, made, lock);
  ::close(parent);
  if (err) {
    errno = err;
    return {};
  }
  if (folder)
    *folder = made;
  else
    ::close(made);
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  g_folderLock = std::move(lock);
  return base + "/" + name;
}

void RemoveStaleRunFolders(const std::string& folder, const std::string& prefix) {
  const int removed = platform::system::removeStaleOwnEntries(
      folder, platform::system::LeftoverKind::Folder,
      [&prefix](std::string_view name) { return IsRunFolderName(name, prefix); });
  if (removed > 0)
    CLog::GetInstance()->Info("RunEnding: removed %d output folder(s) in %s left by runs that were killed",
                              removed, folder.c_str());
}
