// Shell commands run for scripts: their own process group, the terminal and their end.
#include "platform/system/child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

extern char** environ;

namespace platform::system {

int runShellCommand(const std::string& command, const std::function<bool()>& stopRequested, bool* stopped,
                    int killAfterMilliseconds) {
  if (stopped) *stopped = false;
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return -1;
  // Its own group, so that stopping it reaches what the shell started too; signals as a fresh program has
  // them (a handler of ours is reset by exec anyway, an ignored signal would not be).
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  sigemptyset(&none);
  ::posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  std::string copy = command;
  char shell[] = "/bin/sh", dashC[] = "-c";
  char* argv[] = {shell, dashC, copy.data(), nullptr};
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (started != 0) {
    errno = started;
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point termSent{};
  bool terminated = false, killed = false;
  for (;;) {
    // Looked at without reaping it: until it is reaped, the shell's id (its group's id) cannot be taken by
    // another process, so the group is still certainly ours when it is signalled below.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0 && info.si_pid == pid) {
      // A stopped command leaves nothing behind: a process of its group that ignored SIGTERM while the shell
      // ended on it is ended too.
      if (terminated) ::kill(-pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
      }
      return status;
    }
    if (!terminated && stopRequested && stopRequested()) {
      terminated = true;
      if (stopped) *stopped = true;
      termSent = Clock::now();
      ::kill(-pid, SIGTERM);
    } else if (terminated && !killed &&
               Clock::now() - termSent > std::chrono::milliseconds(killAfterMilliseconds)) {
      killed = true;
      ::kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace platform::system
