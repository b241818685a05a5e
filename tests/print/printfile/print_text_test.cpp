/*
 * Checks the print-file text helpers against fixed inputs: picking words by delimiter, counting
 * overlapping matches, expanding escape tags, converting to int16 with rounding and typed errors,
 * naming months and formatting byte counts as kilobytes. The tests share no state.
 */
#include "print/printfile/print_text.h"

#include <gtest/gtest.h>

#include "print/printfile/errors.h"

namespace talvik {
namespace {

// Words are counted from 1. Word 0, an empty word between two delimiters and any word past the
// last one all give "". For example, word 1 of "&a&b" is the empty text before the first "&".
TEST(TextHelpers, GetDelimitedWord) {
  struct Case {
    const char* text;
    int n;
    const char* want;
  } cases[] = {
      {"12.50&0.00&&9", 1, "12.50"},
      {"12.50&0.00&&9", 2, "0.00"},
      {"12.50&0.00&&9", 3, ""},
      {"12.50&0.00&&9", 4, "9"},
      {"12.50&0.00&&9", 5, ""},
      {"x&y", 0, ""},
      {"&a&b", 1, ""},
      {"&a&b", 2, "a"},
      {"abc", 1, "abc"},
      {"abc", 2, ""},
      {"", 1, ""},
      {"a&", 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetDelimitedWord(c.text, "&", static_cast<std::int16_t>(c.n)), c.want) << c.text << " #" << c.n;
  }
}

TEST(TextHelpers, CountOccurrencesOverlaps) {
  // Matches may overlap, so "aaa" holds "aa" at offsets 0 and 1 and the count is 2. An empty
  // needle counts 0.
  EXPECT_EQ(CountOccurrences("aaa", "aa"), 2);
  EXPECT_EQ(CountOccurrences("", "&"), 0);
  EXPECT_EQ(CountOccurrences("a&b&c", "&"), 2);
  EXPECT_EQ(CountOccurrences("abc", ""), 0);
}

// ExpandEscapes turns <PIPE> into "|" and each of <CR>, <CRLF> and <LF> into CR LF. ExpandCR turns
// only <CR> into a lone CR. Tags in lower case stay as written.
TEST(TextHelpers, EscapesExpandInOrderAndExactCase) {
  EXPECT_EQ(ExpandEscapes("a<PIPE>b<CR>c"), "a|b\r\nc");
  EXPECT_EQ(ExpandEscapes("1<CRLF>2<LF>3"), "1\r\n2\r\n3");
  EXPECT_EQ(ExpandEscapes("a<cr>b"), "a<cr>b");
  EXPECT_EQ(ExpandCR("a<CR>b"), "a\rb");
  EXPECT_EQ(ExpandCR("a<LF>b"), "a<LF>b");
}

TEST(TextHelpers, NumbersRoundHalfToEvenAndLimits) {
  // Halves round to even, so 1.5 and 2.5 both give 2. Blanks around the number are allowed. Text
  // or empty input throws TypeMismatchError, and 32768, one past the int16 maximum, throws
  // OverflowError. toInt16OrZero turns both failures into 0.
  EXPECT_EQ(toInt16("1.5"), 2);
  EXPECT_EQ(toInt16("2.5"), 2);
  EXPECT_EQ(toInt16(" 03 "), 3);
  EXPECT_EQ(toInt16("-1"), -1);
  EXPECT_THROW(toInt16("abc"), TypeMismatchError);
  EXPECT_THROW(toInt16(""), TypeMismatchError);
  EXPECT_THROW(toInt16("32768"), OverflowError);
  EXPECT_EQ(toInt16OrZero("40000"), 0);
  EXPECT_EQ(toInt16OrZero("x"), 0);
}

TEST(TextHelpers, MonthText) {
  EXPECT_EQ(MonthText("08"), "August");  // tests run in the C locale
  // Numbers outside 1 to 12 and text that is no number give "".
  EXPECT_EQ(MonthText("13"), "");
  EXPECT_EQ(MonthText("x"), "");
  EXPECT_EQ(MonthText("0"), "");
}

TEST(TextHelpers, MemoryTextUsesSixtyFourBitSizes) {
  // 64 MiB is 65,536 kilobytes, written with thousands separators. Below 1024 bytes the number
  // part is empty and only "K" is left.
  EXPECT_EQ(formatKilobytes(64ull * 1024 * 1024), "65,536K");
  // 16 GiB: past any 32-bit byte count.
  EXPECT_EQ(formatKilobytes(16ull * 1024 * 1024 * 1024), "16,777,216K");
  EXPECT_EQ(formatKilobytes(1023), "K");
  // The machine's own memory total varies, so only its shape is checked.
  std::string own = TotalMemoryText();
  EXPECT_EQ(own.back(), 'K');
  EXPECT_GT(own.size(), 3u);
}

}  // namespace
}  // namespace talvik
