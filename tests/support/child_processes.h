#pragma once

#include <functional>

namespace testsupport {

// Runs body(i), i = 0 .. count-1, in `count` forked children at once and waits for them all. True when every
// child ended normally with its body's result 0 (an exception in a body counts as a failure).
bool runInChildren(int count, const std::function<int(int)>& body);

}  // namespace testsupport
