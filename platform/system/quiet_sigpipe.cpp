// SIGPIPE kept out of socket, pipe and TLS writes: MSG_NOSIGNAL, a per-thread block, a program's handler.
#include "platform/system/quiet_sigpipe.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

namespace platform::system {

namespace {

sigset_t onlySigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool sigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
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
  const sigset_t pipe = onlySigpipe();
  wasPending_ = sigpipePending();
  ::pthread_sigmask(SIG_BLOCK, &pipe, &previousMask_);
}

SigpipeBlock::~SigpipeBlock() {
  const int saved = errno;
  if (!wasPending_ && sigpipePending()) {
    const sigset_t pipe = onlySigpipe();
    const timespec now = {0, 0};
    while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  errno = saved;
}

void quietSigpipeInProgram() {
  struct sigaction quiet = {};
  quiet.sa_handler = &doNothing;
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &quiet, nullptr);
}

}  // namespace platform::system
