// Writes that a reader going away never turns into the end of the process: SIGPIPE stays out of them.
#pragma once

#include <signal.h>

#include <cstddef>

namespace platform::system {

// Sends all of `data` on a stream socket, without SIGPIPE (MSG_NOSIGNAL); short sends and EINTR are
// retried. 0, or the errno of the failing send (EPIPE or ECONNRESET when the peer went away).
int sendFully(int fd, const void* data, std::size_t size);

// While in scope, the signal a failed write raises for the writing thread (SIGPIPE for a reader gone away,
// SIGXFSZ for a write past the file-size limit) is blocked on the calling thread, and one such a write
// raises (pending for this thread) is taken back before the scope ends, so the write only fails (EPIPE,
// EFBIG). One pending for the thread before the scope stays pending, and so does one sent to the process
// (kill() from elsewhere), for the host to handle. No signal disposition changes, so libraries may use it
// inside a host program. errno is kept.
class WriteSignalBlock {
 public:
  explicit WriteSignalBlock(int signal);
  ~WriteSignalBlock();
  WriteSignalBlock(const WriteSignalBlock&) = delete;
  WriteSignalBlock& operator=(const WriteSignalBlock&) = delete;

  // True once a write of this thread in the scope has raised the signal: for writers inside a library that
  // does not check its own writes, the one sign that one failed.
  bool raised();

 private:
  void takeBack();

  int signal_;
  sigset_t previousMask_;
  bool wasPending_ = false;  // for this thread, when the scope began
  bool raised_ = false;
};

// SIGPIPE blocked so, for writes that cannot say MSG_NOSIGNAL: pipes, stderr, a TLS library writing its own
// socket.
class SigpipeBlock : public WriteSignalBlock {
 public:
  SigpipeBlock() : WriteSignalBlock(SIGPIPE) {}
};

// For a program's own main: a write to a reader that went away fails with EPIPE, and a write past the
// file-size limit (RLIMIT_FSIZE) with EFBIG, instead of ending the program by SIGPIPE or SIGXFSZ; every
// write is checked, so the run reports either as a failed write and rolls back. A handler that does nothing
// rather than SIG_IGN, so that programs it starts get the default actions back at exec. Libraries never
// call this.
void quietWriteSignalsInProgram();

}  // namespace platform::system
