// The current encoding is read from the locale once per process, so each case runs in a fresh child
// (threadsafe death-test style re-runs the program) that chooses its locale first.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/misc/mem.h"
#include "lib/unicode/codeset.h"
#include "lib/unicode/unicode_base.h"
#include "tests/support/private_env.h"
#include "tests/support/test_locale.h"

namespace {

using namespace std::string_literals;

// Failures inside the child go to stderr, which the parent requires to be empty.
int g_failures = 0;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "failed: %s\n", what);
    g_failures++;
  }
}
#define CHECK(cond) check((cond), #cond)

// Converts by name into a string; "<failed>" when the conversion fails.
std::string convert(const char* source, const std::string& in, const char* target, int policy = 0) {
  char* result;
  size_t length;
  if (!CodeSet_ConvertToBuffer(source, in.data(), in.size(), target, policy, &result, &length))
    return "<failed>";
  std::string out(result, length);
  Mem_Free(result);
  return out;
}

std::string allocEncoded(const char* text) {
  size_t length;
  char* result = static_cast<char*>(Unicode_AllocEncoded(text, ENCODING_DEFAULT, -1, &length));
  if (!result) return "<failed>";
  std::string out(result, length);
  Mem_Free(result);
  return out;
}

[[noreturn]] void finish() {
  std::fflush(stderr);
  std::exit(g_failures == 0 ? 0 : 1);
}

// Chooses the locale and checks what the layer makes of it; returns the current encoding's name.
const char* enterLocale(const char* locale, const char* charset, const char* currentName, int32_t id) {
  CHECK(setlocale(LC_CTYPE, locale) != nullptr);
  CHECK(std::strcmp(CodeSetWin_GetCurrent(), charset) == 0);
  CHECK(std::strcmp(CodeSetWin_CurrentName(), currentName) == 0);
  CHECK(Unicode_GetCurrentEncoding() == id);
  return CodeSetWin_CurrentName();
}

void inCLocale() {
  const char* current = enterLocale("C", "ANSI_X3.4-1968", "windows-20127", ENCODING_US_ASCII);
  // "é" cannot be held: it fails, and never becomes a best-fit "?".
  CHECK(convert("UTF-8", "\xC3\xA9", current) == "<failed>");
  CHECK(allocEncoded("\xC3\xA9") == "<failed>");
  char buf[8] = "xxxxxxx";
  CHECK(!Unicode_CopyToBuffer(buf, "\xC3\xA9", sizeof buf, nullptr, ENCODING_DEFAULT));
  CHECK(allocEncoded("plain") == "plain");
  // The layer's own US-ASCII rows keep their policies in this locale too.
  CHECK(convert("UTF-8", "\xC3\xA9", current, CODESET_POLICY_SUBSTITUTE) == "\x1A");
  CHECK(convert(current, "a\xE9\x62", "UTF-8", CODESET_POLICY_SKIP) == "ab");
  // UTF-16LE to and from the current encoding goes through the C library.
  CHECK(convert(current, "ab", "UTF-16LE") == "a\0b\0"s);
  CHECK(convert(current, "a\x80", "UTF-16LE") == "<failed>");
  CHECK(convert("UTF-16LE", "a\0b\0"s, current) == "ab");
  CHECK(convert("UTF-16LE", "\xE9\0"s, current) == "<failed>");
  CHECK(convert("UTF-16BE", "\0a"s, current) == "a");
  finish();
}

void inUtf8Locale() {
  const char* current = enterLocale("C.UTF-8", "UTF-8", "windows-65001", ENCODING_UTF8);
  // Same id on both sides: validated and copied.
  CHECK(convert("UTF-8", "\xE2\x82\xAC", current) == "\xE2\x82\xAC");
  CHECK(convert(current, "\xE2\x82\xAC", "UTF-8") == "\xE2\x82\xAC");
  CHECK(convert("UTF-8", "\xE2\x82", current) == "<failed>");
  CHECK(convert("UTF-8", "\xED\xA0\x80", current) == "<failed>");
  CHECK(allocEncoded("\xE2\x82\xAC") == "\xE2\x82\xAC");
  CHECK(Unicode_IsValid("\xE2\x82\xAC", -1, ENCODING_DEFAULT));
  CHECK(!Unicode_IsValid("\xE2\x82", -1, ENCODING_DEFAULT));
  char* text = Unicode_AllocWithLength("\xC3\xA9", -1, ENCODING_DEFAULT);
  CHECK(text && std::strcmp(text, "\xC3\xA9") == 0);
  Mem_Free(text);
  finish();
}

