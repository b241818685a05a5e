// Shell commands on a terminal: which command's group owns the terminal while commands follow each other
// back to back, overlap, or run while another program has the terminal.
#include "platform/system/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

using namespace platform::system;

namespace {

// Runs `body` in a child process that leads a session of its own whose controlling terminal is a fresh
// pseudo-terminal, its group in the terminal's foreground, as a program started at a prompt is. `typed` is
// typed on the terminal first (it waits there for whoever reads the terminal). The child's exit status is
// body's result (a message on stderr says what went wrong), or a sanitizer's; -1 when the child could not
// be run.
int onTerminal(const std::function<int()>& body, const std::string& typed = "") {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  const std::string slave = ::ptsname(master);
  if (!typed.empty() && ::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
    return -1;
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened by a session leader that has none, the terminal becomes its controlling terminal.
    if (::setsid() < 0) ::_exit(90);
    const int terminal = ::open(slave.c_str(), O_RDWR);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 || ::tcgetpgrp(terminal) != ::getpgrp())
      ::_exit(91);
    ::close(terminal);
    // Ended by exit(), so that a sanitizer's report in the child gives its status too.
    std::exit(body());
  }
  // What the terminal shows (its echo) is read away, so that nothing written to it ever waits for room. A
  // child that hangs is ended after a bound far beyond what the body takes on a loaded machine.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  int status = -1;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "the child hung: ended\n");
      ::kill(-pid, SIGKILL);
    }
    pollfd shown{master, POLLIN, 0};
    if (::poll(&shown, 1, 10) > 0) {
      char buffer[512];
      if (::read(master, buffer, sizeof buffer) <= 0) ::poll(nullptr, 0, 10);
    }
  }
  ::close(master);
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return WEXITSTATUS(status);
}

// The group that owns this process's controlling terminal.
pid_t terminalOwner() {
  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return -1;
  const pid_t owner = ::tcgetpgrp(terminal);
  ::close(terminal);
  return owner;
}

// Reads a command's output to its end as the script's read of an io.popen file does: its end is looked for
// once the output is at its end, and the command is neither waited for nor its file closed.
bool readToEnd(ShellCommand& shell, int fd) {
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
  }
  shell.ended();
  return n == 0;
}

int fail(const char* what, int code) {
  std::fprintf(stderr, "%s\n", what);
  return code;
}

int entries(const char* folder) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// True once the process `pid` is stopped (its state in /proc turns to T), waiting up to two minutes.
bool waitUntilStopped(pid_t pid) {
  const auto stopped = [pid] {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat) return false;
    char text[512] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    const char* close = std::strrchr(text, ')');
    return n > 0 && close && close[1] == ' ' && close[2] == 'T';
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!stopped() && std::chrono::steady_clock::now() < limit) ::poll(nullptr, 0, 5);
  return stopped();
}

// Reads a line from the terminal and changes its modes: a command whose group does not own the terminal is
// stopped doing either (SIGTTIN, SIGTTOU).
constexpr const char* kUsesTheTerminal = "read line </dev/tty && test \"$line\" = yes && stty echo </dev/tty";

// A command started the moment an earlier command's output has ended gets the terminal, although the earlier
// command's group may still hold it then (its shell may be ending still, or have ended without the terminal
// having been taken back yet): the terminal was lent to that group by this process, so it is this process's
// to lend again. After each pair, the terminal is this process's group's. Over the run, neither descriptors
// nor threads pile up.
TEST(ShellCommandTerminal, ACommandRightAfterAnotherGetsTheTerminal) {
  constexpr int kPairs = 200;
  std::string typed;
  for (int i = 0; i < kPairs; ++i) typed += "yes\n";
  const int result = onTerminal(
      [] {
        // Counted once the first pair has run: a sanitizer starts a thread of its own with the first thread.
        int descriptors = 0, threads = 0;
        int refused = 0, lost = 0;
        for (int i = 0; i < kPairs; ++i) {
          if (i == 1) {
            descriptors = entries("/proc/self/fd");
            threads = entries("/proc/self/task");
          }
          ShellCommand kept;
          int output = -1;
          if (!kept.start("echo kept", ShellCommand::Pipe::FromOutput, &output)) return fail("no start", 2);
          if (!readToEnd(kept, output)) return fail("no end of output", 3);
          ShellCommand next;
          if (!next.start(kUsesTheTerminal)) return fail("no start", 4);
          const ShellResult r = next.wait(nullptr);
          if (r.terminalSignal != 0 || r.status != 0) ++refused;
          ::close(output);
          kept.wait(nullptr);
          if (terminalOwner() != ::getpgrp()) ++lost;
        }
        std::fprintf(stderr, "refused %d of %d, terminal not ours after %d\n", refused, kPairs, lost);
        if (entries("/proc/self/fd") != descriptors) return fail("descriptors left open", 5);
        if (entries("/proc/self/task") != threads) return fail("threads left running", 6);
        return refused == 0 && lost == 0 ? 0 : 1;
      },
      typed);
  EXPECT_EQ(result, 0);
}

