// SIGPIPE and SIGXFSZ kept out of writes: MSG_NOSIGNAL, a per-thread block, a program's handler.
#include "platform/system/quiet_sigpipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/system/file_io.h"

namespace platform::system {

namespace {

sigset_t only(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

bool pendingForProcessOrThread(int signal) {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

// Whether `signal` is pending for the calling thread itself. sigpending() joins the thread's set with the
// process's, and only the thread's (SigPnd in the thread's status) holds the one a write raises: a signal
// another process sent with kill() is pending for the process, for the host's handler. Where the status
// cannot be read, the joined set stands in.
bool pendingForThread(int signal) {
  if (!pendingForProcessOrThread(signal)) return false;
  const int fd = ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[8192];
  const ssize_t n = readUpTo(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return true;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nSigPnd:");
  if (line == nullptr) return true;
  char* end = nullptr;
  const unsigned long long mask = std::strtoull(line + 8, &end, 16);
  if (end == line + 8) return true;
  return (mask >> (signal - 1) & 1u) != 0;
}

void doNothing(int) {}

}  // namespace

int sendFully(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

WriteSignalBlock::WriteSignalBlock(int signal) : signal_(signal) {
  const int saved = errno;
  const sigset_t set = only(signal_);
  ::pthread_sigmask(SIG_BLOCK, &set, &previousMask_);
  // Blocked first: what is pending for the thread now came before the scope, and cannot be delivered
  // between the look and the block.
  wasPending_ = pendingForThread(signal_);
  errno = saved;
}

void WriteSignalBlock::takeBack() {
  // Only a signal of the thread's own set is this scope's write's; sigtimedwait takes from the thread's set
  // before the process's, so one pending for the process stays for the host.
  if (wasPending_ || !pendingForThread(signal_)) return;
  raised_ = true;
  const sigset_t set = only(signal_);
  const timespec now = {0, 0};
  while (::sigtimedwait(&set, nullptr, &now) < 0 && errno == EINTR) {
  }
}

bool WriteSignalBlock::raised() {
  const int saved = errno;
  takeBack();
  errno = saved;
  return raised_;
}

WriteSignalBlock::~WriteSignalBlock() {
  const int saved = errno;
  takeBack();
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  errno = saved;
}

void quietWriteSignalsInProgram() {
  struct sigaction quiet = {};
  quiet.sa_handler = &doNothing;
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &quiet, nullptr);
  ::sigaction(SIGXFSZ, &quiet, nullptr);
}

}  // namespace platform::system
