#include "platform/system/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::system {
namespace {

TEST(CodePageText, AsciiCheckSeesAHighByteAnywhere) {
  // The check reads 4 KiB blocks, then the rest byte by byte: a high byte in the first block, at a block's
  // last byte, in a later block and in the rest.
  const std::size_t size = 3 * 4096 + 100;
  EXPECT_TRUE(isAsciiText(std::string(size, 'a')));
  EXPECT_TRUE(isAsciiText(""));
  for (std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{2 * 4096 + 17},
                         std::size_t{3 * 4096}, size - 1}) {
    std::string text(size, 'a');
    text[at] = '\x80';
    EXPECT_FALSE(isAsciiText(text)) << "high byte at " << at;
    EXPECT_FALSE(isAsciiText(std::string_view(text).substr(at))) << "high byte first, from " << at;
  }
}

TEST(CodePageText, OnlyLinesWithHighBytesAreConverted) {
  struct Case {
    const char* codePage;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"WINDOWS-1252", "Caf\xE9\r\nplain line\r\n\x80 end", "Café\r\nplain line\r\n€ end"},
      {"WINDOWS-1252",
       "a\x81"
       "b\nc",
       "a\xEF\xBF\xBD"
       "b\nc"},
      // Shift-JIS trail bytes may be ASCII ("|" in ポ): a line converts as a whole.
      {"CP932", "\x93\xFA\x96\x7B|\x83\x7C\r\nASCII|", "日本|ポ\r\nASCII|"},
      {"CP932", "A\x93\r\nB\x93", "A\xEF\xBF\xBD\r\nB\xEF\xBF\xBD"},  // a lead byte cut off by a line end
      // This code page holds a letter back for a following accent: the text's last letter is still written.
      {"CP1258", "plain\r\nVi\xEAt", "plain\r\nViêt"},
  };
  for (const auto& c : cases) EXPECT_EQ(toUtf8(c.bytes, c.codePage), c.want) << c.codePage << " " << c.bytes;
}

TEST(CodePageText, FromUtf8WritesQuestionMarksAndFixedWidthCutsWholeCharacters) {
  EXPECT_EQ(fromUtf8("Caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5", "WINDOWS-1252"), "Caf\xE9 \x80 ?");
  EXPECT_EQ(fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC", "CP932"), "\x93\xFA\x96\x7B");
  // Two double-byte characters do not fit in three bytes: the second is dropped whole, then blanks.
  EXPECT_EQ(toFixedWidth("\xE6\x97\xA5\xE6\x9C\xAC", "CP932", 3), "\x93\xFA ");
  EXPECT_EQ(toFixedWidth("ab\xE6\x97\xA5\xE6\x9C\xAC", "CP932", 3), "ab ");
  EXPECT_EQ(toFixedWidth("abcdef", "CP932", 3), "abc");
  // Malformed UTF-8 as platform/text reads it: each byte of a broken sequence is one '?', and the
  // character after it is kept.
  EXPECT_EQ(fromUtf8("\xC3(x", "WINDOWS-1252"), "?(x");
  EXPECT_EQ(fromUtf8("\xC3\xA9\xE2\x82", "WINDOWS-1252"), "\xE9??");
  EXPECT_THROW(fromUtf8("a", "NO-SUCH-PAGE"), std::runtime_error);
}

TEST(CodePageText, KnownCodePages) {
  for (const char* name : {"windows-1252", "WINDOWS-1252", "CP932", "ISO-8859-15", "UTF-8"}) {
    EXPECT_TRUE(isKnownCodePage(name)) << name;
  }
  for (const char* name : {"", "NO-SUCH-PAGE", "windows-9999"}) EXPECT_FALSE(isKnownCodePage(name)) << name;
}

}  // namespace
}  // namespace platform::system
