/*
 * Keeps a bootstrap run's private folder from outliving the process, however the process ends.
 * BeginRunInProgress records the folder, its log label and a stop callback under g_lock, and
 * installs an exit hook once; EndRunInProgress clears them. HandleTerminationSignals sends SIGINT,
 * SIGTERM and SIGHUP through a pipe to a detached thread. That thread asks the run to stop on the
 * first signal, and ends the process on a second one or outside a run. EndProcessDuringRun removes
 * the folder, then ends the process.
 */
#include "installer/bootstrapper/foundation/run_ending.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "installer/bootstrapper/foundation/log.h"

namespace {

std::mutex g_lock;
std::string g_folder;
std::string g_what = "the output folder";
std::function<void(int)> g_stop;
std::atomic<bool> g_inProgress{false};
std::atomic<int> g_signal{0};
bool g_exitHookInstalled = false;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Handler-to-thread pipe; it stays -1 until HandleTerminationSignals opens it, and an open pipe
// makes a later call return early.
int g_pipe[2] = {-1, -1};

// The handler only hands the number to the watching thread; everything else happens there. Handlers
// (unlike a blocked mask) do not pass to the programs a module starts.
void onSignal(int signal) {
  // The interrupted code may still read errno, and write can change it.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &number, 1);
  errno = saved;
}

[[noreturn]] void endBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  // Unblocked for this thread in case its mask holds the signal, so raise reaches the default
  // action at once.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  // A signal whose default is not to end the process cannot be one of ours; end all the same.
  ::_exit(128 + signal);
}

void removeFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);  // links inside are removed, never followed
}

// An exit() while the run is in progress comes from a module, not from the run's own ending.
void onExit() {
  if (RunInProgress()) EndProcessDuringRun("the process was ended (exit) in the middle of the run", 0);
}

void watchSignals() {
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = ::read(g_pipe[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 (write end closed) or any other error ends the watching thread.
    if (n != 1) return;
    const int signal = number;
    std::function<void(int)> stop;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      // Example: a first SIGINT during a run takes g_stop, sets g_signal to 2 and calls stop. A
      // following SIGTERM finds g_signal set, gets no callback and ends the process by signal 15
      // at once.
      if (g_inProgress.load() && g_signal.load() == 0) stop = g_stop;
    }
    if (!RunInProgress()) {
      if (g_signal.load() != 0) continue;  // the stopped run is ending; the program then ends by it
      endBySignal(signal);
    }
    if (!stop) EndProcessDuringRun("signal " + std::to_string(signal) + " again while the run stops", signal);
    g_signal = signal;
    CLog::GetInstance()->Warning("RunEnding: signal %d: stopping the run, rolling back what ran", signal);
    // Called outside g_lock, so stop may itself call EndRunInProgress.
    stop(signal);
  }
}

}  // namespace

void BeginRunInProgress(const std::string& outputFolder, std::function<void(int)> stop,
                        const std::string& what) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_folder = outputFolder;
  g_what = what;
  g_stop = std::move(stop);
  g_inProgress = true;
  if (!g_exitHookInstalled) {
    g_exitHookInstalled = true;
    // Registered only once per process; onExit checks RunInProgress, so an exit after
    // EndRunInProgress ends normally.
    std::atexit(&onExit);
  }
}

void EndRunInProgress() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_inProgress = false;
  g_folder.clear();
  g_stop = nullptr;
}

bool RunInProgress() {
  return g_inProgress.load();
}

void EndProcessDuringRun(const std::string& why, int signal) {
  std::string folder, what;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    folder = g_folder;
    what = g_what;
    // A signal arriving from now on gets no stop request; the watcher ends by its default action
    // unless a stop is already under way.
    g_inProgress = false;
  }
  CLog& log = *CLog::GetInstance();
  log.Error("RunEnding: %s; removing %s %s", why.c_str(), what.c_str(), folder.c_str());
  removeFolder(folder);
  // _exit and a raised signal skip destructors and exit hooks, so the log is closed here.
  log.Close();
  if (signal != 0) endBySignal(signal);
  ::_exit(1);
}

void HandleTerminationSignals() {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  std::thread(&watchSignals).detach();
  struct sigaction action = {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted calls on other threads resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
}

int StoppingSignal() {
  return g_signal.load();
}

void EndByStoppingSignal() {
  if (const int signal = g_signal.load()) endBySignal(signal);
}

void RemoveStaleRunFolders(const std::string& folder, const std::string& prefix, long maxAgeSeconds) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const time_t now = std::time(nullptr);
  const int fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // AT_SYMLINK_NOFOLLOW plus these tests keep only real folders of this user with exactly mode
    // 0700.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) continue;
    // With maxAgeSeconds 86400, a folder changed 90000 s ago is removed and one changed 86400 s
    // ago is kept.
    if (now - st.st_mtime <= maxAgeSeconds) continue;
    const std::string path = folder + "/" + name;
    CLog::GetInstance()->Info("RunEnding: removing %s, left by an earlier run", path.c_str());
    removeFolder(path);
  }
  ::closedir(dir);
}
