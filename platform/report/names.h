/*
 * Case-insensitive name helpers that fold only ASCII A to Z. Every other byte, including each byte
 * of a UTF-8 sequence, is copied and compared unchanged.
 */
#pragma once

#include <string>
#include <string_view>

namespace report {

// ASCII lower-casing for names that match without regard to case.
inline std::string lowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Equal only when the lengths match and each byte pair matches after folding A to Z; no string is
// built.
inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace report
