#pragma once

#include <cstddef>

namespace testsupport {

// Descriptors this process holds open now: a check that a routine's every way out closes what it opened.
std::size_t openDescriptorCount();

}  // namespace testsupport
