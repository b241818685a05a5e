// The engine's extensions and its departures from the standard format, as one table of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lib/string/internal/format.h"
#include "tests/lib/string/format_test_util.h"

namespace {

using strtest::formatAlloc;
using strtest::Formatted;

// One table row: a label for failure messages, a thunk that makes the call, the expected text and
// the expected result. A result of -1 means the call must return -1 and the text is not checked.
// Any other result, here always -2 from CASE, means the call must return the byte length of
// expected.
struct Case {
  const char* what;
  std::function<Formatted()> run;
  std::string expected;  // ignored when the call must fail
  int result;            // -2: the length of expected
};

// The lambda captures nothing, so every argument must be a literal or a namespace constant.
// __VA_OPT__ drops the comma when no argument follows the format, which lets rows such as "%a" and
// "abc%" compile with the format alone.
#define CASE(what, expected, fmt, ...)                                             \
  Case {                                                                           \
    what, [] { return formatAlloc(fmt __VA_OPT__(, ) __VA_ARGS__); }, expected, -2 \
  }
// The expected text stays empty because the table test checks only the return value when the
// result is -1.
#define FAILS(what, fmt, ...)                                                \
  Case {                                                                     \
    what, [] { return formatAlloc(fmt __VA_OPT__(, ) __VA_ARGS__); }, "", -1 \
  }

// Shared by the floating rows; -kInf and -kNan flip the sign bit, which is how "-INF" and
// "-0000nan" get their minus sign.
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Builds a new vector on each call; each thunk runs only when the table test calls it, so a row's
// arguments are evaluated at that point and not here.
std::vector<Case> cases() {
  return {
      // Positional arguments.
      CASE("positional, second first", "b a", "%2$s %1$s", "a", "b"),
      CASE("positional, repeated", "a a", "%1$s %1$s", "a"),
      CASE("positional width", "   42", "%2$*1$d", 5, 42),
      CASE("positional precision", "3.14", "%1$.*2$f", 3.14159, 2),
      CASE("positional then sequential", "b c", "%2$s %s", "a", "b", "c"),
      CASE("sequential then positional", "a a", "%s %1$s", "a"),
      CASE("positional mixed types", "7 2.500000 x 18446744073709551615", "%3$d %2$f %4$s %1$llu", ~0ULL, 2.5,
           7, "x"),
      CASE("positional past the initial table", "10 9 8 1", "%10$d %9$d %8$d %1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9,
           10),
      CASE("positional skipping an argument", "3 1", "%3$d %1$d", 1, 2, 3),
      CASE("positional long double", "1.5", "%1$Lg", 1.5L),
      // Grouping in the default locale: no grouping string, so no separators.
      CASE("grouping in the C locale", "1234567", "%'d", 1234567),
      CASE("grouping float in the C locale", "1234567.500", "%'.3f", 1234567.5),
      // Length modifiers.
      CASE("I64u", "18446744073709551615", "%I64u", ~0ULL),
      CASE("llu", "18446744073709551615", "%llu", ~0ULL),
      CASE("I64d", "-9223372036854775808", "%I64d", INT64_MIN),
      CASE("I64x", "fedcba9876543210", "%I64x", 0xFEDCBA9876543210ULL),
      CASE("I32d", "-5", "%I32d", -5),
      CASE("I alone is 64-bit", "1099511627776", "%Iu", size_t{1} << 40),
      CASE("Z is 64-bit", "1099511627776", "%Zu", size_t{1} << 40),
      CASE("q", "-1099511627776", "%qd", -(1LL << 40)),
      CASE("L on an integer", "-1099511627776", "%Ld", -(1LL << 40)),
      CASE("l is 64-bit", "9223372036854775808", "%lu", 1UL << 63),
      CASE("z t", "-3 4", "%zd %td", static_cast<ssize_t>(-3), static_cast<ptrdiff_t>(4)),
      CASE("hh wraps", "-1 255", "%hhd %hhu", 255, 255),
      CASE("h wraps", "-1 65535", "%hd %hu", 65535, 65535),
      // Extra conversions.
      CASE("D O U", "-5 10 18446744073709551615", "%D %O %U", -5L, 8L, ~0UL),
      CASE("C", "A", "%C", u'A'),
      CASE("S", "   ab", "%5S", u"ab"),
      // %p: upper-case digits, no prefix, no minimum.
      CASE("p", "1A2B", "%p", reinterpret_cast<void*>(0x1A2B)),
      CASE("p zero-padded", "00001A2B", "%08p", reinterpret_cast<void*>(0x1A2B)),
      CASE("p with #", "1A2B", "%#p", reinterpret_cast<void*>(0x1A2B)),
      CASE("p precision", "001A2B", "%.6p", reinterpret_cast<void*>(0x1A2B)),
      CASE("p left", "1A2B  |", "%-6p|", reinterpret_cast<void*>(0x1A2B)),
      CASE("p null", "0", "%p", nullptr),
      CASE("p full width", "FFFF8000DEADBEEF", "%p", reinterpret_cast<void*>(0xFFFF8000DEADBEEFULL)),
      CASE("lock name", "X-7F00AB", "X-%p", reinterpret_cast<void*>(0x7F00AB)),
      // Wide strings (UTF-16) come out as UTF-8.
      CASE("ls", "h\xC3\xA9llo \xE2\x82\xAC", "%ls", u"h\u00E9llo \u20AC"),
      CASE("ls surrogate pair", "\xF0\x9F\x98\x80!", "%ls", u"\U0001F600!"),
      CASE("ls lone high surrogate last", "ab", "%ls", u"ab\xD83D"),
      CASE("ls lone low surrogate",
           "a\xED\xB0\x80"
           "b",
           "%ls",
           u"a\xDC00"
           "b"),
      CASE("ls high surrogate without partner", "\xED\xA0\x80x", "%ls", u"\xD800x"),
      CASE("ls null", "(null)", "%ls", static_cast<const char16_t*>(nullptr)),
      CASE("ls precision stops before a character", "a\xC3\xA9", "%.4ls", u"a\u00E9\u20AC"),
      CASE("ls precision exact", "a\xC3\xA9\xE2\x82\xAC", "%.6ls", u"a\u00E9\u20AC"),
      CASE("ls precision before a pair", "a", "%.4ls", u"a\U0001F600"),
      CASE("ls width counts bytes", "  \xC3\xA9", "%4ls", u"\u00E9"),
      CASE("ls empty", "[]", "[%ls]", u""),
      // UTF-8-safe precision of %s.
      CASE("s precision cuts before a sequence", "abcd", "%.5s", "abcd\xC3\xA9"),
      CASE("s precision keeps a whole sequence", "abcd\xC3\xA9", "%.6s", "abcd\xC3\xA9"),
      CASE("s precision inside a three-byte sequence", "", "%.2s",
           "\xE2\x82\xAC"
           "x"),
      CASE("s precision in a four-byte sequence", "a", "%.4s", "a\xF0\x9F\x98\x80"),
      CASE("s precision past the text", "ab", "%.9s", "ab"),
      CASE("s null", "(null)", "%s", static_cast<const char*>(nullptr)),
      CASE("s null with precision", "(nu", "%.3s", static_cast<const char*>(nullptr)),
      CASE("s with the 0 flag pads with zeros", "000ab", "%05s", "ab"),
      // Characters that are no conversion print themselves and take no argument.
      CASE("a", "a", "%a"),
      CASE("A then d", "A7", "%A%d", 7),
      CASE("a with width", "    a", "%5a"),
      CASE("unknown conversion", "y|", "%y|"),
      CASE("percent with width", "    %", "%5%"),
      CASE("percent at the end", "abc", "abc%"),
      CASE("flags at the end", "abc", "abc%-5"),
      // Floating extras.
      CASE("e of zero", "0.000000e+00", "%e", 0.0),
      CASE("E of negative infinity", "-INF", "%E", -kInf),
      CASE("f of infinity, 0 flag", "00inf", "%05f", kInf),
      CASE("infinity with +", "+inf", "%+f", kInf),
      CASE("infinity ignores precision", "inf", "%.1f", kInf),
      CASE("infinity left", "-inf  |", "%-6g|", -kInf),
      CASE("NaN upper with space", " NAN", "% F", kNan),
      CASE("NaN zero padded", "-0000nan", "%08e", -kNan),
      CASE("#g carry into the e form", "1.00000e+06", "%#g", 999999.5),
      CASE("#G carry, precision 3", "1.00E+10", "%#.3G", 9.9999e9),
      CASE("#g carry in the f form", "10.0000", "%#g", 9.9999995),
      CASE("L takes a long double", "1.500000 2.25", "%Lf %Lg", 1.5L, 2.25L),
      // Stars.
      CASE("negative star width", "42   |", "%*d|", -5, 42),
      CASE("negative star precision", "42", "%.*d", -1, 42),
      CASE("star width and precision", "  003", "%*.*d", 5, 3, 3),
      // Failures.
      FAILS("width too large", "%2147483648d", 1),
      FAILS("precision too large", "%.2147483648d", 1),
      FAILS("argument position too large", "%2147483648$d", 1),
      FAILS("star position too large", "%*2147483648$d", 1, 2),
      FAILS("position too large after a valid one", "%1$d %4294967296$d", 1, 2),
      FAILS("wide character not in the C locale", "%C", u'\u00E9'),
  };
}

// Rows run in order and each uses EXPECT, so one bad row does not hide the rest. For example, "b
// a" must come back with a return of 3 and exactly those bytes.
TEST(FormatExtensions, Table) {
  for (const Case& c : cases()) {
    Formatted got = c.run();
    // For a failing call only -1 is required; the text the helper builds on failure is not looked
    // at.
    if (c.result == -1) {
      EXPECT_EQ(got.ret, -1) << c.what;
    } else {
      EXPECT_EQ(got.ret, static_cast<int>(c.expected.size())) << c.what;
      EXPECT_EQ(got.text, c.expected) << c.what;
    }
  }
}

// Each %n stores the number of bytes written so far into the type its modifier names. Trace: "ab"
// gives hh=2, "cd" gives h=4, "e" gives i=5, and "fgh" gives 8 for l, ll and z, because %lln and
// %zn follow with no text between them.
TEST(FormatExtensions, CountStoresInTheModifiersWidth) {
  signed char hh = 0;
  short h = 0;
  int i = 0;
  long l = 0;
  long long ll = 0;
  size_t z = 0;
  Formatted f = formatAlloc("ab%hhncd%hne%nfgh%ln%lln%zn|", &hh, &h, &i, &l, &ll, &z);
  EXPECT_EQ(f.text, "abcdefgh|");
  EXPECT_EQ(hh, 2);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(l, 8);
  EXPECT_EQ(ll, 8);
  EXPECT_EQ(z, 8u);

  // The count includes bytes that a fixed buffer could not hold.
  int n = 0;
  // Four bytes hold "abc" and the NUL, yet %n stores 7, the count of all bytes before it. The
  // return value of 8 also counts the "!" after %n.
  char buf[4];
  EXPECT_EQ(strtest::formatInto(buf, sizeof buf, "abcdefg%n!", &n), 8);
  EXPECT_EQ(n, 7);
  EXPECT_STREQ(buf, "abc");
}

TEST(FormatExtensions, FixedModeCutsAndCounts) {
  char buf[4];
  // The return value is the full length of "12345", which is 5, while the buffer keeps the first
  // size-1 bytes and a NUL.
  EXPECT_EQ(strtest::formatInto(buf, sizeof buf, "%d", 12345), 5);
  EXPECT_STREQ(buf, "123");

  // Size 0 stores nothing.
  char untouched[2] = {'x', 'y'};
  // With size 0 nothing is written, not even a NUL, so 'x' must survive; the length of "abc" is
  // still returned.
  EXPECT_EQ(strtest::formatInto(untouched, 0, "%s", "abc"), 3);
  EXPECT_EQ(untouched[0], 'x');

  // Size 1 stores only the NUL.
  EXPECT_EQ(strtest::formatInto(untouched, 1, "%s", "abc"), 3);
  // Size 1 leaves room only for the terminator, and the next byte must stay 'y'.
  EXPECT_EQ(untouched[0], '\0');
  EXPECT_EQ(untouched[1], 'y');

  // A text longer than INT_MAX bytes fails even when only its length is counted.
  EXPECT_EQ(strtest::formatInto(buf, sizeof buf, "%2147483647d%d", 1, 2), -1);
  EXPECT_EQ(strtest::formatInto(buf, sizeof buf, "%2147483646d%d", 1, 2), 2147483647);
}

// The pairs below fix the sizing rule. initialAllocation gives 1 for 0 and otherwise a multiple of
// 64 above its argument: 63 gives 64, and 64 gives 128. grownAllocation keeps the size when it
// already covers the need (64 for 64), doubles from 64 until the need fits (64, 128, 256 for 200),
// and goes from 1 straight to 7.
TEST(FormatExtensions, AllocatingModeSizes) {
  using lib::string::internal::grownAllocation;
  using lib::string::internal::initialAllocation;
  EXPECT_EQ(initialAllocation(0), 1u);
  EXPECT_EQ(initialAllocation(1), 64u);
  EXPECT_EQ(initialAllocation(63), 64u);
  EXPECT_EQ(initialAllocation(64), 128u);
  EXPECT_EQ(initialAllocation(127), 128u);
  EXPECT_EQ(grownAllocation(64, 64), 64u);
  EXPECT_EQ(grownAllocation(64, 65), 128u);
  EXPECT_EQ(grownAllocation(64, 200), 256u);
  EXPECT_EQ(grownAllocation(128, 129), 256u);
  EXPECT_EQ(grownAllocation(1, 7), 7u);

  // An empty format gives an empty string.
  Formatted empty = formatAlloc("");
  EXPECT_EQ(empty.ret, 0);
  EXPECT_EQ(empty.text, "");
}

// The engine's allocations have the sizes above. The program is linked with malloc and realloc wrapped, so
// the sizes asked of the allocator are seen exactly; what the allocator hands back depends on its state.
thread_local bool recording = false;
// Each wrapped malloc or realloc overwrites this value while recording is set, so it ends up
// holding the last size asked for.
thread_local size_t lastRequest = 0;

// Recording is on only around the engine call, so allocations made by gtest or by Mem_Free are not
// counted. Because the flag is thread_local, allocations made by other threads are not counted
// either.
size_t requestedSizeOfResult(const char* fmt, ...) {
  char* out = nullptr;
  va_list ap;
  va_start(ap, fmt);
  recording = true;
  lastRequest = 0;
  // A null output pointer with size 0 selects allocating mode, as in formatAlloc.
  int n = Str_Vsnprintf(&out, 0, fmt, ap);
  recording = false;
  va_end(ap);
  EXPECT_GE(n, 0);
  Mem_Free(out);
  return lastRequest;
}

// In each case the last size asked for equals initialAllocation of the text length. The empty text
// gives 1, 5 bytes give 64, 100 give 128, and 300 give 320, which is five blocks of 64 rather than
// a power of two.
TEST(FormatExtensions, AllocatingModeUsesThoseSizes) {
  EXPECT_EQ(requestedSizeOfResult(""), 1u);
  EXPECT_EQ(requestedSizeOfResult("%s", "short"), 64u);
  std::string hundred(100, 'h');
  EXPECT_EQ(requestedSizeOfResult("%s", hundred.c_str()), 128u);
  std::string more(300, 'm');
  EXPECT_EQ(requestedSizeOfResult("%s", more.c_str()), 320u);
}

TEST(FormatExtensions, AllocatingModeGrowsAcrossManyPieces) {
  // Outputs far past the first allocation, reached by literal runs, padding, strings and numbers.
  std::string longText(10000, 'q');
  // The length adds up as 10000 q's, "|", 5000 for the padded 7, "|", 3000 for the left-aligned x,
  // "|", and 2002 for "1." followed by 2000 zeros.
  Formatted f = formatAlloc("%s|%5000d|%-3000s|%.2000f", longText.c_str(), 7, "x", 1.0);
  ASSERT_EQ(f.ret, 10000 + 1 + 5000 + 1 + 3000 + 1 + 2002);
  EXPECT_EQ(f.text.substr(0, 10000), longText);
  EXPECT_EQ(f.text.substr(10000, 2), "| ");
  // The right-aligned field runs from byte 10001 to byte 15000, so the 7 sits at 15000 and the
  // next "|" at 15001. The "x" field then starts at 15002 and is followed by a blank.
  EXPECT_EQ(f.text.substr(15000, 2), "7|");
  EXPECT_EQ(f.text.substr(15002, 2), "x ");
  EXPECT_EQ(f.text.substr(f.text.size() - 3), "000");

  // Many small conversions, each growing the buffer a little.
  std::string expected;
  // 300 copies of "9," make 600 bytes.
  for (int i = 0; i < 300; ++i) expected += "9,";
  char* out = nullptr;
  // A C-style variadic lambda so a va_list can be passed to Str_Vsnprintf directly. It writes
  // through the captured out, which starts null so the call allocates.
  auto call = [&](const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = Str_Vsnprintf(&out, 0, f, ap);
    va_end(ap);
    return n;
  };
  // Every %d reads the same argument position from a list long enough for all of them.
  std::string positional;
  // 300 conversions that all read position 1, so the single argument 9 serves every one of them.
  for (int i = 0; i < 300; ++i) positional += "%1$d,";
  ASSERT_EQ(call(positional.c_str(), 9), static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(out), expected);
  Mem_Free(out);
}

}  // namespace

extern "C" {
// These declarations rely on linking with the GNU ld --wrap option for malloc and realloc. With
// it, calls to malloc reach __wrap_malloc, and __real_malloc names the allocator's own function.
void* __real_malloc(size_t size);
void* __real_realloc(void* p, size_t size);

// Each request is forwarded unchanged; the size is only noted while a thread has recording set.
void* __wrap_malloc(size_t size) {
  if (recording) lastRequest = size;
  return __real_malloc(size);
}

void* __wrap_realloc(void* p, size_t size) {
  if (recording) lastRequest = size;
  return __real_realloc(p, size);
}
}
