/*
 * Tests the base helpers that move text between UTF-8 and other encodings: copying into a fixed
 * buffer in a target encoding, measuring terminated strings by unit width, checking ASCII and
 * validity, allocating conversions to and from UTF-8, and escaping bytes. It also fixes the exact
 * panic and log text written when input declared valid fails to convert. Buffers the helpers
 * allocate are released with Mem_Free, and death tests use the threadsafe style, so each child
 * starts in a fresh process.
 */
#include "lib/unicode/unicode_base.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>

#include "lib/misc/mem.h"
#include "lib/unicode/escape_bytes.h"
#include "tests/support/test_hooks.h"

namespace {

using namespace std::string_literals;

// The target encoding, the UTF-8 source, the buffer size, whether the whole text must fit (the
// return value), and the exact bytes written, including a terminator as wide as the target's unit.
struct CopyCase {
  int32_t encoding;
  const char* text;
  size_t size;
  bool whole;
  std::string written;  // the bytes copied and their terminator
};

TEST(UnicodeCopyToBuffer, CutsWholeCharactersAndTerminates) {
  // A character that does not fit is dropped whole: "a" plus a two-byte sequence needs 4 bytes
  // with the terminator, so size 3 keeps only "a" and NUL; in UTF-16LE "ab" needs 6 bytes, so size
  // 5 keeps "a" and a 2-byte terminator and leaves the fifth byte unused.
  const CopyCase cases[] = {
      {ENCODING_UTF8, "a\xC3\xA9", 4, true, "a\xC3\xA9\0"s},
      {ENCODING_UTF8, "a\xC3\xA9", 3, false, "a\0"s},  // never half a sequence
      {ENCODING_UTF8, "abc", 1, false, "\0"s},
      {ENCODING_UTF8, "", 1, true, "\0"s},
      {ENCODING_UTF16_LE, "\xF0\x9F\x98\x80", 4, false, "\0\0"s},  // a pair that does not fit at all
      {ENCODING_UTF16_LE, "\xF0\x9F\x98\x80", 6, true, "\x3D\xD8\x00\xDE\0\0"s},
      {ENCODING_UTF16_LE, "a\xF0\x9F\x98\x80", 7, false, "a\0\0\0"s},
      {ENCODING_UTF16_LE, "ab", 5, false, "a\0\0\0"s},  // odd room: whole units only
      {ENCODING_US_ASCII, "abc", 3, false, "ab\0"s},
      {ENCODING_US_ASCII, "abc", 4, true, "abc\0"s},
  };
  for (const CopyCase& c : cases) {
    char buf[16];
    // The '#' fill shows any byte written beyond the expected copy.
    std::memset(buf, '#', sizeof buf);
    // The 99 proves the call sets copied on every path.
    size_t copied = 99;
    EXPECT_EQ(Unicode_CopyToBuffer(buf, c.text, c.size, &copied, c.encoding), c.whole)
        << c.text << " " << c.size;
    // Among these cases only UTF-16LE has a terminator wider than one byte.
    const size_t terminator = c.encoding == ENCODING_UTF16_LE ? 2 : 1;
    EXPECT_EQ(copied, c.written.size() - terminator) << c.text << " " << c.size;
    EXPECT_EQ(std::string(buf, c.written.size()), c.written) << c.text << " " << c.size;
    EXPECT_EQ(buf[c.written.size()], '#') << "wrote past the copy: " << c.text;
  }
}

TEST(UnicodeCopyToBuffer, NothingCopiedWhenTheEncodingCannotHoldTheText) {
  char buf[8] = "#######";
  size_t copied = 99;
  // ASCII cannot hold the two-byte character, so the call fails and reports nothing copied.
  EXPECT_FALSE(Unicode_CopyToBuffer(buf, "a\xC3\xA9", sizeof buf, &copied, ENCODING_US_ASCII));
  EXPECT_EQ(copied, 0u);
  EXPECT_FALSE(Unicode_CopyToBuffer(buf, "a", sizeof buf, &copied, ENCODING_UTF32_LE));  // no converter
  EXPECT_EQ(copied, 0u);
  // The failed conversions leave the buffer as it was.
  EXPECT_STREQ(buf, "#######");
  // Size 0 has no room even for a terminator, and size 1 is narrower than a UTF-16 terminator.
  EXPECT_FALSE(Unicode_CopyToBuffer(buf, "a", 0, &copied, ENCODING_UTF8));
  EXPECT_FALSE(Unicode_CopyToBuffer(buf, "a", 1, &copied, ENCODING_UTF16_LE));
  testsupport::takeHookLines();
}

TEST(UnicodeLengthInBytes, StopsAtTheFirstZeroUnitOfTheEncoding) {
  const std::string utf16 = "\x41\x00\x00\x00\x42\x00\x00\x00"s;
  // UTF-16LE stops at the first zero 2-byte unit: "A\0" then "\0\0" gives 2 bytes.
  EXPECT_EQ(Unicode_LengthInBytes(utf16.data(), ENCODING_UTF16_LE), 2u);
  const std::string utf32le = "\x41\x00\x00\x00\x00\x00\x00\x00"s;
  EXPECT_EQ(Unicode_LengthInBytes(utf32le.data(), ENCODING_UTF32_LE), 4u);
  // The same bytes read as UTF-8 stop at the first zero byte, after 1.
  EXPECT_EQ(Unicode_LengthInBytes(utf16.data(), ENCODING_UTF8), 1u);
  const std::string highZero = "\x00\x01\x00\x00"s;  // U+0100: a zero byte but not a zero unit
  // Big-endian "\x00\x01" is U+0100, a nonzero unit that merely contains a zero byte, so the
  // length is 2 bytes.
  EXPECT_EQ(Unicode_LengthInBytes(highZero.data(), ENCODING_UTF16_BE), 2u);
  EXPECT_EQ(Unicode_LengthInBytes(highZero.data(), ENCODING_UTF16), 2u);
  const std::string utf32 = "\x00\x00\x01\x00\x00\x00\x00\x00"s;
  // The first 4-byte unit is 0x100, nonzero, so the length is one unit of 4 bytes.
  EXPECT_EQ(Unicode_LengthInBytes(utf32.data(), ENCODING_UTF32_BE), 4u);
}

TEST(UnicodeValidity, AsciiAndValidFollowTheEncoding) {
  EXPECT_FALSE(Unicode_IsAscii("a\x80", 2, ENCODING_US_ASCII));
  EXPECT_TRUE(Unicode_IsAscii("a\x7F", 2, ENCODING_US_ASCII));
  // Length -1 reads up to the terminator, and \xFF is not ASCII.
  EXPECT_FALSE(Unicode_IsAscii("a\xFF", -1, ENCODING_US_ASCII));
  EXPECT_TRUE(Unicode_IsAscii("a\xFF", 2, ENCODING_UTF8));  // only US-ASCII is checked
  // A null buffer counts as valid whatever length is given.
  EXPECT_TRUE(Unicode_IsValid(nullptr, 5, ENCODING_UTF8));
  EXPECT_TRUE(Unicode_IsValid("\xC3\xA9", -1, ENCODING_UTF8));
  // A lead byte with no continuation byte is invalid UTF-8.
  EXPECT_FALSE(Unicode_IsValid("\xC3", -1, ENCODING_UTF8));
  EXPECT_FALSE(Unicode_IsValid("\x80", 1, ENCODING_US_ASCII));
  EXPECT_TRUE(Unicode_IsValid("a\0\0\0"s.data(), -1, ENCODING_UTF16_LE));
  // A lone low surrogate, DC00, is invalid in either byte order.
  EXPECT_FALSE(Unicode_IsValid("\x00\xDC\0\0"s.data(), -1, ENCODING_UTF16_LE));
  EXPECT_FALSE(Unicode_IsValid("\xDC\x00\0\0"s.data(), -1, ENCODING_UTF16_BE));
}

TEST(UnicodeAlloc, ToUtf8SubstitutesAndFromUtf8Stops) {
  // An ASCII input byte above 0x7F becomes the UTF-8 replacement character U+FFFD rather than
  // failing.
  char* s = Unicode_AllocWithLength("a\xE9\x62", -1, ENCODING_US_ASCII);
  EXPECT_STREQ(s, "a\xEF\xBF\xBD\x62");
  Mem_Free(s);
  s = Unicode_AllocWithLength("a\0\xE9\0\0\0"s.data(), -1, ENCODING_UTF16_LE);
  EXPECT_STREQ(s, "a\xC3\xA9");
  Mem_Free(s);
  EXPECT_EQ(Unicode_AllocWithLength(nullptr, 3, ENCODING_UTF8), nullptr);
  s = Unicode_EncodingToUtf8("\xE9", 1, ENCODING_ISO_8859_1);
  EXPECT_STREQ(s, "\xC3\xA9");
  Mem_Free(s);
  // Going to UTF-8 from invalid UTF-8 input returns null rather than substituting.
  EXPECT_EQ(Unicode_EncodingToUtf8("\xC3", 1, ENCODING_UTF8), nullptr);

  size_t length = 99;
  // With length 2 only "a" and the first byte of the following sequence are copied; the bytes are
  // taken as given and a terminator follows them.
  char* copy = static_cast<char*>(Unicode_AllocEncoded("a\xC3\xA9", ENCODING_UTF8, 2, &length));
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(std::string(copy, 3), "a\xC3\0"s);  // the length given, then a terminator
  Mem_Free(copy);
  // The two-byte character cannot be encoded in ASCII, so nothing is returned.
  EXPECT_EQ(Unicode_AllocEncoded("a\xC3\xA9", ENCODING_US_ASCII, -1, nullptr), nullptr);
  copy = static_cast<char*>(Unicode_AllocEncoded("abc", ENCODING_US_ASCII, -1, &length));
  EXPECT_STREQ(copy, "abc");
  Mem_Free(copy);
  EXPECT_EQ(Unicode_AllocEncoded("a", ENCODING_UTF16_BE, -1, nullptr), nullptr);  // no such pair
  EXPECT_EQ(Unicode_AllocEncoded(nullptr, ENCODING_UTF8, -1, nullptr), nullptr);

  // The four-byte sequence comes out as a UTF-16 surrogate pair.
  char16_t* wide = Unicode_GetAllocUtf16("a\xF0\x9F\x98\x80");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), u"a\U0001F600");
  Mem_Free(wide);
  EXPECT_EQ(Unicode_GetAllocUtf16(nullptr), nullptr);
  testsupport::takeHookLines();
}

