/*
 * Counts the entries of /proc/self/fd; compare two counts instead of expecting a fixed number.
 */
#include "tests/support/process_resources.h"

#include <filesystem>

namespace testsupport {

std::size_t openDescriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace testsupport
