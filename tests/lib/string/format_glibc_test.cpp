// The engine against glibc's snprintf for every standard combination of flags, width, precision and length
// modifier that both define (C locale, ASCII text, finite values with the 0 flag), in allocating mode and
// in fixed mode with a buffer that cuts the text.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/lib/string/format_test_util.h"

namespace {

// Keeps running totals over every generated format. Each format is checked first in allocating
// mode and then, if that matches, in fixed mode with a buffer that cuts the text.
class Comparer {
 public:
  long cases = 0;
  long failures = 0;

  template <typename... A>
  void compare(const std::string& fmt, const std::string& valueText, A... args) {
    ++cases;
    char expect[2048];
    // glibc's text is the reference. The ASSERT returns only from this compare, so the loops go on
    // with the next format.
    int en = std::snprintf(expect, sizeof expect, fmt.c_str(), args...);
    ASSERT_TRUE(en >= 0 && en < static_cast<int>(sizeof expect)) << fmt;
    std::string expected(expect, static_cast<size_t>(en));

    // If allocating mode does not match, the fixed-mode check is skipped so that one fault is
    // reported only once.
    strtest::Formatted got = strtest::formatAlloc(fmt.c_str(), args...);
    if (got.ret != en || got.text != expected) {
      report(fmt, valueText, expected, got.text + "\" (result " + std::to_string(got.ret) + ")");
      return;
    }
    // Fixed mode with a buffer holding about half the text: the same bytes and result as glibc.
    size_t size = static_cast<size_t>(en) / 2 + 1;
    char theirs[2048];
    char ours[2048];
    // Both buffers are filled with 'x' through size+1. Comparing that extra byte shows any write
    // past the stated size.
    std::memset(theirs, 'x', size + 1);
    std::memset(ours, 'x', size + 1);
    int tn = std::snprintf(theirs, size, fmt.c_str(), args...);
    int on = strtest::formatInto(ours, size, fmt.c_str(), args...);
    if (on != tn || std::memcmp(ours, theirs, size + 1) != 0) {
      report(fmt + " in " + std::to_string(size) + " bytes", valueText, std::string(theirs, size),
             std::string(ours, size) + "\" (result " + std::to_string(on) + ")");
    }
  }

 private:
  void report(const std::string& fmt, const std::string& value, const std::string& e, const std::string& a) {
    // Every failure is counted, but only the first 30 are printed, which keeps the log readable
    // when a whole family of formats fails.
    if (++failures <= 30) {
      ADD_FAILURE() << "format \"" << fmt << "\" value " << value << ": glibc \"" << e << "\", ours \"" << a;
    }
  }
};

// One width or precision item of the generated formats; star items take their value from an argument.
struct Item {
  // text is what goes into the format. value is read only when star is set, and is then passed as
  // the int argument that the star consumes.
  const char* text;
  bool star;
  int value;
};

// A star width of -9 behaves as the '-' flag with a width of 9, and 12 gives plain right padding.
const std::vector<Item> kWidths = {
    {"", false, 0}, {"1", false, 0}, {"8", false, 0}, {"*", true, 12}, {"*", true, -9}};
// A negative star precision counts as if none were given. "." alone means precision 0.
const std::vector<Item> kIntPrecisions = {{"", false, 0},   {".", false, 0},  {".0", false, 0},
                                          {".1", false, 0}, {".5", false, 0}, {".*", true, 3},
                                          {".*", true, -2}};
const std::vector<Item> kFloatPrecisions = {{"", false, 0},    {".", false, 0},  {".0", false, 0},
                                            {".1", false, 0},  {".4", false, 0}, {".17", false, 0},
                                            {".40", false, 0}, {".*", true, 3},  {".*", true, -2}};

// Calls compare with the star arguments the format needs before the value.
template <typename T>
void compareWithStars(Comparer& c, const std::string& fmt, const std::string& valueText, const Item& w,
                      const Item& p, T value) {
  // Star arguments come before the value, width first and then precision, in the order printf
  // consumes them.
  if (w.star && p.star) {
    c.compare(fmt, valueText, w.value, p.value, value);
  } else if (w.star) {
    c.compare(fmt, valueText, w.value, value);
  } else if (p.star) {
    c.compare(fmt, valueText, p.value, value);
  } else {
    c.compare(fmt, valueText, value);
  }
}

// Flag strings for each subset of the allowed flag characters.
std::vector<std::string> flagSets(const std::string& allowed) {
  std::vector<std::string> sets;
  // Each bit of mask picks one allowed character, so n characters give 2^n sets; mask 0 is the
  // empty set. For example "-+ 0" gives 16 sets, with the flags always in the order they appear in
  // allowed.
  for (unsigned mask = 0; mask < (1u << allowed.size()); ++mask) {
    std::string s;
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (mask & (1u << i)) s += allowed[i];
    }
    sets.push_back(s);
  }
  return sets;
}

