#pragma once

#include <string>
#include <string_view>

#include "platform/text/text.h"

// The installer's names for the toolkit's UTF-8/UTF-16 conversions, used where a format is UTF-16 on disk
// (the log file, registry string values) and where an interface is UTF-16 by contract. Malformed input
// becomes U+FFFD.
inline std::string Utf8ToUtf16LeBytes(const std::string& utf8) {
  return platform::text::utf8ToUtf16le(utf8);
}
inline std::u16string Utf8ToUtf16(const std::string& utf8) {
  return platform::text::utf8ToUtf16(utf8);
}
inline std::string Utf16ToUtf8(const std::u16string& utf16) {
  return platform::text::utf16ToUtf8(utf16);
}
inline std::string Utf16LeBytesToUtf8(const std::string& bytes) {
  return platform::text::utf16leToUtf8(bytes);
}

// One code point of UTF-8 at s[i], advancing i past it; a byte that starts no valid sequence stands for
// U+FFFD and is passed over alone.
inline char32_t DecodeUtf8At(std::string_view s, size_t& i) {
  return platform::text::decodeUtf8(s, i);
}
inline void AppendUtf8(std::string& out, char32_t cp) {
  platform::text::appendUtf8(out, cp);
}
