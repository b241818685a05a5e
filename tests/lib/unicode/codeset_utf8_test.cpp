/*
 * Tests the UTF-8 primitives. CodeSet_DecodeUtf8 decodes one sequence and returns its length or 0.
 * CodeSet_Utf8Boundary picks a cut that does not split a sequence. CodeSet_IsValidUTF8 accepts
 * scalar values only. CodeSet_Utf8ToUtf16le and CodeSet_Utf16leToUtf8 convert to and from
 * little-endian UTF-16. Both conversions run through the convert template, which demands a null
 * result on failure and two zero bytes after the output on success. Random strings built from
 * bytes near the UTF-8 limits are checked against glibc's iconv for verdict and output, and valid
 * ones must convert back to the same bytes.
 */
#include "lib/unicode/codeset_utf8.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <random>
#include <string>

#include "lib/misc/mem.h"

namespace {

// A length of 0 means the bytes are rejected, and codePoint is then not checked.
struct DecodeCase {
  std::string bytes;
  int length;
  uint32_t codePoint;
};

TEST(CodeSetDecodeUtf8, AcceptsAndRejectsByTheRules) {
  // The decoder checks form only. Overlongs, leads above F4, lone continuations, truncation and
  // bad continuation bytes return 0. A surrogate value or a value past U+10FFFF is still decoded
  // with its full length, so range checks fall to callers such as CodeSet_IsValidUTF8.
  const DecodeCase cases[] = {
      {"A", 1, 0x41},
      {std::string("\0", 1), 1, 0},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\xA0\x80", 3, 0xD800},  // surrogate value: decoded, left to callers
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF4\x90\x80\x80", 4, 0x110000},  // above U+10FFFF: decoded, left to callers
      {"\xC0\x80", 0, 0},                 // overlong NUL
      {"\xC1\xBF", 0, 0},                 // overlong
      {"\xE0\x80\x80", 0, 0},             // overlong
      {"\xE0\x9F\xBF", 0, 0},             // overlong
      {"\xF0\x8F\xBF\xBF", 0, 0},         // overlong
      {"\xF5\x80\x80\x80", 0, 0},         // lead beyond F4
      {"\xFF", 0, 0},
      {"\x80", 0, 0},          // lone continuation
      {"\xC3", 0, 0},          // truncated
      {"\xE2\x82", 0, 0},      // truncated
      {"\xF0\x9F\x98", 0, 0},  // truncated
      {"\xC3\x28", 0, 0},      // bad continuation
      {"\xE2\x28\xA1", 0, 0},
      {"\xF0\x9F\x98\xC0", 0, 0},
  };
  for (const auto& c : cases) {
    // The preset is compared only when n is positive, so nothing is required of cp on rejection.
    uint32_t cp = 0xDEADBEEF;
    int n = CodeSet_DecodeUtf8(c.bytes.data(), c.bytes.data() + c.bytes.size(), &cp);
    EXPECT_EQ(n, c.length) << testing::PrintToString(c.bytes);
    if (n > 0) {
      EXPECT_EQ(cp, c.codePoint) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(CodeSetDecodeUtf8, RespectsEndAndNullOutput) {
  const char* s = "\xC3\xA9";
  // The end pointer bounds the read: one byte of a two-byte sequence, or no bytes at all, gives 0.
  // A null output pointer is allowed when only the length is wanted.
  EXPECT_EQ(CodeSet_DecodeUtf8(s, s + 1, nullptr), 0);
  EXPECT_EQ(CodeSet_DecodeUtf8(s, s, nullptr), 0);
  EXPECT_EQ(CodeSet_DecodeUtf8(s, s + 2, nullptr), 2);
}

TEST(CodeSetUtf8Boundary, CutsOnlyInsideSequences) {
  struct Case {
    std::string bytes;
    size_t n;
    size_t expected;
  };
  const std::string e = "ab\xC3\xA9";
  const std::string euro = "x\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The result is the largest cut at or below n that splits no sequence. For "ab\xC3\xA9" with n
  // 3, the cut would leave the lead C3 alone, so it returns 2. Any n from 1 to 3 for the four-byte
  // emoji returns 0. A stray "\x80" with no lead is kept, giving 1.
  const Case cases[] = {
      {e, 0, 0},    {e, 1, 1},     {e, 2, 2},     {e, 3, 2},     {e, 4, 4},     {euro, 2, 1},  {euro, 3, 1},
      {euro, 4, 4}, {emoji, 1, 0}, {emoji, 2, 0}, {emoji, 3, 0}, {emoji, 4, 4}, {"abc", 3, 3}, {"\x80", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeSet_Utf8Boundary(c.n, c.bytes.data()), c.expected)
        << testing::PrintToString(c.bytes) << " n=" << c.n;
  }
}

TEST(CodeSetUtf8Boundary, LongRunOfContinuationBytesIsSafe) {
  // Garbage must not make the lead-byte test shift by a negative amount or scan far back.
  std::string junk = "\xC3" + std::string(40, '\x80');
  // C3 followed by 40 continuation bytes is more than any sequence holds, so only staying within
  // the string is required.
  size_t cut = CodeSet_Utf8Boundary(junk.size(), junk.data());
  EXPECT_LE(cut, junk.size());
}

TEST(CodeSetIsValidUTF8, ScalarValuesOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The BOM is valid like any character. D7FF and E000 lie just outside the surrogate range and
  // pass. The NUL inside passes because the length is explicit.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xEF\xBB\xBF", true},
      {"\xED\x9F\xBF", true},   // U+D7FF
      {"\xEE\x80\x80", true},   // U+E000
      {"\xED\xA0\x80", false},  // high surrogate
      {"\xED\xBF\xBF", false},  // low surrogate
      {"\xF4\x90\x80\x80", false},
      {"\xC0\xAF", false},
      {"ok\xC3", false},
      {"\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeSet_IsValidUTF8(c.bytes.data(), c.bytes.size()), c.valid)
        << testing::PrintToString(c.bytes);
  }
}

// Writes each unit low byte first, so 0x20AC becomes AC then 20.
std::string utf16le(std::initializer_list<uint16_t> units) {
  std::string s;
  for (uint16_t u : units) {
    s.push_back(static_cast<char>(u & 0xFF));
    s.push_back(static_cast<char>(u >> 8));
  }
  return s;
}

// Runs a conversion and returns its output, checking the two uncounted zero bytes.
template <typename Fn>
bool convert(Fn fn, const std::string& in, std::string* out) {
  // Starts the pointer non-null so a failing conversion has to store null itself.
  char* result = reinterpret_cast<char*>(1);
  size_t length = 12345;
  if (!fn(in.data(), in.size(), &result, &length)) {
    EXPECT_EQ(result, nullptr);
    return false;
  }
  // Two zero bytes follow the output, not counted in length.
  EXPECT_EQ(result[length], 0);
  EXPECT_EQ(result[length + 1], 0);
  out->assign(result, length);
  Mem_Free(result);
  return true;
}

TEST(CodeSetUtf16, RoundTripsScalarValues) {
  const std::string utf8 =
      std::string("A\0", 2) + "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  // D83D DE00 and DBFF DFFF are the surrogate pairs for the two four-byte sequences. The latter,
  // the highest pair, matches F4 8F BF BF, decoded above as 0x10FFFF.
  const std::string wide = utf16le({0x41, 0, 0xE9, 0x20AC, 0xFFFF, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF});
  std::string out;
  ASSERT_TRUE(convert(CodeSet_Utf8ToUtf16le, utf8, &out));
  EXPECT_EQ(out, wide);
  ASSERT_TRUE(convert(CodeSet_Utf16leToUtf8, wide, &out));
  EXPECT_EQ(out, utf8);
}

TEST(CodeSetUtf16, EmptyInputGivesTerminatedEmptyResult) {
  std::string out = "x";
  ASSERT_TRUE(convert(CodeSet_Utf8ToUtf16le, "", &out));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(convert(CodeSet_Utf16leToUtf8, "", &out));
  EXPECT_EQ(out, "");
  char* result = nullptr;
  // A null source with length 0 succeeds and a null length output is accepted; the result must
  // still be freed.
  ASSERT_TRUE(CodeSet_Utf8ToUtf16le(nullptr, 0, &result, nullptr));
  Mem_Free(result);
}

TEST(CodeSetUtf16, RejectsBrokenInput) {
  std::string out;
  const std::string badUtf8[] = {"\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\x80", "abc\xE2\x82", "\xFF"};
  for (const auto& s : badUtf8)
    EXPECT_FALSE(convert(CodeSet_Utf8ToUtf16le, s, &out)) << testing::PrintToString(s);

  const std::string badWide[] = {
      std::string("A", 1),                // odd byte count
      utf16le({0x41, 0xD83D}),            // high surrogate at the end
      utf16le({0xD83D, 0x41}),            // high surrogate without low
      utf16le({0xDE00, 0x41}),            // lone low surrogate
      utf16le({0xD83D, 0xD83D, 0xDE00}),  // two highs
  };
  for (const auto& s : badWide)
    EXPECT_FALSE(convert(CodeSet_Utf16leToUtf8, s, &out)) << testing::PrintToString(s);
}

// glibc's iconv as an independent reference; it also refuses overlongs, surrogates and values past U+10FFFF.
bool iconvConvert(const char* to, const char* from, const std::string& in, std::string* out) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string buffer(in.size() * 4 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = buffer.data();
  size_t ol = buffer.size();
  bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
            iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
  iconv_close(cd);
  out->assign(buffer.data(), op - buffer.data());
  return ok;
}

TEST(CodeSetUtf16, AgreesWithIconvOnRandomInput) {
  // Bytes chosen around every boundary of the UTF-8 rules, so most strings are nearly valid.
  const unsigned char alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                    0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  // A fixed seed makes every run draw the same strings, so a failing input can be reproduced.
  std::mt19937 rng(20261214);
  int valid = 0;
  for (int i = 0; i < 20000; i++) {
    std::string in;
    for (size_t n = rng() % 10; n > 0; n--)
      in.push_back(static_cast<char>(alphabet[rng() % sizeof alphabet]));
    std::string expected, actual;
    bool ok = iconvConvert("UTF-16LE", "UTF-8", in, &expected);
    // The validity verdict must match iconv before the conversion is compared. A valid string must
    // then convert back to the exact input bytes.
    ASSERT_EQ(CodeSet_IsValidUTF8(in.data(), in.size()), ok) << testing::PrintToString(in);
    ASSERT_EQ(convert(CodeSet_Utf8ToUtf16le, in, &actual), ok) << testing::PrintToString(in);
    if (!ok) continue;
    valid++;
    ASSERT_EQ(actual, expected) << testing::PrintToString(in);
    std::string back;
    ASSERT_TRUE(convert(CodeSet_Utf16leToUtf8, actual, &back));
    ASSERT_EQ(back, in);
  }
  // With strings up to nine bytes from this alphabet, more than 1000 of 20000 must be valid, so
  // the output comparison is exercised enough.
  EXPECT_GT(valid, 1000);

  // Units on both sides of each limit: 7F and 80, 7FF and 800, the ends of both surrogate ranges,
  // and the top of the BMP. At most five units per string. Only the verdict and output against
  // iconv are checked.
  const uint16_t units[] = {0x0000, 0x0041, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF,
                            0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  for (int i = 0; i < 20000; i++) {
    std::string in;
    for (size_t n = rng() % 6; n > 0; n--) {
      uint16_t u = units[rng() % (sizeof units / sizeof units[0])];
      in.push_back(static_cast<char>(u & 0xFF));
      in.push_back(static_cast<char>(u >> 8));
    }
    std::string expected, actual;
    bool ok = iconvConvert("UTF-8", "UTF-16LE", in, &expected);
    ASSERT_EQ(convert(CodeSet_Utf16leToUtf8, in, &actual), ok) << testing::PrintToString(in);
    if (ok) {
      ASSERT_EQ(actual, expected) << testing::PrintToString(in);
    }
  }
}

}  // namespace
