// String functions over the engine, and the UTF-16 conversion behind %ls.
#include "lib/string/str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/string/internal/utf16.h"
#include "tests/lib/string/format_test_util.h"

namespace {

// Packs its variadic arguments into a va_list so the va_list form of the print can be called
// directly, and returns that call's result unchanged.
int printVToBuffer(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = Str_PrintVToBuffer(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// Filling the buffer with 'x' first means a missing terminator or bytes left past the cut would
// show in the string compare.
TEST(StrPrintVToBuffer, CutsOnUtf8Boundary) {
  const char* text = "abcd\xC3\xA9!";  // seven bytes
  struct Row {
    size_t size;
    int result;
    const char* stored;
  };
  // Each row gives the buffer size, the expected return (-1 when the text is cut) and what stays
  // in the buffer. For size 6, five bytes of room end on the lead byte of the two-byte sequence,
  // so the cut steps back to "abcd". For size 7 that sequence fits but '!' does not, so the result
  // is still -1. For size 8 all seven bytes and the NUL fit, and 7 comes back.
  for (const Row& r : {Row{6, -1, "abcd"}, Row{7, -1, "abcd\xC3\xA9"}, Row{8, 7, "abcd\xC3\xA9!"},
                       Row{5, -1, "abcd"}, Row{1, -1, ""}}) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(printVToBuffer(buf, r.size, "%s", text), r.result) << r.size;
    EXPECT_STREQ(buf, r.stored) << r.size;
  }
  // A three-byte sequence cut after one or two of its bytes.
  char buf[8];
  // Size 4 leaves three bytes of room, which is "ab" plus the lead byte. Size 5 leaves room for
  // two of the sequence's bytes. Both cuts fall back to "ab".
  EXPECT_EQ(printVToBuffer(buf, 4, "ab\xE2\x82\xAC"), -1);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(printVToBuffer(buf, 5, "ab\xE2\x82\xAC"), -1);
  EXPECT_STREQ(buf, "ab");
}

TEST(StrPrintToBuffer, ReturnsTheLength) {
  char buf[20];
  // "windows-" is eight characters and "1252" four, so the returned 12 does not count the
  // terminator.
  EXPECT_EQ(Str_PrintToBuffer(buf, sizeof buf, "windows-%u", 1252u), 12);
  EXPECT_STREQ(buf, "windows-1252");
}

TEST(StrPrintToBufferDeathTest, PanicsWhenTheTextDoesNotFit) {
  char buf[4];
  // A four-byte buffer holds at most three characters. The pattern requires the source file, a
  // line number and a hex number after "Buffer too small".
  EXPECT_DEATH(Str_PrintToBuffer(buf, sizeof buf, "%s", "too long"),
               "PANIC: .*str\\.cpp:[0-9]+ Buffer too small 0x[0-9a-f]+\n");
  // An engine failure is no short text either: a wide character the C locale cannot convert.
  char roomy[64];
  // The 64-byte buffer rules out a real shortage, yet the same panic message is expected.
  EXPECT_DEATH(Str_PrintToBuffer(roomy, sizeof roomy, "x%C", u'\u00E9'),
               "PANIC: .*str\\.cpp:[0-9]+ Buffer too small 0x[0-9a-f]+\n");
}

TEST(StrCopyChecked, CopiesWhatFits) {
  char buf[4];
  // The return value is the destination. "abc" plus its NUL fills exactly four bytes, while "abcd"
  // needs five and panics.
  EXPECT_EQ(Str_CopyChecked(buf, "abc", sizeof buf), buf);
  EXPECT_STREQ(buf, "abc");
  EXPECT_DEATH(Str_CopyChecked(buf, "abcd", sizeof buf),
               "PANIC: .*str\\.cpp:[0-9]+ Buffer too small 0x[0-9a-f]+\n");
}

TEST(StrPrintAlloc, LengthAndText) {
  size_t len = 99;
  // len is preset to 99 so the check shows it is overwritten: "public.zova." is 12 characters,
  // then 4, 1 and 1 more make 18.
  char* s = Str_PrintAlloc(&len, "public.zova.%x.%x", 0x1a2bu, 7u);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "public.zova.1a2b.7");
  EXPECT_EQ(len, 18u);
  Mem_Free(s);

  // A null length pointer is accepted here.
  s = Str_PrintAllocOrPanic(nullptr, "%llu.%llx.%llx", 0ULL, 0xFFULL, 0x10ULL);
  EXPECT_STREQ(s, "0.ff.10");
  Mem_Free(s);

  // An empty result is still an allocated, non-null string of length 0, not a failure.
  s = Str_PrintAlloc(&len, "%s", "");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  EXPECT_EQ(len, 0u);
  Mem_Free(s);
}

char* printVAlloc(size_t* len, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* s = Str_PrintVAlloc(len, fmt, ap);
  va_end(ap);
  return s;
}

// Same as printVAlloc, but for the panicking form, with no length output.
char* printVAllocOrPanic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* s = Str_PrintVAllocOrPanic(nullptr, fmt, ap);
  va_end(ap);
  return s;
}