// A command started while an earlier one still runs with the terminal (an io.popen file still open) gets
// the terminal, and at its end the terminal goes back to the earlier command, which reads it then; once
// that one has ended too, the terminal is this process's group's.
TEST(ShellCommandTerminal, OverlappingCommandsHandTheTerminalBackInTurn) {
  const int result = onTerminal(
      [] {
        ShellCommand first;
        int input = -1;
        // Reads its input to its end, and then the terminal.
        if (!first.start("cat >/dev/null; read line </dev/tty && test \"$line\" = second",
                         ShellCommand::Pipe::ToInput, &input))
          return fail("no start", 2);
        ShellCommand second;
        if (!second.start("read line </dev/tty && test \"$line\" = first && stty echo </dev/tty"))
          return fail("no start", 3);
        const ShellResult secondEnd = second.wait(nullptr);
        if (secondEnd.terminalSignal != 0 || secondEnd.status != 0)
          return fail("the later command did not get the terminal", 4);
        if (terminalOwner() == ::getpgrp()) return fail("the terminal skipped the earlier command", 5);
        ::close(input);
        const ShellResult firstEnd = first.wait(nullptr);
        if (firstEnd.terminalSignal != 0 || firstEnd.status != 0)
          return fail("the earlier command did not get the terminal back", 6);
        if (terminalOwner() != ::getpgrp()) return fail("the terminal is not ours at the end", 7);
        return 0;
      },
      "first\nsecond\n");
  EXPECT_EQ(result, 0);
}

// Once another program's group owns the terminal (the user's shell took it while a command had it), no
// command takes it: a command that uses it is ended and named, and the command that had it leaves it
// where it is at its end.
TEST(ShellCommandTerminal, NeverTakenFromAnotherProgram) {
  const int result = onTerminal(
      [] {
        ShellCommand first;
        int input = -1;
        if (!first.start("cat >/dev/null", ShellCommand::Pipe::ToInput, &input)) return fail("no start", 2);
        // Another program of the session, in a group of its own, is given the terminal.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        pid_t other = -1;
        char sleepPath[] = "/bin/sleep", seconds[] = "60";
        char* argv[] = {sleepPath, seconds, nullptr};
        if (::posix_spawn(&other, "/bin/sleep", nullptr, &attributes, argv, nullptr) != 0)
          return fail("no other program", 3);
        ::posix_spawnattr_destroy(&attributes);
        ::signal(SIGTTOU, SIG_IGN);
        const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        const bool handed = ::tcsetpgrp(terminal, other) == 0;
        ::close(terminal);
        int code = 0;
        if (!handed) {
          code = fail("the terminal could not be handed to the other program", 4);
        } else {
          ShellCommand second;
          if (!second.start(kUsesTheTerminal)) return fail("no start", 5);
          const ShellResult secondEnd = second.wait(nullptr);
          if (secondEnd.heldTerminal || secondEnd.terminalSignal == 0)
            code = fail("the terminal was taken from another program", 6);
          ::close(input);
          first.wait(nullptr);
          if (terminalOwner() != other) code = fail("the terminal was taken back from another program", 7);
        }
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        return code;
      },
      "yes\n");
  EXPECT_EQ(result, 0);
}

