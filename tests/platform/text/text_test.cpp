/*
 * Tests the text helpers: ASCII-only case folding and case-blind comparison, UTF-8 and UTF-16
 * conversion with U+FFFD for malformed input, code-point counting and cutting, escaping of
 * controls in log and quoted styles, and hex output and parsing. Most tests are tables of input
 * and expected output checked in a loop, with SCOPED_TRACE or a streamed message naming the
 * failing row.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <map>
#include <string>

namespace text = platform::text;

namespace {

TEST(AsciiCase, FoldsAsciiLettersOnlyWhateverTheLocale) {
  // A Turkish locale lower-cases 'I' to a dotless i; names must match the same on every machine.
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  // The string setlocale returns can be overwritten by the next setlocale call, so it is copied
  // before switching.
  const std::string saved = previous ? previous : "C";
  // If tr_TR.UTF-8 is not installed the call fails and the checks run in the previous locale.
  std::setlocale(LC_CTYPE, "tr_TR.UTF-8");
  // The two-byte UTF-8 letter passes through byte for byte; only the ASCII Z is folded.
  EXPECT_EQ(text::asciiLower("INI Section \xC3\x84Z"), "ini section \xC3\x84z");
  EXPECT_EQ(text::asciiUpper("ini section \xC3\xA4z"), "INI SECTION \xC3\xA4Z");
  EXPECT_TRUE(text::equalsIgnoreCase("PRINTINFO", "printInfo"));
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(AsciiCase, ComparesWithoutRegardToCase) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"", "", 0},
      {"Key", "kEY", 0},
      {"a", "B", -1},
      {"B", "a", 1},
      {"abc", "ABCD", -1},
      {"abcd", "ABC", 1},
      {"_", "B", -1},                // compared folded: '_' sorts before 'b'
      {"\xC3\x84", "\xC3\xA4", -1},  // non-ASCII bytes are compared as they stand
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int got = text::compareIgnoreCase(c.a, c.b);
    // (got > 0) - (got < 0) keeps only the sign, so a result such as -32 becomes -1 and is
    // compared with the row's -1, 0 or 1.
    EXPECT_EQ((got > 0) - (got < 0), c.order);
    EXPECT_EQ(text::equalsIgnoreCase(c.a, c.b), c.order == 0);
  }
  EXPECT_TRUE(text::startsWithIgnoreCase("Software\\Vendor", "SOFTWARE\\"));
  // A text shorter than the prefix or suffix never matches.
  EXPECT_FALSE(text::startsWithIgnoreCase("Soft", "software"));
  EXPECT_TRUE(text::endsWithIgnoreCase("Counter_NAME", "_name"));
  EXPECT_FALSE(text::endsWithIgnoreCase("me", "_name"));
}

TEST(AsciiCase, MapKeyedWithoutCaseKeepsTheFirstSpelling) {
  std::map<std::string, int, text::LessIgnoreCase> m;
  // The second emplace finds a key equal under LessIgnoreCase and inserts nothing, so the stored
  // value stays 1.
  m.emplace("Options", 1);
  m.emplace("OPTIONS", 2);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "Options");
  // Looking up by string_view compiles only because LessIgnoreCase is transparent: std::string has
  // no implicit conversion from string_view.
  EXPECT_NE(m.find(std::string_view("options")), m.end());
}

TEST(Utf8, MalformedSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"plain", u"plain"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E4\u20AC\U0001F600"},
      {"a\x80z", u"a\uFFFDz"},                            // stray continuation byte
      {"a\xC3z", u"a\uFFFDz"},                            // missing continuation byte
      {"\xE2\x82", u"\uFFFD\uFFFD"},                      // cut short at the end
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xFF", u"\uFFFD"},
  };
  // The number of U+FFFD in each row fixes how bytes are grouped: E2 82 cut short at the end
  // yields two, one per byte, while F4 90 80 80 yields four.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::utf8ToUtf16(c.in), c.out);
  }
}

TEST(Utf16, RoundTripsAndReplacesUnpairedSurrogates) {
  const std::string s = "K\xC3\xB6ln \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80";
  // Round trips go through both the native u16string and the little-endian byte string, over 2-,
  // 3- and 4-byte characters; the last becomes a surrogate pair in UTF-16.
  EXPECT_EQ(text::utf16ToUtf8(text::utf8ToUtf16(s)), s);
  EXPECT_EQ(text::utf16leToUtf8(text::utf8ToUtf16le(s)), s);
  // Little-endian puts the low byte first: 'A' is 41 00 and the two-byte letter becomes E4 00.
  EXPECT_EQ(text::utf8ToUtf16le("A\xC3\xA4"), std::string("A\0\xE4\0", 4));
  // A lone high or low surrogate becomes EF BF BD, U+FFFD in UTF-8.
  EXPECT_EQ(text::utf16ToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(text::utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
  // The input is 3 bytes: "A\0" decodes to 'A' and the odd last byte is dropped.
  EXPECT_EQ(text::utf16leToUtf8(std::string("A\0B", 3)), "A");  // an odd last byte is dropped
  std::string out;
  text::appendUtf8(out, 0x110000);
  text::appendUtf8(out, 0xD800);
  // Code points past U+10FFFF and surrogate values each append U+FFFD.
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CodePoints, CountAndCutOnCharacterBoundaries) {
  const std::string s = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(text::countCodePoints(s), 4u);
  // Stray continuation bytes each count as one code point: 1 for 'a' plus 2 gives 3.
  EXPECT_EQ(text::countCodePoints("a\x80\x80"), 3u);
  EXPECT_EQ(text::countCodePoints(""), 0u);

  EXPECT_EQ(text::firstCodePoints(s, 0), "");
  EXPECT_EQ(text::firstCodePoints(s, 2), "a\xC3\xA4");
  EXPECT_EQ(text::firstCodePoints(s, 9), s);

  struct Cut {
    std::size_t maxBytes;
    std::size_t kept;
  } cuts[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.maxBytes);
    EXPECT_EQ(text::cutToBytes(s, c.maxBytes).size(), c.kept);
  }
}

// What would act on a terminal or reorder the text after it is written visibly; everything else, tabs and
// other Unicode included, stays. A NUL is one more control and never ends the text.
TEST(EscapeControls, TableOfWhatIsEscaped) {
  struct Case {
    std::string text;
    bool keepLineBreaks;
    const char* escaped;
  } cases[] = {
      {"esc\x1B[31m bel\a del\x7F", false, "esc\\x1B[31m bel\\x07 del\\x7F"},
      {std::string("nul\0end", 7), false, "nul\\x00end"},
      {"cr\r lf\n tab\t", false, "cr\\x0D lf\\x0A tab\t"},
      {"cr\r lf\n crlf\r\n", true, "cr\\x0D lf\n crlf\r\n"},
      {"\u0080 \u0085 \u009B \u009F \u00A0", false, "\\x80 \\x85 \\x9B \\x9F \u00A0"},
      {"\u2027\u2028\u2029\u202A\u202E\u202F", false, "\u2027\\u2028\\u2029\\u202A\\u202E\u202F"},
      {"\u2065\u2066\u2067\u2068\u2069\u206A", false, "\u2065\\u2066\\u2067\\u2068\\u2069\u206A"},
      {"bytes \x9B\xC3 ok \xE2\x80", false, "bytes \\x9B\\xC3 ok \\xE2\\x80"},
      {"\xEF\xBF\xBD replacement, \xF0\x9F\x98\x80, 日本", false,
       "\xEF\xBF\xBD replacement, \xF0\x9F\x98\x80, 日本"},
      {"plain", false, "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::escapeControls(c.text, c.keepLineBreaks), c.escaped) << c.escaped;
    // Rows that do not keep line breaks also check that EscapeStyle::Log gives the same result as
    // the bool form.
    if (!c.keepLineBreaks) {
      EXPECT_EQ(text::escapeControls(c.text, text::EscapeStyle::Log), c.escaped);
    }
  }
}

// Outside text quoted in a listing or a reason reads back exactly: besides what the log style escapes, a
// backslash is doubled and a tab escaped, and a C1 control is told from a stray byte by its \u form.
TEST(EscapeControls, QuotedStyleReadsBackExactly) {
  const struct {
    std::string text;
    const char* escaped;
  } cases[] = {
      {"esc\x1B[31m bel\a del\x7F", "esc\\x1B[31m bel\\x07 del\\x7F"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"cr\r lf\n crlf\r\n tab\t", "cr\\x0D lf\\x0A crlf\\x0D\\x0A tab\\x09"},
      {"back\\slash \\x1B written out", "back\\\\slash \\\\x1B written out"},
      {"\u0080 \u0085 \u009B \u009F \u00A0", "\\u0080 \\u0085 \\u009B \\u009F \u00A0"},
      {"bytes \x9B\xC3 ok \xE2\x80", "bytes \\x9B\\xC3 ok \\xE2\\x80"},
      {"picture\u202Egnp.exe \u2028\u2029 \u2066x\u2069",
       "picture\\u202Egnp.exe \\u2028\\u2029 \\u2066x\\u2069"},
      {"caf\u00E9 \xEF\xBF\xBD \xF0\x9F\x98\x80 日本", "caf\u00E9 \xEF\xBF\xBD \xF0\x9F\x98\x80 日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escapeControls(c.text, text::EscapeStyle::Quoted), c.escaped);
}

TEST(Hex, TwoDigitsAByteInTheCaseAskedForAndEveryDigitRead) {
  const struct {
    std::string bytes;
    text::HexLetters letters;
    const char* want;
  } cases[] = {
      {"", text::HexLetters::Lower, "pre:"},
      {std::string("\0\x01\x7F\x80\xFF", 5), text::HexLetters::Lower, "pre:00017f80ff"},
      {std::string("\0\x01\x7F\x80\xFF", 5), text::HexLetters::Upper, "pre:00017F80FF"},
      {"\xAB\xCD\xEFz", text::HexLetters::Upper, "pre:ABCDEF7A"},
      {"\xAB\xCD\xEFz", text::HexLetters::Lower, "pre:abcdef7a"},
  };
  for (const auto& c : cases) {
    // appendHex appends, so each expected string keeps the "pre:" prefix, and an empty input adds
    // nothing.
    std::string out = "pre:";  // appended, what was there kept
    text::appendHex(out, c.bytes, c.letters);
    EXPECT_EQ(out, c.want);
  }
  // Every byte value reads back through hexValue, whatever the case.
  for (int b = 0; b < 256; ++b) {
    for (auto letters : {text::HexLetters::Lower, text::HexLetters::Upper}) {
      std::string hex;
      text::appendHex(hex, std::string(1, static_cast<char>(b)), letters);
      ASSERT_EQ(hex.size(), 2u);
      // The two digits read back as high * 16 + low, e.g. "7f" gives 7 * 16 + 15 = 127.
      EXPECT_EQ(text::hexValue(hex[0]) * 16 + text::hexValue(hex[1]), b) << hex;
    }
  }
  int digits = 0;
  for (int c = 0; c < 256; ++c) {
    const int v = text::hexValue(static_cast<char>(c));
    if (v < 0) continue;
    ++digits;
    EXPECT_TRUE(std::isxdigit(c)) << c;
    EXPECT_LT(v, 16);
  }
  // 22 = ten decimal digits plus a-f and A-F; every other byte gives a negative value.
  EXPECT_EQ(digits, 22);
  // hexValue is usable in a constant expression, so these values are also checked at compile time.
  static_assert(text::hexValue('f') == 15 && text::hexValue('A') == 10 && text::hexValue('g') == -1);
}

}  // namespace
