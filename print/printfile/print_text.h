#pragma once

// Small text helpers shared by the print-file readers, the record set and the reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvik {

// Removes leading and trailing space characters only (tabs stay).
inline std::string_view trimBlanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}
std::string trimmed(std::string_view s);

// A number from the print file, read by the one reader of the print file's numbers
// (platform::report::readNumber): the locale's written form, else the program's own ("1234.5", "1,234.5",
// "1e3"), blanks around it allowed.
std::optional<double> parseNumber(std::string_view s);
// Round to the nearest whole number, a half going to the even neighbour.
double roundHalfEven(double v);
// A number text as a 16-bit integer: TypeMismatchError when it is not a number, OverflowError outside
// -32,768..32,767.
std::int16_t toInt16(std::string_view s);
// As toInt16, but 0 for any failure.
std::int16_t toInt16OrZero(std::string_view s);

// The longest KEY=VALUE text the print-file readers accept, in characters.
inline constexpr std::size_t kMaxPairChars = 32767;
// Throws OverflowError when the UTF-8 text `s` holds more than kMaxPairChars characters.
void checkPairLength(std::string_view s);

std::int32_t CountOccurrences(std::string_view text, std::string_view find);
std::string GetDelimitedWord(std::string_view text, std::string_view delimiter, std::int16_t n);
std::string ExpandEscapes(std::string_view text);
std::string ExpandCR(std::string_view text);
std::string MonthText(std::string_view text);
// Total physical memory in KiB, grouped by thousands and followed by "K" (64-bit throughout).
std::string TotalMemoryText();
std::string formatKilobytes(std::uint64_t totalBytes);

}  // namespace talvik