void inLatin1Locale() {
  // Conversions that do not involve the current encoding leave the locale unread.
  CHECK(convert("UTF-8", "\xC3\xA9", "UTF-16LE") == "\xE9\0"s);
  CHECK(convert("US-ASCII", "a\xE9", "UTF-8", CODESET_POLICY_SKIP) == "a");
  testsupport::TempDir dir;
  CHECK(testsupport::buildLatin1Locale(dir.path(), "test_latin1"));
  setenv("LOCPATH", dir.path().c_str(), 1);
  const char* current = enterLocale("test_latin1", "ISO-8859-1", "windows-28591", ENCODING_ISO_8859_1);
  // Both ways through the C library, and the pairs the layer lacks are filled in.
  CHECK(convert("UTF-8", "a\xC3\xA9\xC3\xBF", current) == "a\xE9\xFF");
  CHECK(convert("UTF-16LE", "a\0\xE9\0"s, current) == "a\xE9");
  CHECK(convert("UTF-16BE", "\0a\0\xE9"s, current) == "a\xE9");
  CHECK(convert(current, "a\xE9", "UTF-16LE") == "a\0\xE9\0"s);
  CHECK(convert(current, "a\xE9", "UTF-8") == "a\xC3\xA9");
  CHECK(convert(current, "\x80\xFF", current) == "\x80\xFF");
  // A character the locale cannot hold fails whole, under every policy.
  CHECK(convert("UTF-8", "a\xE2\x82\xAC", current) == "<failed>");
  CHECK(convert("UTF-8", "a\xE2\x82\xAC", current, CODESET_POLICY_SUBSTITUTE) == "<failed>");
  CHECK(convert("UTF-16LE", "\xAC\x20"s, current) == "<failed>");
  // Lone surrogates and odd lengths fail here as they do towards UTF-8.
  CHECK(convert("UTF-16LE", "a\0\x00\xDC"s, current) == "<failed>");
  CHECK(convert("UTF-16LE", "a\0\x3D\xD8"s, current) == "<failed>");
  CHECK(convert("UTF-16LE", "a\0b"s, current) == "<failed>");
  CHECK(convert("UTF-16BE", "\xD8\x3D\0a"s, current) == "<failed>");
  CHECK(convert("UTF-16BE", "\0a\0"s, current) == "<failed>");
  CHECK(convert("UTF-8", "\xED\xA0\x80", current) == "<failed>");
  CHECK(allocEncoded("\xC3\xA9") == "\xE9");
  CHECK(allocEncoded("\xE2\x82\xAC") == "<failed>");
  char buf[4];
  size_t copied = 99;
  CHECK(Unicode_CopyToBuffer(buf, "\xC3\xA9t\xC3\xA9", sizeof buf, &copied, ENCODING_DEFAULT));
  CHECK(copied == 3 && std::memcmp(buf, "\xE9t\xE9", 4) == 0);
  CHECK(!Unicode_CopyToBuffer(buf, "\xC3\xA9t\xC3\xA9s", sizeof buf, &copied, ENCODING_DEFAULT));
  CHECK(copied == 3 && buf[3] == '\0');
  char* text = Unicode_AllocWithLength("\xE9t\xE9", -1, ENCODING_DEFAULT);
  CHECK(text && std::strcmp(text, "\xC3\xA9t\xC3\xA9") == 0);
  Mem_Free(text);
  finish();
}

