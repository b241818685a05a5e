#include "platform/system/quiet_sigpipe.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace platform::system {
namespace {

bool sigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipeBlocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

class QuietSigpipe : public ::testing::Test {
 protected:
  // Every case runs with SIGPIPE's default action, as in a host program that never touched it: a write that
  // raised it unguarded would end this test program.
  void SetUp() override { ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL); }
};

// Writes into a pipe, a socket and a shut-down socket whose readers are gone fail with EPIPE inside the
// block; the signal is taken back, the mask and errno are as before.
TEST_F(QuietSigpipe, BlockedWritesFailWithEpipeAndLeaveNothingPending) {
  struct Case {
    const char* what;
    int type;  // 0: pipe; else a socket type
    bool shutDownOwnEnd;
  } cases[] = {
      {"pipe", 0, false}, {"stream socket", SOCK_STREAM, false}, {"own end shut down", SOCK_STREAM, true}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(c.type == 0 ? ::pipe(fds) : ::socketpair(AF_UNIX, c.type, 0, fds), 0);
    if (c.shutDownOwnEnd) {
      ::shutdown(fds[1], SHUT_WR);
    } else {
      ::close(fds[0]);
      fds[0] = -1;
    }
    int error = 0;
    {
      const SigpipeBlock quiet;
      EXPECT_TRUE(sigpipeBlocked());
      for (int i = 0; i < 3; ++i) EXPECT_EQ(::write(fds[1], "x", 1), -1) << c.what;
      error = errno;
    }
    EXPECT_EQ(error, EPIPE) << c.what;
    EXPECT_EQ(errno, EPIPE) << c.what << ": the block keeps errno";
    EXPECT_FALSE(sigpipePending()) << c.what;
    EXPECT_FALSE(sigpipeBlocked()) << c.what;
    if (fds[0] >= 0) ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A write past the file-size limit inside the block fails with EFBIG and says so through raised(), with
// SIGXFSZ at its default action (which would end the program): the one sign a library's unchecked write
// leaves. A scope whose writes all fit says nothing.
TEST_F(QuietSigpipe, AWritePastTheFileSizeLimitIsRaisedAndTakenBack) {
  for (const std::size_t size : {std::size_t{8}, std::size_t{64}}) {
    SCOPED_TRACE(size);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      const rlimit limit{16, 16};
      char path[] = "/tmp/fsizeXXXXXX";
      const int fd = ::mkstemp(path);
      if (fd < 0 || ::unlink(path) != 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      const std::string data(size, 'x');
      bool raised = false;
      int failure = 0;
      {
        WriteSignalBlock quiet(SIGXFSZ);
        for (int i = 0; i < 2; ++i) {
          if (::write(fd, data.data(), data.size()) < 0) failure = errno;
        }
        raised = quiet.raised();
      }
      const bool past = size * 2 > 16;
      ::_exit(raised != past ? 11 : (failure == EFBIG) != past ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A SIGPIPE that was pending before the block (someone else's) is not the block's to take.
TEST_F(QuietSigpipe, ASigpipePendingBeforeTheBlockStaysPending) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe, &before), 0);
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
  ASSERT_TRUE(sigpipePending());
  { const SigpipeBlock quiet; }
  EXPECT_TRUE(sigpipePending());
  EXPECT_TRUE(sigpipeBlocked()) << "the mask is the caller's again";
  const timespec now = {0, 0};
  EXPECT_EQ(::sigtimedwait(&pipe, nullptr, &now), SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

// What the kernel holds pending for the calling thread itself and for the process, read from the thread's
// status: the test's reference, apart from sigpending(), which joins the two.
struct PendingSigpipe {
  bool forThread = false;
  bool forProcess = false;
};

PendingSigpipe pendingSigpipe() {
  PendingSigpipe result;
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    const bool thread = line.rfind("SigPnd:", 0) == 0;
    if (!thread && line.rfind("ShdPnd:", 0) != 0) continue;
    const bool set = (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1) & 1u) != 0;
    (thread ? result.forThread : result.forProcess) = set;
  }
  return result;
}

std::atomic<int> g_handled{0};
std::atomic<pid_t> g_sender{0};

void countSigpipe(int, siginfo_t* info, void*) {
  g_sender.store(info->si_pid);
  g_handled.fetch_add(1);
}

// A SIGPIPE sent to this process by another one, as kill() from a child does.
void sigpipeFromAnotherProcess(pid_t& sender) {
  sender = ::fork();
  if (sender == 0) _exit(::kill(::getppid(), SIGPIPE) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(sender, &status, 0), sender);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Only the SIGPIPE of the scope's own write is taken back: one sent to the process from elsewhere reaches
// the host's handler, and one pending before the scope, for the process or for the thread, stays pending.
// The caller either leaves SIGPIPE to its handler or holds it blocked itself.
TEST_F(QuietSigpipe, OnlyTheScopesOwnWriteIsTakenBack) {
  enum class Before { Nothing, ForProcess, ForThread };
  struct Case {
    const char* what;
    bool callerBlocks;
    Before before;
    bool killDuringScope;
    bool writeIntoClosedPipe;
    // expected: pending once the scope ended (caller blocks), or calls of the host's handler (it does not)
    PendingSigpipe pendingAfter;
    int handled;
  };
  const Case cases[] = {
      {"kill from elsewhere in the scope", false, Before::Nothing, true, false, {}, 1},
      {"kill from elsewhere and own write", false, Before::Nothing, true, true, {}, 1},
      {"own write", false, Before::Nothing, false, true, {}, 0},
      {"blocked: kill from elsewhere in the scope", true, Before::Nothing, true, false, {false, true}, 0},
      {"blocked: pending for the process, own write",
       true,
       Before::ForProcess,
       false,
       true,
       {false, true},
       0},
      {"blocked: pending for the process, no write",
       true,
       Before::ForProcess,
       false,
       false,
       {false, true},
       0},
      {"blocked: pending for the thread, own write", true, Before::ForThread, false, true, {true, false}, 0},
      {"blocked: pending for both, own write", true, Before::ForThread, true, true, {true, true}, 0},
      {"blocked: own write", true, Before::Nothing, false, true, {}, 0},
  };
  struct sigaction host = {};
  host.sa_sigaction = &countSigpipe;
  host.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&host.sa_mask);
  struct sigaction previous = {};
  ASSERT_EQ(::sigaction(SIGPIPE, &host, &previous), 0);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  for (const Case& c : cases) {
    g_handled = 0;
    g_sender = 0;
    sigset_t callerMask;
    ASSERT_EQ(::pthread_sigmask(c.callerBlocks ? SIG_BLOCK : SIG_UNBLOCK, &pipe, &callerMask), 0);
    if (c.before == Before::ForProcess) {
      ASSERT_EQ(::kill(::getpid(), SIGPIPE), 0);
    }
    if (c.before == Before::ForThread) {
      ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
    }
    pid_t sender = 0;
    {
      const SigpipeBlock quiet;
      if (c.killDuringScope) {
        sigpipeFromAnotherProcess(sender);
      }
      if (c.writeIntoClosedPipe) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        EXPECT_EQ(::write(fds[1], "x", 1), -1) << c.what;
        EXPECT_EQ(errno, EPIPE) << c.what;
        ::close(fds[1]);
        EXPECT_TRUE(pendingSigpipe().forThread) << c.what << ": the write raised it";
      }
    }
    const PendingSigpipe after = pendingSigpipe();
    EXPECT_EQ(after.forThread, c.pendingAfter.forThread) << c.what;
    EXPECT_EQ(after.forProcess, c.pendingAfter.forProcess) << c.what;
    // The only thread that takes SIGPIPE is this one, so the handler ran when the scope unblocked it.
    EXPECT_EQ(g_handled.load(), c.handled) << c.what;
    if (c.handled > 0) {
      EXPECT_EQ(g_sender.load(), sender) << c.what << ": the handler saw the sender's";
    }
    const timespec now = {0, 0};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr), 0);
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
}

// Many guarded writes from several threads at once: none ends the program, none leaves a signal behind.
TEST_F(QuietSigpipe, ThreadsWritingIntoClosedPipesAllLiveOn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        ::close(fds[0]);
        {
          const SigpipeBlock quiet;
          (void)!::write(fds[1], "x", 1);
        }
        ::close(fds[1]);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(sigpipePending());
}

TEST_F(QuietSigpipe, SendFullyReportsAPeerThatWentAway) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string some(1000, 's');
  EXPECT_EQ(sendFully(fds[1], some.data(), some.size()), 0);
  ::close(fds[0]);
  EXPECT_EQ(sendFully(fds[1], some.data(), some.size()), EPIPE);
  EXPECT_FALSE(sigpipePending());
  ::close(fds[1]);
}

// A program's quiet SIGPIPE and SIGXFSZ are handlers, so what the program starts has their default actions
// again, while the program's own writes fail with EPIPE and EFBIG.
TEST_F(QuietSigpipe, AProgramsQuietSignalsAreNotInheritedByWhatItStarts) {
  struct sigaction previousPipe = {}, previousFsize = {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &previousPipe), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &previousFsize), 0);
  quietWriteSignalsInProgram();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);

  // A write past the file-size limit, in a child so that the limit stays there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char path[] = "/tmp/quiet-fsize-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) ::_exit(3);
    ::unlink(path);
    const struct rlimit limit = {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string block(4096, 'b');
    const ssize_t first = ::write(fd, block.data(), block.size());  // short: up to the limit
    const ssize_t second = ::write(fd, block.data(), block.size());
    ::_exit(first == 1024 && second == -1 && errno == EFBIG ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // SigIgn of the started shell, in hex: SIGPIPE (13) is bit 12, SIGXFSZ (25) bit 24.
  FILE* shell = ::popen("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status", "r");
  ASSERT_NE(shell, nullptr);
  char line[64] = "";
  ASSERT_NE(std::fgets(line, sizeof line, shell), nullptr);
  ::pclose(shell);
  const unsigned long long ignored = std::stoull(line, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << line;
  ASSERT_EQ(::sigaction(SIGPIPE, &previousPipe, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previousFsize, nullptr), 0);
}

}  // namespace
}  // namespace platform::system