TEST(UnicodeEscape, WritesTheEscapeSetAsUpperCaseHex) {
  std::string all;
  std::string expected;
  for (int b = 0; b < 256; b++) {
    all += static_cast<char>(b);
    // The escape set is 0x00-0x1F, the backslash and 0x7F-0xFF, each written as \x and two
    // upper-case hex digits, so byte 0xE9 becomes the four characters "\xE9".
    if (b <= 0x1F || b == '\\' || b >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      expected += hex;
    } else {
      expected += static_cast<char>(b);
    }
  }
  char* escaped = Unicode_EscapeBuffer(all.data(), static_cast<ptrdiff_t>(all.size()), ENCODING_UTF8);
  EXPECT_EQ(std::string(escaped), expected);
  Mem_Free(escaped);
  // Length -1 stops at the embedded NUL, so "c" is neither escaped nor copied; the backslash
  // becomes \x5C and the newline \x0A.
  escaped = Unicode_EscapeBuffer("a\\b\n\0c"s.data(), -1, ENCODING_UTF8);  // up to the terminator
  EXPECT_STREQ(escaped, "a\\x5Cb\\x0A");
  Mem_Free(escaped);

  // A nonzero flag marks a byte to escape; Escape_Bytes writes the given prefix and two hex
  // digits, so '%' becomes "%25" and ' ' becomes "%20", turning 7 bytes into 11.
  int flags[256] = {};
  flags['%'] = 1;
  flags[' '] = 1;
  size_t length = 0;
  escaped = Escape_Bytes("%", flags, "50% off", 7, &length);
  EXPECT_STREQ(escaped, "50%25%20off");
  EXPECT_EQ(length, 11u);
  Mem_Free(escaped);
}

