// Shell commands run for scripts: their own process group, the terminal and their end.
#include "platform/system/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::system {

namespace {

// Spawns /bin/sh -c `command` in a group of its own; `terminal` (when not -1) becomes the group's in the
// child itself, before the shell runs, so nothing of the command ever reads it from the background.
int spawnShell(const std::string& command, int childStdin, int childStdout, int terminal, pid_t* pid) {
  posix_spawnattr_t attributes;
  if (const int e = ::posix_spawnattr_init(&attributes); e != 0) return e;
  posix_spawn_file_actions_t actions;
  if (const int e = ::posix_spawn_file_actions_init(&actions); e != 0) {
    ::posix_spawnattr_destroy(&attributes);
    return e;
  }
  // Signals as a fresh program has them (a handler of ours is reset by exec anyway, an ignored signal would
  // not be), job-control signals included.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGTTIN, SIGTTOU, SIGTSTP})
    sigaddset(&defaults, s);
  sigemptyset(&none);
  ::posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  if (childStdin >= 0) ::posix_spawn_file_actions_adddup2(&actions, childStdin, STDIN_FILENO);
  if (childStdout >= 0) ::posix_spawn_file_actions_adddup2(&actions, childStdout, STDOUT_FILENO);
  // Done while the child still has every signal blocked: it takes the terminal without a SIGTTOU.
  if (terminal >= 0) ::posix_spawn_file_actions_addtcsetpgrp_np(&actions, terminal);
  std::string copy = command;
  char shell[] = "/bin/sh", dashC[] = "-c";
  char* argv[] = {shell, dashC, copy.data(), nullptr};
  const int started = ::posix_spawn(pid, "/bin/sh", &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return started;
}

// The groups of the commands this process has lent its controlling terminal to, in the order it lent it,
// each until its command gives it back (takeTerminalBack). A group is listed only while its shell is not
// reaped, so its id is never another process's. The lock also keeps each decision about the terminal and
// the change it makes together: a start's handing over, an end's giving back.
// `running` lists the group of every command started and not yet reaped, so an ending that cannot wait for
// their owners (the process ends from another thread) ends them too.
struct TerminalLoans {
  std::mutex lock;
  std::vector<pid_t> groups;
  std::vector<pid_t> running;
};

// Never destroyed: a terminal watch may still give the terminal back while the program exits.
TerminalLoans& terminalLoans() {
  static auto* const loans = new TerminalLoans;
  return *loans;
}

// The controlling terminal when it is this process's to lend (under the loans' lock), else -1: its
// foreground group is this process's group (it runs in the foreground), or a group this process lent the
// terminal to and that has not given it back yet. Such a command may have ended a moment ago, its end not
// yet seen (its output ended before it did), or still run (an io.popen file kept open); either way the
// next command gets the terminal, and at its end the terminal goes back to the one it came from.
int lendableTerminal(const TerminalLoans& loans) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  const pid_t owner = ::tcgetpgrp(fd);
  if (owner <= 0 || (owner != ::getpgrp() &&
                     std::find(loans.groups.begin(), loans.groups.end(), owner) == loans.groups.end())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The latest group on loan whose shell still runs, else this process's group: where the terminal goes when a
// command gives it back or this process has read it (under the loans' lock). A shell that has ended is not
// reaped before its command has given the terminal back: looked at here without reaping it.
pid_t latestRunningLoan(const TerminalLoans& loans) {
  for (auto group = loans.groups.rbegin(); group != loans.groups.rend(); ++group) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(*group), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0)
      return *group;
  }
  return ::getpgrp();
}

// Gives the terminal's foreground to `group`; this process may ask from the background, so SIGTTOU is
// blocked meanwhile.
bool setTerminalOwner(int terminal, pid_t group) {
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  const bool done = ::tcsetpgrp(terminal, group) == 0;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return done;
}

// Lends the terminal to `group`, a command's that still runs, and continues that group: it may have tried the
// terminal while it was not its own (taken back for a read of this process's, or lent to a later command)
// and been stopped for it, as a job-control shell continues a job it brings back to the foreground.
bool lendAgain(int terminal, pid_t group) {
  if (!setTerminalOwner(terminal, group)) return false;
  ::kill(-group, SIGCONT);
  return true;
}

}  // namespace

