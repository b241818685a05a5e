#pragma once

// Shell commands run in a process group of their own.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace platform::system {

// How a shell command ended.
struct ShellResult {
  int status = -1;       // the wait status as system() gives it; -1 with errno set when it never started
  bool stopped = false;  // ended on a stop request
  int terminalSignal =
      0;  // SIGTTIN or SIGTTOU: it was stopped for using a terminal it did not own, and ended
  bool heldTerminal = false;  // the terminal was its own while it ran
};

// One command run through /bin/sh -c, as system() and popen() do, in a process group of its own, so that
// stopping it reaches what the shell started too. When this process's group owns its controlling terminal,
// the terminal goes to the command's group before the shell runs and comes back once the shell has ended,
// so a command that reads the terminal or changes its modes works as it would at a prompt. A command started
// while an earlier one has the terminal (its end not seen yet, or an io.popen file still open) gets it too,
// and at its end the terminal goes back to the earlier one if that still runs (continued, in case it was
// stopped for using the terminal meanwhile), else to this process. Commands
// of any thread share this: one lock keeps each decision about the terminal with its change. A command
// stopped for using the terminal without owning it (this process runs in the background) is never waited for
// blind: it is ended, and the result says which signal stopped it. Used by one thread at a time.
class ShellCommand {
 public:
  // What the command's standard input or output is: ours, or one end of a pipe whose other end is ours.
  enum class Pipe { None, FromOutput, ToInput };

  ShellCommand() = default;
  // A command still running is ended (SIGKILL to its group) and waited for.
  ~ShellCommand();
  ShellCommand(const ShellCommand&) = delete;
  ShellCommand& operator=(const ShellCommand&) = delete;

  // Starts the shell; with a pipe, `ourEnd` gets our end of it (close-on-exec). False, errno set, when the
  // shell could not be started.
  bool start(const std::string& command, Pipe pipe = Pipe::None, int* ourEnd = nullptr);
  // Without waiting: true once the shell has ended (a shell stopped for the terminal is ended here), and
  // the terminal is then ours again.
  bool ended();
  // Without waiting or reaping: true once the shell has been ended by SIGINT while the terminal was its own
  // (a Ctrl-C typed at the terminal reached its group alone).
  bool interruptedAtTerminal();
  // The terminal went to the command's group when it started.
  bool heldTerminal() const { return result_.heldTerminal; }
  // SIGTERM to the group (the first call only); `wait` sends SIGKILL if it has not ended within its
  // kill delay.
  void terminate();
  // Waits for the shell, asking `stopRequested` every few milliseconds: once that answers true, the group is
  // terminated, then killed after `killAfter`. Whatever of the group outlives a stopped shell is killed.
  ShellResult wait(const std::function<bool()>& stopRequested,
                   std::chrono::milliseconds killAfter = std::chrono::milliseconds(500));

 private:
  void takeTerminalBack();
  ShellResult reap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int terminal_ = -1;  // the controlling terminal, while the command's group has it on loan (under a lock of
                       // all commands')
  std::thread terminalWatch_;  // gives the terminal back at the shell's end
  ShellResult result_;
  std::optional<std::chrono::steady_clock::time_point> termSent_;
  bool killed_ = false;
};

// This process's own read of its controlling terminal while a command of its has the terminal on loan: for
// the object's life the terminal is this process's again (else the read would stop the whole process with
// SIGTTIN, or fail at once where nothing can continue it), and at its end it is lent again to the latest
// command still running that has it on loan; that command's group is continued, in case it tried to use the
// terminal meanwhile and was stopped for it, as a job-control shell continues a job it brings back. Does
// nothing when `fd` is no descriptor of the controlling terminal, when no command has the terminal, or when
// another program has it.
class TerminalTakenBack {
 public:
  explicit TerminalTakenBack(int fd);
  ~TerminalTakenBack();
  TerminalTakenBack(const TerminalTakenBack&) = delete;
  TerminalTakenBack& operator=(const TerminalTakenBack&) = delete;

 private:
  int terminal_ = -1;  // the controlling terminal, while it is taken back
};

// Kills the group of every command started and not yet reaped: for a process that ends without its
// commands' owners (a thread that cannot be reached may hold them), so that none outlives it.
void killRunningShellCommands();

// Runs `command` to its end with ShellCommand. Returns the wait status as system() gives it, or -1 with
// errno set when the shell could not be started; `stopped` tells whether the command was stopped.
int runShellCommand(const std::string& command, const std::function<bool()>& stopRequested, bool* stopped,
                    int killAfterMilliseconds = 500);

}  // namespace platform::system
