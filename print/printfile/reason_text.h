#pragma once

// Reasons the print module writes to stderr quote outside text (paths and keys from the print file, library
// messages): control characters are shown escaped, so a NUL cannot cut the line short and an escape sequence
// never reaches the terminal.

#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace talvik {

// C0 controls, DEL and the C1 controls (UTF-8 C2 80..C2 9F) as \xNN (C1: \u00NN); backslash as \\.
inline std::string printableReason(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      platform::text::appendHex(out, text.substr(i, 1), platform::text::HexLetters::Upper);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += "\\u00";
      platform::text::appendHex(out, text.substr(++i, 1), platform::text::HexLetters::Upper);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace talvik
