#include "platform/report/formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>

#include "platform/report/types.h"

namespace {

using platform::report::Currency;
using platform::report::FormatLocale;

FormatLocale english() {
  return FormatLocale{};
}

FormatLocale german() {
  FormatLocale l;
  l.decimalPoint = ",";
  l.groupSeparator = ".";
  l.currencySymbol = "EUR";
  return l;
}

struct NumberCase {
  double value;
  const char* format;
  const char* expected;
};

TEST(Formats, NumbersByNamedAndCustomFormats) {
  const NumberCase cases[] = {
      {1234.5, "Standard", "1,234.50"},
      {-1234.567, "Standard", "-1,234.57"},
      {0, "Standard", "0.00"},
      {0.125, "Standard", "0.13"},  // halves away from zero, as number formats do
      {1.005, "Standard", "1.01"},  // decimal, not binary, rounding
      {999.995, "Standard", "1,000.00"},
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {0.5, "#,##0.00", "0.50"},
      {-0.001, "#,##0.00", "0.00"},  // no negative zero
      {2, "00", "02"},
      {12, "00", "12"},
      {123, "00", "123"},
      {7.6, "00", "08"},
      {1234.5, "Fixed", "1234.50"},
      {1234.5, "", "1234.5"},
      {0.256, "Percent", "25.60%"},
      {-5, "#,##0.00;(#,##0.00)", "(5.00)"},
      {0, "#,##0.00;(#,##0.00);\"nil\"", "nil"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(platform::report::formatNumber(c.value, c.format, english()), c.expected)
        << c.value << " " << c.format;
  }
  EXPECT_EQ(platform::report::formatNumber(1234567.5, "Standard", german()), "1.234.567,50");
}

TEST(Formats, CurrencyParseAndArithmetic) {
  struct Case {
    const char* text;
    std::int64_t units;
  };
  const Case ok[] = {{"12.34", 123400},       {" 1,234.5 ", 12345000}, {"-3", -30000},    {"(2.50)", -25000},
                     {"$1,000.00", 10000000}, {"-$5", -50000},         {"0.12345", 1234}, {"0.12355", 1236},
                     {"0.123450001", 1235},   {"+7", 70000},           {"5-", -50000}};
  for (const Case& c : ok) {
    auto v = platform::report::parseCurrency(c.text, english());
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->units, c.units) << c.text;
  }
  for (const char* bad :
       {"", "   ", "abc", "1.2.3", "12a", "--", "99999999999999999999", "1,23", "12,3456"}) {
    EXPECT_FALSE(platform::report::parseCurrency(bad, english()).has_value()) << bad;
  }
  EXPECT_EQ(platform::report::parseCurrency("1.234,56", german())->units, 12345600);
  EXPECT_FALSE(
      platform::report::parseCurrency("1234.5", german()).has_value());  // "." groups three digits there
  Currency unit = *platform::report::parseCurrency("30", english());
  Currency qty = *platform::report::parseCurrency("3", english());
  EXPECT_EQ(unit * qty, Currency{900000});
  EXPECT_EQ(platform::report::formatCurrency(unit * qty, "Standard", english()), "90.00");
  EXPECT_EQ(Currency::fromDouble(0.00005).units, 0);  // half to even at the fourth decimal
  EXPECT_EQ(Currency::fromDouble(0.00015).units, 2);
  EXPECT_EQ((Currency{1} * Currency{5000}).units, 0);  // 0.0001 x 0.5 rounds to even
  EXPECT_THROW(Currency::fromDouble(1e300), platform::report::ReportError);
}

TEST(Formats, DatesAndTimesFromTheInjectedClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  platform::report::FormatContext ctx;
  ctx.locale = english();
  ctx.clock = [] { return std::chrono::system_clock::from_time_t(1712457045); };  // 2024-04-07 02:30:45 UTC
  platform::report::FormatContext old = platform::report::setFormatContext(ctx);
  EXPECT_EQ(platform::report::formatNow("hh:mm:ss"), "02:30:45");
  EXPECT_EQ(platform::report::formatNow("dd/mm/yyyy"), "07/04/2024");
  EXPECT_EQ(platform::report::formatNow("d/m/yy"), "7/4/24");
  EXPECT_EQ(platform::report::formatNow("dddd d mmmm yyyy"), "Sunday 7 April 2024");
  EXPECT_EQ(platform::report::formatNow("h:nn AM/PM"), "2:30 AM");
  EXPECT_EQ(platform::report::formatNow("Short Date"), "07/04/2024");
  platform::report::FormatContext dotted = ctx;
  dotted.locale.timeSeparator = ".";
  dotted.locale.dateSeparator = "-";
  platform::report::setFormatContext(dotted);
  EXPECT_EQ(platform::report::formatNow("hh:mm:ss"), "02.30.45");
  EXPECT_EQ(platform::report::formatNow("dd/mm/yyyy"), "07-04-2024");
  platform::report::setFormatContext(old);
}

TEST(Formats, OutputFormatAppliesToNumericTextOnly) {
  platform::report::FormatContext ctx;
  ctx.locale = english();
  platform::report::FormatContext old = platform::report::setFormatContext(ctx);
  EXPECT_EQ(platform::report::applyOutputFormat("1234.5", "#,##0.00"), "1,234.50");
  EXPECT_EQ(platform::report::applyOutputFormat("CAT", "#,##0.00"), "CAT");
  EXPECT_EQ(platform::report::applyOutputFormat("", "#,##0.00"), "");
  EXPECT_EQ(platform::report::applyOutputFormat("3", "00"), "03");
  ctx.locale = german();
  platform::report::setFormatContext(ctx);
  EXPECT_EQ(platform::report::applyOutputFormat("1.234,5", "#,##0.00"), "1.234,50");
  EXPECT_EQ(platform::report::applyOutputFormat("1234.5", "#,##0.00"), "1.234,50");  // the program's own form
  platform::report::setFormatContext(old);
}

// Amount texts as readAmount reads them under four locales' conventions (what Qt knows of each, which is what
// the engine's system locale takes from LC_ALL; the end-to-end runs under generated system locales are in the
// list and order job tests): a text that is a correctly grouped number in the locale's form is read in that
// form, any other in the program's own; a space of any kind groups where the locale groups with one.
TEST(Formats, AmountReaderUnderFourLocales) {
  constexpr std::int64_t no = std::numeric_limits<std::int64_t>::min();  // not a number
  const char* const locales[] = {"C", "en_US.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"};
  const struct {
    std::string text;
    std::int64_t units[4];  // value x 10000 under each locale, in the order above
  } cases[] = {
      {"0.125", {1250, 1250, 1250, 1250}},
      {"12.500", {125000, 125000, 125000000, 125000}},
      {"21.070", {210700, 210700, 210700000, 210700}},
      {"1234.567", {12345670, 12345670, 12345670, 12345670}},
      {"1.234,50", {no, no, 12345000, no}},
      {"1 234,50", {no, no, no, 12345000}},
      {"1\u00A0234,50", {no, no, no, 12345000}},
      {"1\u202F234,50", {no, no, no, 12345000}},
      {"1,234.50", {12345000, 12345000, 12345000, 12345000}},
      {"--5", {no, no, no, no}},
      {"(-5)", {no, no, no, no}},
      {"-5-", {no, no, no, no}},
      {"1e3", {10000000, 10000000, 10000000, 10000000}},
      {"0", {0, 0, 0, 0}},
      {"0.00", {0, 0, 0, 0}},
      {"", {no, no, no, no}},
      // Neighbours: one sign in any of its places, grouping in every locale, exponents, rounding, range.
      {"(5)", {-50000, -50000, -50000, -50000}},
      {"5-", {-50000, -50000, -50000, -50000}},
      {"+5", {50000, 50000, 50000, 50000}},
      {"+-5", {no, no, no, no}},
      {"(5-)", {no, no, no, no}},
      {"12.50", {125000, 125000, 125000, 125000}},
      {"1,5", {no, no, 15000, 15000}},
      {"12 500", {no, no, no, 125000000}},
      {"1.234.567,891", {no, no, 12345678910, no}},
      {"1234,567.00", {no, no, no, no}},
      {"01,234.00", {no, no, no, no}},
      {"1,234,56", {no, no, no, no}},
      {"1.234,5.0", {no, no, no, no}},
      {"2.5E-2", {250, 250, 250, 250}},
      {"1e+2", {1000000, 1000000, 1000000, 1000000}},
      {"1e", {no, no, no, no}},
      {"1e99", {no, no, no, no}},
      {"1e-99", {0, 0, 0, 0}},
      {"0.12345", {1234, 1234, 1234, 1234}},
      {"0.12355", {1236, 1236, 1236, 1236}},
      {"922337203685477.5807", {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX}},
      {"922337203685477.5808", {no, no, no, no}},
  };
  for (std::size_t l = 0; l < std::size(locales); ++l) {
    SCOPED_TRACE(locales[l]);
    platform::report::FormatContext ctx;
    ctx.locale = FormatLocale::named(locales[l]);
    platform::report::FormatContext old = platform::report::setFormatContext(ctx);
    for (const auto& c : cases) {
      const std::optional<Currency> v = platform::report::readAmount(c.text);
      if (c.units[l] == no)
        EXPECT_FALSE(v.has_value()) << c.text << " read as " << v->units;
      else
        EXPECT_EQ(v ? v->units : no, c.units[l]) << c.text;
    }
    platform::report::setFormatContext(old);
  }
}

// Sums and differences past the currency range raise the overflow error; they never wrap round.
TEST(Formats, CurrencySumsPastTheRangeOverflow) {
  const Currency top{INT64_MAX}, bottom{-INT64_MAX}, one{10000};
  EXPECT_EQ((top - one) + one, top);
  EXPECT_EQ((bottom + one) - one, bottom);
  EXPECT_EQ(top + bottom, Currency{});
  const std::function<Currency()> overflows[] = {
      [&] { return top + one; },
      [&] { return top + top; },
      [&] { return bottom - one; },
      [&] { return bottom + Currency{-1}; },  // the one 64-bit value below the range
      [&] { return top - bottom; },
      [&] {
        Currency sum = top;
        return sum += Currency{1};
      },
      [&] {
        Currency sum = bottom;
        return sum -= Currency{1};
      },
  };
  for (std::size_t i = 0; i < std::size(overflows); ++i) {
    try {
      overflows[i]();
      ADD_FAILURE() << "case " << i << " did not overflow";
    } catch (const platform::report::ReportError& e) {
      EXPECT_EQ(e.number(), platform::report::errors::kOverflow) << i;
    }
  }
}

// Products are held to the range that sums and read amounts keep: the one 64-bit value past its negative end
// (quantity 2 x price -461,168,601,842,738.7904) overflows like one past the top, in either order, and the
// products at both ends are kept. The reference is the read amount of the product's own text.
TEST(Formats, CurrencyProductsPastTheRangeOverflowAsSumsDo) {
  const Currency two{20000}, one{10000}, minusOne{-10000};
  const Currency half{-4611686018427387904};  // -461,168,601,842,738.7904
  const Currency justInside{-4611686018427387903}, topHalf{4611686018427387903};
  const struct {
    const char* what;
    Currency a, b;
    const char* productText;  // nullptr: the product overflows
  } cases[] = {
      {"2 x negative half", two, half, nullptr},
      {"negative half x 2", half, two, nullptr},
      {"-2 x -half: the top plus one", Currency{-20000}, half, nullptr},
      {"2 x one above negative half", two, justInside, "-922337203685477.5806"},
      {"1 x the top", one, Currency{INT64_MAX}, "922337203685477.5807"},
      {"the top x 1", Currency{INT64_MAX}, one, "922337203685477.5807"},
      {"-1 x the top", minusOne, Currency{INT64_MAX}, "-922337203685477.5807"},
      {"the bottom x 1", Currency{-INT64_MAX}, one, "-922337203685477.5807"},
      {"the bottom x -1", Currency{-INT64_MAX}, minusOne, "922337203685477.5807"},
      {"2 x half the top", two, topHalf, "922337203685477.5806"},
      {"the top x 1.0001", Currency{INT64_MAX}, Currency{10001}, nullptr},
      {"the top x -1.0001", Currency{INT64_MAX}, Currency{-10001}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.productText == nullptr) {
      try {
        const Currency p = c.a * c.b;
        ADD_FAILURE() << "no overflow: " << p.units;
      } catch (const platform::report::ReportError& e) {
        EXPECT_EQ(e.number(), platform::report::errors::kOverflow);
      }
      continue;
    }
    const std::optional<Currency> reference = platform::report::readAmount(c.productText);
    ASSERT_TRUE(reference);
    EXPECT_EQ((c.a * c.b).units, reference->units);
  }
  // A product at the bottom of the range enters a sum and leaves it again.
  EXPECT_EQ((two * justInside + Currency{1}) - Currency{1}, two * justInside);
}

// An amount that enters a sum is refused past the currency range with the overflow error a sum past it
// gives, under the locale's form and the program's own: readAmount reads such a number as no number.
TEST(Formats, AmountsConvertedForASumOverflowPastTheRange) {
  constexpr std::int64_t no = std::numeric_limits<std::int64_t>::min();  // not a number: nullopt
  constexpr std::int64_t overflow = 1;  // the overflow error (no case reads as 0.0001)
  const struct {
    const char* locale;
    std::string text;
    std::int64_t units;
  } cases[] = {
      {"C", "922337203685477.5807", INT64_MAX},
      {"C", "-922337203685477.5807", -INT64_MAX},
      {"C", "922,337,203,685,477.58", 9223372036854775800},
      {"C", "922337203685477.58074", INT64_MAX},
      {"C", "922337203685477.5808", overflow},
      {"C", "-922337203685477.5808", overflow},
      {"C", "922337203685477.58075", overflow},  // rounds past the top
      {"C", "(922337203685477.5808)", overflow},
      {"C", "$922337203685477.5808", overflow},
      {"C", "9.3e14", overflow},
      {"C", "1e99", overflow},
      {"C", "1e-99", 0},
      {"C", "12.50", 125000},
      {"C", "abc", no},
      {"C", "--922337203685477.5808", no},
      {"C", "", no},
      {"de_DE.UTF-8", "922.337.203.685.477,5807", INT64_MAX},
      {"de_DE.UTF-8", "922.337.203.685.477,5808", overflow},
      {"de_DE.UTF-8", "-922337203685477,5808", overflow},
      {"de_DE.UTF-8", "922337203685477.5808", overflow},  // the program's own form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.text);
    platform::report::FormatContext ctx;
    ctx.locale = FormatLocale::named(c.locale);
    platform::report::FormatContext old = platform::report::setFormatContext(ctx);
    std::int64_t got = no;
    try {
      if (std::optional<Currency> v = platform::report::convertAmount(c.text)) got = v->units;
    } catch (const platform::report::ReportError& e) {
      EXPECT_EQ(e.number(), platform::report::errors::kOverflow);
      got = overflow;
    }
    EXPECT_EQ(got, c.units);
    // readAmount agrees within the range and reads what lies past it as no number.
    const std::optional<Currency> read = platform::report::readAmount(c.text);
    EXPECT_EQ(read ? read->units : no, c.units == overflow ? no : c.units);
    platform::report::setFormatContext(old);
  }
}

TEST(Formats, MoneyFormats) {
  for (const char* f : {"#,##0.00", "0.00", "Standard", "currency", "Fixed", "#,##0.00;(#,##0.00)"})
    EXPECT_TRUE(platform::report::isMoneyFormat(f)) << f;
  for (const char* f : {"", "00", "0", "#,##0", "Percent", "0.00%", "General Number", "dd/mm/yyyy"})
    EXPECT_FALSE(platform::report::isMoneyFormat(f)) << f;
}

TEST(Rounding, HalvesGoToTheEvenNeighbour) {
  const std::pair<double, long long> cases[] = {{0.5, 0},   {1.5, 2},      {2.5, 2},       {-0.5, 0},
                                                {-1.5, -2}, {396.85, 397}, {566.929, 567}, {1648.5, 1648}};
  for (auto [in, out] : cases) EXPECT_EQ(platform::report::roundHalfEven(in), out) << in;
  EXPECT_EQ(platform::report::toInt16(32767.4), 32767);
  EXPECT_THROW(platform::report::toInt16(32767.5), platform::report::ReportError);  // rounds to 32768
  EXPECT_THROW(platform::report::toInt16(-40000), platform::report::ReportError);
}

}  // namespace
