#include "tests/support/child_processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace testsupport {

bool runInChildren(int count, const std::function<int(int)>& body) {
  std::vector<pid_t> children;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      ok = false;
      break;
    }
    if (pid == 0) {
      int result = 1;
      try {
        result = body(i);
      } catch (...) {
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

}  // namespace testsupport
