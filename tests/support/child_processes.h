#pragma once

#include <functional>
#include <string>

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

// In such a child: a mount namespace of its own, so that what it mounts goes with it and nobody else sees
// it. Empty, or why it cannot have one (it needs the right to mount).
std::string enterPrivateMountNamespace();

}  // namespace testsupport