TerminalTakenBack::TerminalTakenBack(int fd) {
  TerminalLoans& loans = terminalLoans();
  std::lock_guard<std::mutex> hold(loans.lock);
  if (loans.groups.empty()) return;
  // Only the controlling terminal has a foreground group to ask for.
  const pid_t owner = ::tcgetpgrp(fd);
  if (owner <= 0 || std::find(loans.groups.begin(), loans.groups.end(), owner) == loans.groups.end()) return;
  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return;
  if (!setTerminalOwner(terminal, ::getpgrp())) {
    ::close(terminal);
    return;
  }
  terminal_ = terminal;
}

TerminalTakenBack::~TerminalTakenBack() {
  if (terminal_ < 0) return;
  {
    TerminalLoans& loans = terminalLoans();
    std::lock_guard<std::mutex> hold(loans.lock);
    // Lent again only while it is still this process's: a command started meanwhile has it now.
    if (::tcgetpgrp(terminal_) == ::getpgrp()) {
      const pid_t to = latestRunningLoan(loans);
      if (to != ::getpgrp()) lendAgain(terminal_, to);
    }
  }
  ::close(terminal_);
}

ShellCommand::~ShellCommand() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reap();
  }
  if (terminalWatch_.joinable()) terminalWatch_.join();
  takeTerminalBack();
}

bool ShellCommand::start(const std::string& command, Pipe pipe, int* ourEnd) {
  int ends[2] = {-1, -1};
  if (pipe != Pipe::None && ::pipe2(ends, O_CLOEXEC) != 0) return false;
  const int childStdin = pipe == Pipe::ToInput ? ends[0] : -1;
  const int childStdout = pipe == Pipe::FromOutput ? ends[1] : -1;
  pid_t pid = -1;
  int started = 0;
  {
    TerminalLoans& loans = terminalLoans();
    std::lock_guard<std::mutex> hold(loans.lock);
    const int terminal = lendableTerminal(loans);
    started = spawnShell(command, childStdin, childStdout, terminal, &pid);
    if (started != 0 && terminal >= 0) {
      // The terminal could not be handed over (it went away meanwhile): the command runs without it.
      ::close(terminal);
      started = spawnShell(command, childStdin, childStdout, -1, &pid);
    } else if (started == 0 && terminal >= 0) {
      loans.groups.push_back(pid);
      terminal_ = terminal;
      result_.heldTerminal = true;
    }
    if (started == 0) loans.running.push_back(pid);
  }
  if (pipe != Pipe::None) {
    ::close(pipe == Pipe::ToInput ? ends[0] : ends[1]);
    const int ours = pipe == Pipe::ToInput ? ends[1] : ends[0];
    if (started == 0 && ourEnd) {
      *ourEnd = ours;
    } else {
      ::close(ours);
    }
  }
  if (started != 0) {
    errno = started;
    return false;
  }
  pid_ = pid;
  if (result_.heldTerminal) {
    // The terminal comes back the moment the shell ends, whether or not anyone is waiting for it then (an
    // io.popen file the script keeps open): else Ctrl-C would reach only the ended command's group, and a
    // later command would find the terminal not ours. The shell is only looked at here, never reaped.
    // A process that may start no more threads gets the terminal back when the end is seen (ended()).
    try {
      terminalWatch_ = std::thread([this] {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        takeTerminalBack();
      });
    } catch (const std::system_error&) {
    }
  }
  return true;
}

bool ShellCommand::ended() {
  if (pid_ < 0 || reaped_) return true;
  // Looked at without reaping it: until it is reaped, the shell's id (its group's id) cannot be taken by
  // another process, so the group is still certainly ours when it is signalled.
  siginfo_t info{};
  const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT);
  if (r < 0) {
    if (errno == EINTR) return false;
    takeTerminalBack();
    return true;  // nothing to wait for (reap() then says so)
  }
  if (info.si_pid != pid_) return false;
  if (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED) {
    // Stopped for reading or setting up a terminal this process does not own: it would wait for ever.
    if ((info.si_status == SIGTTIN || info.si_status == SIGTTOU) && result_.terminalSignal == 0) {
      result_.terminalSignal = info.si_status;
      ::kill(-pid_, SIGKILL);
    } else if (info.si_status == SIGTSTP && result_.heldTerminal) {
      // Ctrl-Z typed while the command has the terminal: nobody could continue it (this process is no
      // job-control shell), so it goes on.
      ::kill(-pid_, SIGCONT);
    }
    return false;
  }
  takeTerminalBack();
  return true;
}

