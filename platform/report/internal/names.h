#pragma once

// Report, section, control and format names compared without case.

#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace platform::report::internal {

// Report, section, control and format names match without regard to (ASCII) case.
inline std::string lowerName(std::string_view s) {
  return platform::text::asciiLower(s);
}
inline bool sameName(std::string_view a, std::string_view b) {
  return platform::text::equalsIgnoreCase(a, b);
}

}  // namespace platform::report::internal
