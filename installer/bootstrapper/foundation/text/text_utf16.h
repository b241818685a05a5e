#pragma once

#include <string>
#include <string_view>

// UTF-8 to UTF-16 little-endian bytes and back, for the formats that are UTF-16 on disk (the log file,
// registry string values). Malformed input becomes U+FFFD.
std::string Utf8ToUtf16LeBytes(const std::string& utf8);
std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const std::u16string& utf16);
std::string Utf16LeBytesToUtf8(const std::string& bytes);

// One code point of UTF-8 at s[i], advancing i past it; a byte that starts no valid sequence stands for
// U+FFFD and is passed over alone.
char32_t DecodeUtf8At(std::string_view s, size_t& i);
void AppendUtf8(std::string& out, char32_t cp);
