#pragma once

// Free space on the volume that holds a path.

#include <cstdint>
#include <functional>
#include <string>

namespace platform::system {

// Bytes free to the calling user on the volume that holds `path` (the nearest existing folder on the way up);
// 0 when the volume cannot be queried.
uint64_t freeBytesForUser(const std::string& path);
// The path whose volume freeBytesForUser measures for `path`: the path itself or its nearest existing folder
// on the way up; empty when no volume can be queried.
std::string volumePathOf(const std::string& path);
// A volume's free space moves with everything else on the machine; tests put a measure of their own in
// place (nullptr restores the real one).
void setFreeBytesForTesting(std::function<uint64_t(const std::string&)> measure);

}  // namespace platform::system
