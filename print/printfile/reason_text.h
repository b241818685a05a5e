#pragma once

// Reasons the print module writes to stderr quote outside text (paths and keys from the print file, library
// messages): control characters are shown escaped, so a NUL cannot cut the line short, an escape sequence
// never reaches the terminal and a right-to-left override cannot turn the rest of the line round.

#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace talvik {

// As platform::text::escapeControls writes quoted outside text: every control, the bidirectional ones and the
// line separators included, escaped, and a backslash as \\.
inline std::string printableReason(std::string_view text) {
  return platform::text::escapeControls(text, platform::text::EscapeStyle::Quoted);
}

}  // namespace talvik
