#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Runs body(i), i = 0 .. count-1, in `count` forked children at once and waits for them all. True when every
// child ended normally with its body's result 0 (an exception in a body counts as a failure).
bool runInChildren(int count, const std::function<int(int)>& body);

// Runs body in one forked child (where it may mount, drop to another user and the like, leaving this
// process as it was) and gives back the text body returned; an exception or a child that did not end
// normally adds its own words.
std::string textOfChild(const std::function<std::string()>& body);

// How a child ended: its exit status, or the signal that ended it (0 when it exited).
struct ChildEnding {
  int exitStatus = -1;
  int signal = 0;
};

// Runs body in one forked child whose stderr (and stdout too, with `stdoutToo`) is a pipe nobody reads any
// more, with SIGPIPE at its default action: a write there that is not kept quiet ends the child by SIGPIPE.
// body ends the child itself or returns its exit status.
ChildEnding endingWithGoneReader(const std::function<int()>& body, bool stdoutToo = false);

// True while the child `pid` has not ended; it is looked at without being reaped (a child already reaped
// has ended).
bool stillRunning(pid_t pid);

// In such a child: a mount namespace of its own, so that what it mounts goes with it and nobody else sees
// it. Empty, or why it cannot have one (it needs the right to mount).
std::string enterPrivateMountNamespace();

// The rows of a table test that could not run here, each with its reason. A row's child that cannot do its
// part answers "SKIP: " and why (skipAnswer).
class SkippedRows {
 public:
  static std::string skipAnswer(const std::string& why) { return "SKIP: " + why; }
  void add(const std::string& row, const std::string& why) { rows_.push_back(row + ": " + why); }
  // True, with the row listed, when a child's answer was a skip.
  bool skippedBy(const std::string& row, const std::string& answer);
  bool empty() const { return rows_.empty(); }
  // One line per row, for the test's skip message.
  std::string list() const;

 private:
  std::vector<std::string> rows_;
};

}  // namespace testsupport