void integerCombinations(Comparer& c) {
  // The values sit on and around type boundaries, so the hh, h and unsigned conversions show their
  // wrapping.
  const std::vector<long long> values = {
      0,     1,     -1,      7,       42,       -42,       255,       256,           -129,
      65535, 65536, INT_MAX, INT_MIN, UINT_MAX, LLONG_MAX, LLONG_MIN, 0x123456789LL, -1234567890123LL};
  const std::vector<std::string> mods = {"", "hh", "h", "l", "ll", "j", "z", "t"};
  for (char conv : std::string("diouxX")) {
    const bool isSigned = conv == 'd' || conv == 'i';
    // '#' is undefined for the decimal conversions.
    for (const std::string& flags : flagSets(isSigned || conv == 'u' ? "-+ 0" : "-+ #0")) {
      for (const Item& w : kWidths) {
        for (const Item& p : kIntPrecisions) {
          for (const std::string& mod : mods) {
            std::string fmt = "<%" + flags + w.text + p.text + mod + conv + ">";
            for (long long v : values) {
              std::string vt = std::to_string(v);
              // With no modifier, h or hh the value is passed as int, the type these arguments are
              // promoted to; the label vt still shows the long long value before the cast.
              if (mod.empty() || mod == "h" || mod == "hh") {
                compareWithStars(c, fmt, vt, w, p, static_cast<int>(v));
              } else {
                compareWithStars(c, fmt, vt, w, p, v);
              }
            }
          }
        }
      }
    }
  }
}

void textCombinations(Comparer& c) {
  const std::vector<const char*> strings = {"", "a", "hello", "hello, world of formatting"};
  // One empty item, so %c never gets a precision or a star precision.
  const std::vector<Item> noPrecision = {{"", false, 0}};
  for (const std::string& flags : flagSets("-")) {
    for (const Item& w : kWidths) {
      for (const Item& p : kIntPrecisions) {
        // The brackets show the padding, and the trailing "%%" checks a literal percent sign after
        // the conversion.
        std::string fmt = "[%" + flags + w.text + p.text + "s]%%";
        for (const char* s : strings) compareWithStars(c, fmt, s, w, p, s);
      }
      std::string fmt = "%%[%" + flags + w.text + "c]";
      // The list includes 0, whose %c writes a NUL byte. The expected string is built from glibc's
      // length, so that byte is part of the comparison.
      for (int ch : {int{'A'}, int{'z'}, int{' '}, 0xE9, 0})
        compareWithStars(c, fmt, std::to_string(ch), w, noPrecision[0], ch);
    }
  }
}

