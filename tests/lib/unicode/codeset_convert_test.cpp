/*
 * Tests the name-based conversion layer. It covers CodeSet_ConvertToBuffer across supported source
 * and target pairs, the error policies of the US-ASCII pairs, pairs that must fail, appending
 * through CodeSet_Convert into a GrowBuf, and CodeSet_Validate. Every conversion goes through
 * convert, which expects a null result on failure and four zero bytes after the data on success.
 * runCases then compares the success flag and output with each case. Results for every ISO-8859-1
 * byte and every non-surrogate BMP unit are compared with the C library's iconv.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <string>

#include "lib/misc/growbuf.h"
#include "lib/misc/mem.h"
#include "lib/unicode/codeset.h"
#include "tests/support/test_hooks.h"

namespace {

using namespace std::string_literals;

// One conversion by name: the two encoding names, the policy value, the input bytes, whether it
// must succeed, and the expected output when it does.
struct ConvertCase {
  const char* source;
  const char* target;
  int policy;
  std::string input;
  bool ok;
  std::string output;
};

// Reads four bytes past length on success, so the result must carry the layer's trailing zeros. On
// failure the pointer must be null and an empty string comes back.
std::string convert(const ConvertCase& c, bool* ok) {
  char* result = nullptr;
  size_t length = 12345;
  *ok =
      CodeSet_ConvertToBuffer(c.source, c.input.data(), c.input.size(), c.target, c.policy, &result, &length);
  if (!*ok) {
    EXPECT_EQ(result, nullptr);
    return {};
  }
  // Four zero bytes follow the data and are not counted.
  EXPECT_EQ(std::string(result + length, 4), "\0\0\0\0"s);
  std::string out(result, length);
  Mem_Free(result);
  return out;
}

void runCases(const ConvertCase* cases, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const ConvertCase& c = cases[i];
    bool ok;
    std::string out = convert(c, &ok);
    const std::string where = std::string(c.source) + " -> " + c.target + " policy " +
                              std::to_string(c.policy) + " input " + testing::PrintToString(c.input);
    EXPECT_EQ(ok, c.ok) << where;
    // Output is compared only when both sides say success, so a wrong flag is reported once rather
    // than also as a mismatch. where names the pair, policy and printable input.
    if (ok && c.ok) {
      EXPECT_EQ(out, c.output) << where;
    }
  }
  testsupport::takeHookLines();
}

TEST(CodeSetConvert, EveryPairOfTheTableWithValidInput) {
  // The same UTF-16 units appear low byte first in LE rows and high byte first in BE rows; for
  // example, unit 20AC is "\xAC\x20" in LE and "\x20\xAC" in BE. In the ISO-8859-1 row, bytes from
  // 0x80 up become two UTF-8 bytes while lower bytes stay one.
  const ConvertCase cases[] = {
      {"UTF-8", "UTF-16LE", 0, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "a\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE"s},
      {"UTF-16LE", "UTF-8", 0, "a\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE"s, true,
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"UTF-16BE", "UTF-8", 0, "\0a\0\xE9\x20\xAC\xD8\x3D\xDE\x00"s, true,
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"UTF-8", "US-ASCII", 0, "plain text\n", true, "plain text\n"},
      {"US-ASCII", "UTF-8", 0, "plain text\n", true, "plain text\n"},
      {"ISO-8859-1", "UTF-8", 0, "a\x7F\x80\xE9\xFF", true, "a\x7F\xC2\x80\xC3\xA9\xC3\xBF"},
      // Equal encodings on both sides: validated, then copied as they are.
      {"UTF-8", "utf8", 0, "\xC3\xA9", true, "\xC3\xA9"},
      {"UTF-16LE", "UTF-16LE", 0, "\x3D\xD8\x00\xDE"s, true, "\x3D\xD8\x00\xDE"s},
      {"UTF-16BE", "csUTF16BE", 0, "\xD8\x3D\xDE\x00"s, true, "\xD8\x3D\xDE\x00"s},
      {"US-ASCII", "ASCII", 0, "abc", true, "abc"},
      // Encodings without a converter of their own are not tested.
      {"windows-1250", "cp1250", 0, "\x81\xFF", true, "\x81\xFF"},
      {"UTF-32LE", "UTF-32LE", 0, "abc", true, "abc"},
      // No bytes: success with nothing, even for pairs outside the table.
      {"UTF-8", "UTF-16LE", 0, "", true, ""},
      {"UTF-8", "UTF-32BE", 0, "", true, ""},
  };
  runCases(cases, std::size(cases));
}

TEST(CodeSetConvert, InvalidInputFails) {
  // Every row must fail whatever its policy. UTF-16 needs an even byte count, and the surrogate
  // rules hold in both byte orders. Equal names on both sides give no way around validation.
  const ConvertCase cases[] = {
      {"UTF-8", "UTF-16LE", 0, "a\xC3(", false, ""},
      {"UTF-8", "UTF-16LE", 0, "\xC0\x80", false, ""},          // overlong
      {"UTF-8", "UTF-16LE", 0, "\xED\xA0\x80", false, ""},      // surrogate value
      {"UTF-8", "UTF-16LE", 0, "\xF4\x90\x80\x80", false, ""},  // above U+10FFFF
      {"UTF-8", "UTF-16LE", 2, "a\xFF", false, ""},             // the policy is only for US-ASCII
      {"UTF-16LE", "UTF-8", 0, "a\0b"s, false, ""},             // odd length
      {"UTF-16LE", "UTF-8", 0, "\x3D\xD8"s, false, ""},         // high surrogate at the end
      {"UTF-16LE", "UTF-8", 0, "\x3D\xD8\x61\0"s, false, ""},   // high surrogate without its low one
      {"UTF-16LE", "UTF-8", 0, "\x00\xDE"s, false, ""},         // low surrogate alone
      {"UTF-16BE", "UTF-8", 0, "\0a\0"s, false, ""},
      {"UTF-16BE", "UTF-8", 0, "\xDE\x00"s, false, ""},
      {"UTF-16BE", "UTF-8", 0, "\xD8\x3D\0a"s, false, ""},
      // Equal encodings are validated too.
      {"UTF-8", "UTF-8", 0, "\xED\xA0\x80", false, ""},
      {"UTF-16LE", "UTF-16LE", 0, "\x00\xDE"s, false, ""},
      {"UTF-16BE", "UTF-16BE", 0, "\0a\0"s, false, ""},
      {"US-ASCII", "US-ASCII", 1, "a\x80", false, ""},  // validation always stops
  };
  runCases(cases, std::size(cases));
}

TEST(CodeSetConvert, PoliciesOnTheUsAsciiRows) {
  // STOP fails. SUBSTITUTE writes one replacement: EF BF BD towards UTF-8 and the single byte 0x1A
  // towards US-ASCII. SKIP drops the character. The truncated E2 82 is not a whole sequence, so
  // each of its two bytes gets a substitute.
  const ConvertCase cases[] = {
      {"US-ASCII", "UTF-8", CODESET_POLICY_STOP, "a\xE9\x62", false, ""},
      {"US-ASCII", "UTF-8", CODESET_POLICY_SUBSTITUTE, "a\xE9\x62", true, "a\xEF\xBF\xBD\x62"},
      {"US-ASCII", "UTF-8", CODESET_POLICY_SKIP, "a\xE9\x62", true, "ab"},
      {"US-ASCII", "UTF-8", 3, "\x80\x81", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // bit 0 substitutes
      {"UTF-8", "US-ASCII", CODESET_POLICY_STOP, "\xC3\xA9", false, ""},
      {"UTF-8", "US-ASCII", CODESET_POLICY_SUBSTITUTE, "\xC3\xA9", true, "\x1A"},
      {"UTF-8", "US-ASCII", CODESET_POLICY_SKIP, "a\xC3\xA9\x62", true, "ab"},
      // A whole sequence gives one substitute; a byte that starts none gives one per byte.
      {"UTF-8", "US-ASCII", CODESET_POLICY_SUBSTITUTE, "a\xF0\x9F\x98\x80\x62", true, "a\x1A\x62"},
      {"UTF-8", "US-ASCII", CODESET_POLICY_SUBSTITUTE, "a\xFF\xFE\x62", true, "a\x1A\x1A\x62"},
      {"UTF-8", "US-ASCII", CODESET_POLICY_SUBSTITUTE, "\xE2\x82", true, "\x1A\x1A"},
  };
  runCases(cases, std::size(cases));
}

TEST(CodeSetConvert, PairsOutsideTheTableAndUnknownNamesFail) {
  // Only listed pairs convert, so even LE to BE fails. Names that match no encoding fail even when
  // identical, unlike aliases of one known encoding, such as windows-1250 and cp1250, which copy.
  const ConvertCase cases[] = {
      {"UTF-8", "UTF-16BE", 0, "a", false, ""},
      {"UTF-16LE", "UTF-16BE", 0, "a\0"s, false, ""},
      {"UTF-16LE", "ISO-8859-1", 0, "a\0"s, false, ""},
      {"ISO-8859-1", "UTF-16LE", 0, "a", false, ""},
      {"UTF-32LE", "UTF-8", 0, "a\0\0\0"s, false, ""},
      {"UTF-8", "UTF-32LE", 0, "a", false, ""},
      {"UTF-8", "windows-1252", 0, "a", false, ""},
      {"windows-1250", "windows-1252", 0, "a", false, ""},
      {"UTF-8", "JIS_Encoding", 0, "a", false, ""},  // a row, but not supported
      {"no-such-name", "UTF-8", 0, "a", false, ""},
      {"no-such-name", "other-unknown", 0, "a", false, ""},  // two unknowns are not the same encoding
      {"no-such-name", "no-such-name", 0, "a", false, ""},
  };
  runCases(cases, std::size(cases));
}

TEST(CodeSetConvert, AppendsToAGrowBufAndLeavesItAloneOnFailure) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  ASSERT_TRUE(CodeSet_Convert("UTF-8", "ab", 2, "UTF-16LE", 0, &buf));  // adopted into the empty buffer
  ASSERT_TRUE(CodeSet_Convert("ISO-8859-1", "\xE9", 1, "UTF-8", 0, &buf));
  ASSERT_TRUE(CodeSet_Convert("UTF-16LE", "c\0"s.data(), 2, "UTF-8", 0, &buf));  // appended
  // "ab" as UTF-16LE is four bytes, the Latin-1 byte becomes two UTF-8 bytes, and "c" is one:
  // seven bytes in all.
  const std::string before(buf.data, buf.size);
  EXPECT_EQ(before, "a\0b\0\xC3\xA9\x63"s);
  // Each failing input has valid bytes before the bad one, so the unchanged buffer afterwards
  // shows no partial output is kept.
  EXPECT_FALSE(CodeSet_Convert("UTF-8", "x\xFF", 2, "UTF-16LE", 0, &buf));
  EXPECT_FALSE(CodeSet_Convert("US-ASCII", "xy\xFF", 3, "UTF-8", 0, &buf));
  EXPECT_FALSE(CodeSet_Convert("UTF-8", "xy\xFF", 3, "US-ASCII", 0, &buf));
  EXPECT_EQ(std::string(buf.data, buf.size), before);
  // A null source succeeds despite the length 5 and leaves the buffer as it was.
  EXPECT_TRUE(CodeSet_Convert("UTF-8", nullptr, 5, "UTF-16LE", 0, &buf));
  EXPECT_EQ(std::string(buf.data, buf.size), before);
  GrowBuf_Destroy(&buf);
}

// ISO-8859-1 and UTF-16 as the C library's converter reads them.
std::string iconvTo(const char* to, const char* from, const std::string& in) {
  // Allows four output bytes per input byte plus four. After one iconv call, the string is trimmed
  // by the room ol left unused.
  iconv_t cd = iconv_open(to, from);
  std::string out(in.size() * 4 + 4, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  EXPECT_NE(r, static_cast<size_t>(-1));
  out.resize(out.size() - ol);
  return out;
}

TEST(CodeSetConvert, AgreesWithTheCLibraryOnEveryLatin1ByteAndEveryBmpUnit) {
  std::string latin1;
  // All 256 byte values, including 0, in order.
  for (int b = 0; b < 256; b++) latin1 += static_cast<char>(b);
  ConvertCase c{"ISO-8859-1", "UTF-8", 0, latin1, true, iconvTo("UTF-8", "ISO-8859-1", latin1)};
  runCases(&c, 1);

  std::string be;
  // Units 1 to FFFF except D800 to DFFF: 65535 minus 2048 gives 63487 units, 126974 bytes, written
  // high byte first.
  for (uint32_t u = 1; u < 0x10000; u++) {
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    be += static_cast<char>(u >> 8);
    be += static_cast<char>(u & 0xFF);
  }
  ConvertCase b{"UTF-16BE", "UTF-8", 0, be, true, iconvTo("UTF-8", "UTF-16BE", be)};
  runCases(&b, 1);
}

TEST(CodeSetValidate, ChecksByConvertingToUtf8) {
  // Aliases such as latin1 and ASCII are accepted. UTF-32LE fails even for plain "a", as does an
  // unknown name.
  EXPECT_TRUE(CodeSet_Validate("\xC3\xA9", 2, "UTF-8"));
  EXPECT_FALSE(CodeSet_Validate("\xC3", 1, "UTF-8"));
  EXPECT_TRUE(CodeSet_Validate("\xC3", 0, "UTF-8"));  // nothing to check
  EXPECT_TRUE(CodeSet_Validate("a\0"s.data(), 2, "UTF-16LE"));
  EXPECT_FALSE(CodeSet_Validate("\x00\xDC"s.data(), 2, "UTF-16LE"));
  EXPECT_TRUE(CodeSet_Validate("\xFF", 1, "latin1"));
  EXPECT_FALSE(CodeSet_Validate("\xFF", 1, "ASCII"));
  EXPECT_FALSE(CodeSet_Validate("a", 1, "UTF-32LE"));  // no way to UTF-8
  EXPECT_FALSE(CodeSet_Validate("a", 1, "no-such-name"));
  testsupport::takeHookLines();
}

TEST(CodeSetValidateDeathTest, NegativeLengthEndsTheProcess) {
  // The threadsafe style re-runs the program for the death case. The message must show
  // NOT_IMPLEMENTED followed by a file and line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CodeSet_Validate("a", -1, "UTF-8"), "NOT_IMPLEMENTED .+:[0-9]+");
}

}  // namespace