// This process's own read of the terminal while a command has it on loan: the terminal is this process's for
// the read, and the command's again after it. A command that tried to read the terminal meanwhile (and was
// stopped for it) goes on and reads the next line; it is not ended as one stopped from the background would
// be. A descriptor that is no terminal, or a terminal lent to nobody, changes nothing.
TEST(ShellCommandTerminal, OwnReadTakesTheTerminalBackAndLendsItAgain) {
  const int result = onTerminal(
      [] {
        ShellCommand shell;
        int input = -1;
        // It holds on after its terminal read until told to end: its end would take the terminal back.
        if (!shell.start("read go && read line </dev/tty && read end && test \"$line\" = second",
                         ShellCommand::Pipe::ToInput, &input))
          return fail("no start", 2);
        const pid_t group = terminalOwner();
        if (group == ::getpgrp()) return fail("the command did not get the terminal", 3);
        {
          TerminalTakenBack notATerminal(input);
          if (terminalOwner() != group) return fail("a pipe took the terminal", 4);
        }
        const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        std::string line;
        {
          TerminalTakenBack ours(terminal);
          if (terminalOwner() != ::getpgrp()) return fail("the terminal was not taken back", 5);
          if (::write(input, "go\n", 3) != 3) return fail("no go", 6);
          // The command reads the terminal now and is stopped for it (its shell's state turns to T).
          if (!waitUntilStopped(group)) return fail("the command never tried the terminal", 7);
          char buffer[64];
          const ssize_t n = ::read(terminal, buffer, sizeof buffer);
          if (n > 0) line.assign(buffer, size_t(n));
        }
        if (line != "first\n") return fail("this process's read did not get its line", 8);
        if (terminalOwner() != group) return fail("the terminal was not lent again", 9);
        if (::write(input, "end\n", 4) != 4) return fail("no end", 14);
        ::close(input);
        const ShellResult end = shell.wait(nullptr);
        if (end.terminalSignal != 0) return fail("the command was ended for using the terminal", 10);
        if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0)
          return fail("the command did not read its line", 11);
        if (terminalOwner() != ::getpgrp()) return fail("the terminal did not come back", 12);
        {
          TerminalTakenBack lentToNobody(terminal);
          if (terminalOwner() != ::getpgrp()) return fail("the terminal changed hands", 13);
        }
        ::close(terminal);
        return 0;
      },
      "first\nsecond\n");
  EXPECT_EQ(result, 0);
}

// A command that tried the terminal while a later command had it (and was stopped for it) is continued when
// the terminal goes back to it at the later command's end, and reads the next line: it used to stay stopped,
// and was then ended as a command stopped from the background would be.
TEST(ShellCommandTerminal, AnEarlierCommandStoppedMeanwhileGoesOnWithTheTerminal) {
  const int result = onTerminal(
      [] {
        ShellCommand first;
        int go = -1;
        if (!first.start("read go && read line </dev/tty && test \"$line\" = second",
                         ShellCommand::Pipe::ToInput, &go))
          return fail("no start", 2);
        const pid_t firstGroup = terminalOwner();
        ShellCommand second;
        int done = -1;
        // Reads its line, then holds the terminal until its input ends.
        if (!second.start("read line </dev/tty && test \"$line\" = first && cat >/dev/null",
                          ShellCommand::Pipe::ToInput, &done))
          return fail("no start", 3);
        const pid_t secondGroup = terminalOwner();
        if (firstGroup == ::getpgrp() || secondGroup == ::getpgrp() || firstGroup == secondGroup)
          return fail("the commands did not get the terminal in turn", 4);
        if (::write(go, "go\n", 3) != 3) return fail("no go", 5);
        if (!waitUntilStopped(firstGroup)) return fail("the earlier command never tried the terminal", 6);
        ::close(done);
        const ShellResult secondEnd = second.wait(nullptr);
        if (secondEnd.terminalSignal != 0 || secondEnd.status != 0)
          return fail("the later command did not read its line", 7);
        ::close(go);
        const ShellResult firstEnd = first.wait(nullptr);
        if (firstEnd.terminalSignal != 0)
          return fail("the earlier command was ended for using the terminal", 8);
        if (!WIFEXITED(firstEnd.status) || WEXITSTATUS(firstEnd.status) != 0)
          return fail("the earlier command did not read its line", 9);
        if (terminalOwner() != ::getpgrp()) return fail("the terminal is not ours at the end", 10);
        return 0;
      },
      "first\nsecond\n");
  EXPECT_EQ(result, 0);
}

}  // namespace