// A double-byte character set: a copy that does not fit stops between characters.
void inDoubleByteLocale() {
  testsupport::TempDir dir;
  CHECK(testsupport::buildCtypeLocale(dir.path(), "test_gbk", "GBK", 2,
                                      "<U4E2D> /xd6/xd0\n<U6587> /xce/xc4\n"));
  setenv("LOCPATH", dir.path().c_str(), 1);
  const char* current = enterLocale("test_gbk", "GBK", "windows-936", Unicode_EncodingNameToEnum("GBK"));
  const char* zhongwen = "\xE4\xB8\xAD\xE6\x96\x87";  // two characters, two bytes each in GBK
  CHECK(allocEncoded(zhongwen) == "\xD6\xD0\xCE\xC4");
  CHECK(convert(current, "\xD6\xD0"s + 'a', "UTF-8") == "\xE4\xB8\xAD"s + 'a');
  CHECK(convert(current, "\xD6", "UTF-8") == "<failed>");  // cut off inside a character
  const size_t sizes[] = {4, 5, 2};
  const std::string expected[] = {"\xD6\xD0"s, "\xD6\xD0\xCE\xC4"s, ""s};
  for (size_t i = 0; i < 3; i++) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    size_t copied = 99;
    bool whole = Unicode_CopyToBuffer(buf, zhongwen, sizes[i], &copied, ENCODING_DEFAULT);
    CHECK(whole == (i == 1));
    CHECK(std::string(buf, copied) == expected[i]);
    CHECK(buf[copied] == '\0');
  }
  char buf[8];
  size_t copied = 99;
  CHECK(Unicode_CopyToBuffer(buf, "ab\xE4\xB8\xAD", 4, &copied, ENCODING_DEFAULT) == false);
  CHECK(copied == 2 && std::strcmp(buf, "ab") == 0);
  finish();
}

// A character set the table does not know: the current encoding is unknown and conversions with it fail
// without ending the process.
void inUnknownLocale() {
  testsupport::TempDir dir;
  CHECK(testsupport::buildNumericLocale(dir.path(), "test_unknown",
                                        "decimal_point \".\"\nthousands_sep \"\"\n"));
  setenv("LOCPATH", dir.path().c_str(), 1);
  const char* current = enterLocale("test_unknown", "TEST-ASCII", "TEST-ASCII", ENCODING_UNKNOWN);
  CHECK(convert("UTF-8", "a", current) == "<failed>");
  CHECK(convert(current, "a", current) == "<failed>");
  CHECK(allocEncoded("a") == "<failed>");
  CHECK(Unicode_EncodingToUtf8("a", 1, ENCODING_DEFAULT) == nullptr);
  CHECK(!Unicode_IsValid("a", 1, ENCODING_DEFAULT));
  char buf[4];
  CHECK(!Unicode_CopyToBuffer(buf, "a", sizeof buf, nullptr, ENCODING_DEFAULT));
  // The layer's own pairs do not depend on the locale.
  CHECK(convert("UTF-8", "\xC3\xA9", "UTF-16LE") == "\xE9\0"s);
  finish();
}

class CurrentEncodingTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CurrentEncodingTest, CLocaleIsUsAsciiWithoutBestFit) {
  EXPECT_EXIT(inCLocale(), testing::ExitedWithCode(0), "^$");
}

TEST_F(CurrentEncodingTest, Utf8LocaleValidatesSameIdConversions) {
  EXPECT_EXIT(inUtf8Locale(), testing::ExitedWithCode(0), "^$");
}

TEST_F(CurrentEncodingTest, Latin1LocaleConvertsBothWaysThroughTheCLibrary) {
  EXPECT_EXIT(inLatin1Locale(), testing::ExitedWithCode(0), "^$");
}

TEST_F(CurrentEncodingTest, DoubleByteLocaleNeverSplitsACharacter) {
  EXPECT_EXIT(inDoubleByteLocale(), testing::ExitedWithCode(0), "^$");
}

TEST_F(CurrentEncodingTest, UnknownCharacterSetFailsConversionsWithoutEndingTheProcess) {
  EXPECT_EXIT(inUnknownLocale(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
