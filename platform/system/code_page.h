#pragma once

// Conversion between legacy code pages (print-file text, pages for the browser) and the UTF-8 used inside
// the programs (glibc iconv).

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::system {

inline constexpr const char* kDefaultCodePage = "WINDOWS-1252";
inline constexpr const char* kJapaneseCodePage = "CP932";

// True when iconv knows `codePage` (as a source and a target).
bool isKnownCodePage(const std::string& codePage);

// True when every byte is below 0x80.
bool isAsciiText(std::string_view bytes);
// Bytes in `codePage` to UTF-8; a byte sequence the code page does not define becomes U+FFFD.
// Throws std::runtime_error when iconv does not know the code page.
std::string toUtf8(std::string_view bytes, const std::string& codePage);
// UTF-8 to `codePage`; a character the code page cannot hold becomes "?".
std::string fromUtf8(std::string_view utf8, const std::string& codePage);
// UTF-8 text as exactly `width` bytes of `codePage`: cut at a character boundary, padded with blanks.
std::string toFixedWidth(std::string_view utf8, const std::string& codePage, std::size_t width);

}  // namespace platform::system
