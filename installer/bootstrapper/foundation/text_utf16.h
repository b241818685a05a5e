#pragma once

#include <string>

// UTF-8 to UTF-16 little-endian bytes and back, for the formats that are UTF-16 on disk (the log file,
// registry string values). Malformed input becomes U+FFFD.
std::string Utf8ToUtf16LeBytes(const std::string& utf8);
std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const std::u16string& utf16);
std::string Utf16LeBytesToUtf8(const std::string& bytes);
