#pragma once

// ASCII letter case for the utility sources, which include only lib/ (the rest of the tree has
// platform/text): A to Z become a to z, every other value stays as it is, a byte of a UTF-8 sequence
// included. For char and unsigned char alike, so a byte keeps the type (and the sign) its caller reads it in.
template <typename Char>
constexpr Char Ascii_Lower(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}
