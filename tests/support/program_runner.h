#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProgramOptions {
  std::string workingDirectory;                                  // empty: the caller's
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child on top of ours
  bool asNobody = false;                                         // drop to the user nobody before exec
};

struct ProgramRun {
  int exitStatus = -1;  // -1 when the program did not end normally (then `signal` tells why) or never ran
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs a program (argv[0] is its path; no shell) and collects what it writes.
ProgramRun runProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// True when children can be run as nobody (this process is root and the user exists).
bool canRunAsNobody();
// The user id and group id of nobody; false when there is no such user.
bool nobodyIds(unsigned* uid, unsigned* gid);

}  // namespace testsupport