TEST(UnicodeDeathTest, PanicsKeepTheirFormat) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Input declared UTF-8 but not valid UTF-8 ends the process with PANIC and a file:line.
  EXPECT_DEATH(Unicode_AllocWithLength("a\xE9", 2, ENCODING_UTF8), "PANIC .+:[0-9]+");
  // Encoding the same invalid UTF-8 into UTF-16LE ends in a MEM_ALLOC message, through either
  // helper.
  EXPECT_DEATH(Unicode_AllocEncoded("a\xE9", ENCODING_UTF16_LE, -1, nullptr), "MEM_ALLOC .+:[0-9]+");
  char buf[8];
  EXPECT_DEATH(Unicode_CopyToBuffer(buf, "a\xE9", sizeof buf, nullptr, ENCODING_UTF16_LE),
               "MEM_ALLOC .+:[0-9]+");
}

TEST(UnicodeAllocWithLengthDeathTest, LogsTheEscapedInputAndEncodingBeforeEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        testsupport::echoHookLines(true);
        Unicode_AllocWithLength("a\\\xE9\n", 4, ENCODING_UTF8);
      },
      "LOG: Unicode_AllocWithLength: Couldn't convert invalid buffer \\[a\\\\x5C\\\\xE9\\\\x0A\\] "
      "from UTF-8 to Unicode\\.\nPANIC: PANIC .+:[0-9]+");
}

}  // namespace
