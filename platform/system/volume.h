#pragma once

#include <cstdint>
#include <string>

namespace platform::system {

// Bytes free to the calling user on the volume that holds `path` (the nearest existing folder on the way up);
// 0 when the volume cannot be queried.
uint64_t freeBytesForUser(const std::string& path);

}  // namespace platform::system
