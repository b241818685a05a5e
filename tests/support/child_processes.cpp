/*
 * Forks children to run test bodies apart from the test process, and reports how each ended:
 * through exit statuses, through a pipe carrying returned text, or through a pipe whose reader is
 * gone. Every child leaves with _exit, so it runs none of the destructors or exit handlers it
 * copied from the parent. SkippedRows gathers the table rows whose child answered with the skip
 * marker. enterPrivateMountNamespace is meant to be called in such a child before it mounts
 * anything.
 */
#include "tests/support/child_processes.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <vector>

namespace testsupport {

bool runInChildren(int count, const std::function<int(int)>& body) {
  std::vector<pid_t> children;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    // When a fork fails, no more children are made, but the children already running are still
    // waited for below.
    if (pid < 0) {
      ok = false;
      break;
    }
    if (pid == 0) {
      int result = 1;
      try {
        result = body(i);
      } catch (...) {
        // 99 marks a body that threw, set apart from the results the body itself returns.
        result = 99;
      }
      ::_exit(result);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

std::string textOfChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe for the child";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "no child";
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("exception in the child: ") + e.what();
    } catch (...) {
      result = "exception in the child";
    }
    size_t sent = 0;
    while (sent < result.size()) {
      const ssize_t n = ::write(fds[1], result.data() + sent, result.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      // A failed write ends the child with status 1, which the parent reports as text the child
      // could not send.
      if (n <= 0) ::_exit(1);
      sent += size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  // All output is read to end of file before waiting, so a child whose text fills the pipe is not
  // left blocked while the parent waits for it.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buffer, size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status))
    return result + " (the child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  if (WEXITSTATUS(status) != 0) return result + " (the child could not send all it had to say)";
  return result;
}

ChildEnding endingWithGoneReader(const std::function<int()>& body, bool stdoutToo) {
  ChildEnding ending;
  int fds[2];
  if (::pipe(fds) != 0) return ending;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], STDERR_FILENO);
    if (stdoutToo) ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    int result = 99;
    try {
      result = body();
    } catch (...) {
    }
    ::_exit(result);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return ending;
  if (WIFEXITED(status)) ending.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
  return ending;
}

bool stillRunning(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped later. With WNOHANG, an si_pid of 0 means it has not
  // ended yet, and a child already reaped makes waitid fail.
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool SkippedRows::skippedBy(const std::string& row, const std::string& answer) {
  const std::string marker = skipAnswer("");
  // A prefix test: the answer "SKIP: no root" lists the row as "row: no root".
  if (answer.rfind(marker, 0) != 0) return false;
  add(row, answer.substr(marker.size()));
  return true;
}

std::string SkippedRows::list() const {
  std::string all;
  for (const std::string& row : rows_) all += row + "\n";
  return all;
}

std::string enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
  // The mounts are made private recursively, so what is mounted here does not propagate to the
  // namespace this one was split from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts cannot be made private: ") + std::strerror(errno);
  return {};
}

}  // namespace testsupport