// glibc drops the zeros that '#' keeps for g when rounding carries into the exponent form ("%#g" of
// 999999.5 gives "1.e+06", not "1.00000e+06"); those cases are checked against the standard's text in
// the extension tests instead.
bool hitsGlibcAltGCarry(const std::string& flags, char conv, const Item& p, double v) {
  // Only '#' with g or G on a finite, nonzero value can hit the case.
  if (flags.find('#') == std::string::npos || (conv != 'g' && conv != 'G') || !std::isfinite(v) || v == 0) {
    return false;
  }
  // The precision is taken from the star, or from the digits after the '.', where "." alone gives
  // 0; it is -1 when none is given.
  int prec = p.star ? p.value : (p.text[0] ? std::atoi(p.text + 1) : -1);
  // These are the significant digits g uses: 6 by default or for a negative star, 1 for precision
  // 0, otherwise the precision itself.
  int sig = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
  char exact[64];
  char rounded[64];
  std::snprintf(exact, sizeof exact, "%.20e", v);
  std::snprintf(rounded, sizeof rounded, "%.*e", sig - 1, v);
  int xExact = std::atoi(std::strchr(exact, 'e') + 1);
  int xRounded = std::atoi(std::strchr(rounded, 'e') + 1);
  // The case is hit when rounding to sig digits raises the exponent and the new exponent selects
  // the e form. For 999999.5 with 6 digits, e+05 rounds to e+06, and 6 >= 6 gives the e form.
  return xRounded != xExact && (xRounded < -4 || xRounded >= sig);
}

void floatCombinations(Comparer& c) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> values = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      1.5,
                                      2.5,
                                      0.125,
                                      9.5,
                                      99.5,
                                      999999.5,
                                      0.1,
                                      2.0 / 3.0,
                                      M_PI,
                                      -M_E * 1e10,
                                      1e-5,
                                      1e-4,
                                      0.00009999995,
                                      9.9999995,
                                      123.456,
                                      1234567.0,
                                      1e15,
                                      1e16,
                                      1e22,
                                      1e100,
                                      1e300,
                                      DBL_MAX,
                                      DBL_MIN,
                                      std::numeric_limits<double>::denorm_min(),
                                      inf,
                                      -inf,
                                      nan,
                                      -nan};
  // L passes a long double at 513; "l" and no modifier both take the double.
  const std::vector<std::string> mods = {"", "l", "L"};
  for (char conv : std::string("eEfFgG")) {
    for (const std::string& flags : flagSets("-+ #0")) {
      for (const Item& w : kWidths) {
        for (const Item& p : kFloatPrecisions) {
          for (const std::string& mod : mods) {
            std::string fmt = "(%" + flags + w.text + p.text + mod + conv + ")";
            for (double v : values) {
              // glibc pads infinities and NaNs with blanks despite the 0 flag; the engine pads with zeros.
              if (!std::isfinite(v) && flags.find('0') != std::string::npos) continue;
              if (hitsGlibcAltGCarry(flags, conv, p, v)) continue;
              char vt[64];
              // The hex float form labels each value with its exact bits, so a failure can be
              // reproduced.
              std::snprintf(vt, sizeof vt, "%a", v);
              if (mod == "L") {
                compareWithStars(c, fmt, vt, w, p, static_cast<long double>(v));
              } else {
                compareWithStars(c, fmt, vt, w, p, v);
              }
            }
          }
        }
      }
    }
  }
  // Exact expansions far past the significant digits.
  for (const char* fmt : {"%.1100f", "%.800e", "%.800g", "%#.760g", "%.350f"}) {
    for (double v : {std::numeric_limits<double>::denorm_min(), DBL_MAX, 0.1, 1.0 / 3.0, 5e-324 * 3}) {
      c.compare(fmt, "exact", v);
    }
  }
}

TEST(FormatAgainstGlibc, EveryStandardCombination) {
  Comparer c;
  integerCombinations(c);
  textCombinations(c);
  floatCombinations(c);
  // Failures from all three families are summed, and the case count is printed with them.
  EXPECT_EQ(c.failures, 0) << "of " << c.cases << " cases";
  RecordProperty("cases", static_cast<int>(c.cases));
}

}  // namespace
