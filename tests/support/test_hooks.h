#pragma once

#include <string>
#include <vector>

#include "lib/misc/hooks.h"

namespace testsupport {
// Lines recorded by Log ("LOG: ...") and Warning ("WARNING: ...") since the last call, oldest first.
std::vector<std::string> takeHookLines();
// While on, each recorded line is also written to stderr at once (death tests match what a child logged).
void echoHookLines(bool on);
}  // namespace testsupport
