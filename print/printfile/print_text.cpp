// Texts and numbers of the print file: trimming, numbers read, counts.
#include "print/printfile/print_text.h"

#include <langinfo.h>
#include <locale.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale>

#include "platform/report/formats.h"
#include "platform/text/text.h"
#include "print/printfile/errors.h"

namespace talvik {

std::string trimmed(std::string_view s) {
  return std::string(trimBlanks(s));
}

// Measured in characters: a longer key/value text raises an overflow error to the reader's caller.
void checkPairLength(std::string_view s) {
  // Each character takes at least one byte, so a text no longer in bytes than the limit is within
  // it; only longer texts have their characters counted.
  if (s.size() <= kMaxPairChars) return;
  if (platform::text::countCodePoints(s) > kMaxPairChars)
    throw OverflowError("Overflow: a key/value text longer than 32,767 characters");
}

std::optional<double> parseNumber(std::string_view s) {
  return platform::report::readNumber(s);
}

// With the default to-nearest mode, 2.5 gives 2 and 3.5 gives 4.
double roundHalfEven(double v) {
  return std::nearbyint(v);
}  // default rounding mode is to-nearest-even

std::int16_t toInt16(std::string_view s) {
  auto n = parseNumber(s);
  if (!n) throw TypeMismatchError("Type mismatch");
  double r = roundHalfEven(*n);
  // The test is negated so that a NaN also fails both comparisons and raises the overflow error.
  if (!(r >= -32768.0 && r <= 32767.0)) throw OverflowError("Overflow");
  return static_cast<std::int16_t>(r);
}

// A failure caught as std::exception gives 0 instead of reaching the caller.
std::int16_t toInt16OrZero(std::string_view s) {
  try {
    return toInt16(s);
  } catch (const std::exception&) {
    return 0;
  }
}

// "aaa" searched for "aa" counts 2. An empty search text counts 0.
std::int32_t CountOccurrences(std::string_view text, std::string_view find) {
  if (find.empty()) return 0;
  std::int32_t count = 0;
  std::size_t pos = text.find(find);
  while (pos != std::string_view::npos) {
    ++count;
    pos = text.find(find, pos + 1);  // overlapping matches count
  }
  return count;
}

// Fields are numbered from 1. For "A|B|C" with "|" and n = 2, the start moves past the first "|"
// to 2, the end is the next "|" at 3, and the result is "B". An n of 0, or an n past the field
// count, gives an empty text.
std::string GetDelimitedWord(std::string_view text, std::string_view delimiter, std::int16_t n) {
  std::int32_t fields = CountOccurrences(text, delimiter) + 1;
  if (n > fields || n < 1 || delimiter.empty()) return {};
  if (n == 1 && text.substr(0, delimiter.size()) == delimiter) return {};
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) start = text.find(delimiter, start) + delimiter.size();
  std::size_t end = text.find(delimiter, start);
  if (end == std::string_view::npos) end = text.size();
  if (end < start) return {};
  return std::string(text.substr(start, end - start));
}

namespace {

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// "<CRLF>", "<CR>" and "<LF>" all become CR LF, so "A<PIPE>B<LF>" gives "A|B\r\n".
std::string ExpandEscapes(std::string_view text) {
  std::string s = replaceAll(text, "<CRLF>", "\r\n");
  s = replaceAll(s, "<CR>", "\r\n");
  s = replaceAll(s, "<LF>", "\r\n");
  return replaceAll(s, "<PIPE>", "|");
}

// Unlike ExpandEscapes, only "<CR>" is expanded, and it becomes a lone CR.
std::string ExpandCR(std::string_view text) {
  return replaceAll(text, "<CR>", "\r");
}

std::string MonthText(std::string_view text) {
  auto n = parseNumber(text);
  if (!n) return {};
  double m = roundHalfEven(*n);
  if (m < 1 || m > 12) return {};
  locale_t loc = newlocale(LC_TIME_MASK, "", nullptr);
  if (!loc) loc = newlocale(LC_TIME_MASK, "C", nullptr);
  if (!loc) return {};
  // The month name is copied into a std::string before the locale it points into is freed.
  std::string name = nl_langinfo_l(static_cast<nl_item>(MON_1 + static_cast<int>(m) - 1), loc);
  freelocale(loc);
  return name;
}

// Bytes are floored to whole kilobytes. The separator is the user locale's when that locale groups
// digits, otherwise a comma, so 1,048,576,000 bytes gives "1,024,000K" and zero gives "K".
std::string formatKilobytes(std::uint64_t totalBytes) {
  std::uint64_t kb = totalBytes / 1024;
  std::string sep = ",";
  try {
    std::locale user("");
    const auto& np = std::use_facet<std::numpunct<char>>(user);
    if (!np.grouping().empty()) sep = std::string(1, np.thousands_sep());
  } catch (const std::exception&) {
  }
  std::string digits = kb == 0 ? std::string() : std::to_string(kb);  // "###" shows nothing for zero
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return out + "K";
}

std::string TotalMemoryText() {
  struct sysinfo si {};
  // If sysinfo fails, the text is that of zero: "K".
  if (sysinfo(&si) != 0) return formatKilobytes(0);
  return formatKilobytes(static_cast<std::uint64_t>(si.totalram) * si.mem_unit);
}

}  // namespace talvik