TEST(StrPrintAlloc, FailureIsNullOrPanic) {
  // A wide character the C locale cannot convert fails the whole call.
  size_t len = 5;
  // len starts at 5 and must still be 5 afterwards, so on failure the length output is left
  // untouched and null is returned. The panicking form reports NOT_IMPLEMENTED, not "Buffer too
  // small".
  EXPECT_EQ(printVAlloc(&len, "x%C", u'\u00E9'), nullptr);
  EXPECT_EQ(len, 5u);
  EXPECT_DEATH(printVAllocOrPanic("x%C", u'\u00E9'), "PANIC: NOT_IMPLEMENTED .*str\\.cpp:[0-9]+\n");
}

TEST(StrStartsWith, Prefixes) {
  // An empty prefix matches any string, including an empty one. A prefix longer than the string
  // never matches.
  EXPECT_TRUE(Str_StartsWith("tcp:host=127.0.0.1", "tcp:"));
  EXPECT_TRUE(Str_StartsWith("tcp:host=127.0.0.1", ""));
  EXPECT_TRUE(Str_StartsWith("", ""));
  EXPECT_FALSE(Str_StartsWith("tcp", "tcp:"));
  EXPECT_FALSE(Str_StartsWith("udp:x", "tcp:"));
}

// One case for the step conversion: UTF-16 input, the output bytes allowed, lenient mode, expected
// return code, the bytes written and the input units consumed.
struct StepRow {
  std::u16string in;
  size_t outSize;
  bool lenient;
  int result;
  std::string out;
  size_t consumed;
};

TEST(StrUtf16ToUtf8Step, Table) {
  // In strict mode, a lone low surrogate, or a high one followed by a non-surrogate, stops with
  // INVALID and leaves that unit unread. Lenient mode writes it as a three-byte sequence and goes
  // on. A high surrogate at the very end gives PARTIAL_SURROGATE in both modes.
  const std::vector<StepRow> rows = {
      {u"a\u00E9\u20AC", 16, false, STR_UTF16_DONE, "a\xC3\xA9\xE2\x82\xAC", 3},
      {u"\U0010FFFF", 16, false, STR_UTF16_DONE, "\xF4\x8F\xBF\xBF", 2},
      {u"\u07FF\u0800", 16, false, STR_UTF16_DONE, "\xDF\xBF\xE0\xA0\x80", 2},
      {u"ab\xD83D", 16, false, STR_UTF16_PARTIAL_SURROGATE, "ab", 2},
      {u"ab\xD83D", 16, true, STR_UTF16_PARTIAL_SURROGATE, "ab", 2},
      {u"a\xDC00"
       u"b",
       16, false, STR_UTF16_INVALID, "a", 1},
      {u"a\xDC00"
       u"b",
       16, true, STR_UTF16_DONE,
       "a\xED\xB0\x80"
       "b",
       3},
      {u"\xD800x", 16, false, STR_UTF16_INVALID, "", 0},
      {u"\xD800x", 16, true, STR_UTF16_DONE, "\xED\xA0\x80x", 2},
      // Nothing is written for a character that does not fit whole.
      {u"a\u20AC", 3, false, STR_UTF16_OUTPUT_FULL, "a", 1},
      {u"a\U0001F600", 4, false, STR_UTF16_OUTPUT_FULL, "a", 1},
      {u"a\U0001F600", 5, false, STR_UTF16_DONE, "a\xF0\x9F\x98\x80", 3},
      {u"", 0, false, STR_UTF16_DONE, "", 0},
  };
  for (const StepRow& r : rows) {
    const char16_t* in = r.in.data();
    char buf[16];
    char* out = buf;
    // Both pointers are passed by address and advanced in place, and how far they moved is what
    // the out and consumed columns check. With outSize 4: "a" takes one byte, the four-byte
    // sequence would need four more but only three remain, so OUTPUT_FULL comes after one unit.
    int rc = Str_Utf16ToUtf8Step(&in, r.in.data() + r.in.size(), &out, buf + r.outSize, r.lenient);
    EXPECT_EQ(rc, r.result) << r.out;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(out - buf)), r.out);
    EXPECT_EQ(static_cast<size_t>(in - r.in.data()), r.consumed) << r.out;
  }
}

TEST(StrWideToUtf8Alloc, GrowsAndCaps) {
  // Three-byte characters need more than twice the units: the conversion grows and starts again.
  std::u16string euros(50, u'\u20AC');
  // A length of -1 reads up to the zero unit.
  char* s = Str_WideToUtf8Alloc(euros.c_str(), -1);
  ASSERT_NE(s, nullptr);
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "\xE2\x82\xAC";
  EXPECT_EQ(std::string(s), expected);
  EXPECT_EQ(std::memcmp(s + expected.size(), "\0\0\0\0", 4), 0);  // four zero bytes end it
  Mem_Free(s);

  // At the cap the text converted so far, whole characters only.
  s = Str_WideToUtf8Alloc(euros.c_str(), 10);
  // With a limit of 10 the result keeps three euro signs, 9 bytes, since a fourth would make 12.
  EXPECT_EQ(std::string(s), expected.substr(0, 9));
  Mem_Free(s);

  // A zero limit gives an empty string rather than null, even for non-empty input.
  s = Str_WideToUtf8Alloc(u"abc", 0);
  EXPECT_STREQ(s, "");
  Mem_Free(s);

  s = Str_WideToUtf8Alloc(u"", -1);
  EXPECT_STREQ(s, "");
  Mem_Free(s);
}

}  // namespace
