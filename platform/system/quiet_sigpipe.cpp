// SIGPIPE kept out of socket, pipe and TLS writes: MSG_NOSIGNAL, a per-thread block, a program's handler.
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

sigset_t onlySigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool sigpipePendingForProcessOrThread() {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// Whether SIGPIPE is pending for the calling thread itself. sigpending() joins the thread's set with the
// process's, and only the thread's (SigPnd in the thread's status) holds the one a write raises: a SIGPIPE
// another process sent with kill() is pending for the process, for the host's handler. Where the status
// cannot be read, the joined set stands in.
bool sigpipePendingForThread() {
  if (!sigpipePendingForProcessOrThread()) return false;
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
  return (mask >> (SIGPIPE - 1) & 1u) != 0;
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

SigpipeBlock::SigpipeBlock() {
  const int saved = errno;
  const sigset_t pipe = onlySigpipe();
  ::pthread_sigmask(SIG_BLOCK, &pipe, &previousMask_);
  // Blocked first: what is pending for the thread now came before the scope, and cannot be delivered
  // between the look and the block.
  wasPending_ = sigpipePendingForThread();
  errno = saved;
}

SigpipeBlock::~SigpipeBlock() {
  const int saved = errno;
  // Only a SIGPIPE of the thread's own set is this scope's write's; sigtimedwait takes from the thread's set
  // before the process's, so one pending for the process stays for the host.
  if (!wasPending_ && sigpipePendingForThread()) {
    const sigset_t pipe = onlySigpipe();
    const timespec now = {0, 0};
    while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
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