bool ShellCommand::interruptedAtTerminal() {
  if (pid_ < 0 || !result_.heldTerminal) return false;
  if (reaped_)
    return result_.status != -1 && WIFSIGNALED(result_.status) && WTERMSIG(result_.status) == SIGINT;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid_ && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) &&
         info.si_status == SIGINT;
}

void ShellCommand::terminate() {
  if (pid_ < 0 || reaped_ || termSent_) return;
  termSent_ = std::chrono::steady_clock::now();
  result_.stopped = true;
  ::kill(-pid_, SIGTERM);
  ::kill(-pid_, SIGCONT);  // a stopped member acts on it too
}

ShellResult ShellCommand::wait(const std::function<bool()>& stopRequested,
                               std::chrono::milliseconds killAfter) {
  if (pid_ < 0 || reaped_) return result_;
  while (!ended()) {
    if (!termSent_ && stopRequested && stopRequested()) {
      terminate();
    } else if (termSent_ && !killed_ && std::chrono::steady_clock::now() - *termSent_ > killAfter) {
      killed_ = true;
      ::kill(-pid_, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return reap();
}

ShellResult ShellCommand::reap() {
  if (reaped_) return result_;
  // A stopped command leaves nothing behind: a process of its group that ignored SIGTERM while the shell
  // ended on it is ended too.
  if (termSent_ || result_.terminalSignal != 0) ::kill(-pid_, SIGKILL);
  // The watch has seen the shell's end by now (reap follows ended()); once reaped, its id may be another's.
  if (terminalWatch_.joinable()) terminalWatch_.join();
  {
    // Out of the list before its id can be another process's.
    TerminalLoans& loans = terminalLoans();
    std::lock_guard<std::mutex> hold(loans.lock);
    std::erase(loans.running, pid_);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  reaped_ = true;
  result_.status = status;
  return result_;
}

void ShellCommand::takeTerminalBack() {
  TerminalLoans& loans = terminalLoans();
  std::lock_guard<std::mutex> hold(loans.lock);
  if (terminal_ < 0) return;
  loans.groups.erase(std::remove(loans.groups.begin(), loans.groups.end(), pid_), loans.groups.end());
  // The command is over: while its group (or a group that has ended) has the terminal, the terminal goes
  // back where it came from: to the latest command still running that has it on loan (this one came while
  // that one ran; that one is continued, in case it was stopped for using the terminal meanwhile), else to
  // this process's group. It is never taken from another program, nor from a later
  // command that has it now. SIGTTOU is blocked meanwhile, since this process asks from the background.
  const pid_t owner = ::tcgetpgrp(terminal_);
  if (owner == pid_ || (owner > 0 && owner != ::getpgrp() && ::kill(-owner, 0) != 0 && errno == ESRCH)) {
    const pid_t to = latestRunningLoan(loans);
    if (to == ::getpgrp() || !lendAgain(terminal_, to)) setTerminalOwner(terminal_, ::getpgrp());
  }
  ::close(terminal_);
  terminal_ = -1;
}

void killRunningShellCommands() {
  TerminalLoans& loans = terminalLoans();
  std::lock_guard<std::mutex> hold(loans.lock);
  for (const pid_t group : loans.running) ::kill(-group, SIGKILL);
}

int runShellCommand(const std::string& command, const std::function<bool()>& stopRequested, bool* stopped,
                    int killAfterMilliseconds) {
  if (stopped) *stopped = false;
  ShellCommand shell;
  if (!shell.start(command)) return -1;
  const ShellResult result = shell.wait(stopRequested, std::chrono::milliseconds(killAfterMilliseconds));
  if (stopped) *stopped = result.stopped;
  return result.status;
}

}  // namespace platform::system
