#pragma once

#include <string>
#include <vector>

#include "lib/misc/hooks.h"

namespace testsupport {
// Lines recorded by Log ("LOG: ...") and Warning ("WARNING: ...") since the last call, oldest first.
std::vector<std::string> takeHookLines();
}  // namespace testsupport
