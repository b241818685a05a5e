// Pricing rules of the order printouts: counted lines, quantities, amounts, the Japan cut.

#include "print/reports/order/order_rules.h"

#include <gtest/gtest.h>

#include "platform/report/formats.h"
#include "print/printfile/records.h"

namespace talvik::order {
namespace {

// Builds expected amounts as Currency so each check compares exact Currency values rather than
// doubles.
Currency c(double v) {
  return Currency::fromDouble(v);
}

class Warnings : public ::testing::Test {
 protected:
  // Sends every warning raised during the test into `warnings`, so a test can check both the text
  // and the count of reports.
  void SetUp() override {
    setWarningSink([this](const std::string& m) { warnings.push_back(m); });
  }
  // Clears the sink because the lambda captures `this`; leaving it set would point at this
  // fixture's vector after the fixture is destroyed.
  void TearDown() override { setWarningSink(nullptr); }
  std::vector<std::string> warnings;
};

// Builds a one-row record set and moves back to its first row, so `lineAmounts` reads the fields
// set here.
Records line(const std::string& type, const std::string& qty, const std::string& prices,
             const std::string& euro = "") {
  Records r;
  r.AddNew();
  r.fType = type;
  r.fQty = qty;
  r.fPrices = prices;
  r.fEuroPrices = euro;
  r.Update();
  r.MoveFirst();
  return r;
}

TEST(OrderRules, LevelKeysAreTwoDigits) {
  EXPECT_EQ(levelKey(0), "00");
  EXPECT_EQ(levelKey(2), "02");
  EXPECT_EQ(levelKey(12), "12");
}

TEST(OrderRules, CountedLineTypes) {
  struct Case {
    int type;
    bool order, quote;
  } cases[] = {{0, true, true},    {-100, true, true},    {-150, false, false}, {-200, false, false},
               {-300, true, true}, {-301, true, true},    {-400, true, true},   {-401, true, true},
               {-500, true, true}, {-600, true, true},    {-601, false, true},  {-700, true, true},
               {-800, true, true}, {-1000, false, false}, {7, false, false}};
  for (const Case& k : cases) {
    EXPECT_EQ(isCountedLine(k.type, false), k.order) << k.type;
    EXPECT_EQ(isCountedLine(k.type, true), k.quote) << k.type;
  }
}

TEST_F(Warnings, LineAmountsByTypeLevelAndVariant) {
  // Items are separated by '&' and the level picks one by zero-based index: level 2 gives 30.00,
  // so 3 x 30.00 = 90 and 3 x 3.00 = 9 in euro.
  const std::string prices = "10.00&20.00&30.00&40.00&50.00";
  const std::string euro = "1.00&2.00&3.00&4.00&5.00";
  struct Case {
    const char* type;
    const char* qty;
    int level;
    bool quote;
    double local, euro;
  } cases[] = {
      {"0", "3", 2, false, 90, 9},     // unit x quantity at level 2 (third item)
      {"0", "3", 2, true, 30, 30},     // quotation: the prices carry the line amount; euro sums add it too
      {"-500", "7", 2, false, 30, 3},  // quantity 1 for -500, -300, -100
      {"-300", "7", 0, false, 10, 1},  //
      {"-100", "7", 1, false, 20, 2},  //
      {"-600", "2", 1, false, 40, 4},  //
      {"-601", "2", 1, false, 0, 0},   // not counted in the order
      {"-601", "2", 1, true, 20, 20},  // counted in the quotation with quantity 1
      {"-1000", "2", 1, false, 0, 0},  // never counted
      {"0", "3", 5, false, 0, 0},      // level 5: no pricing
      {"0", "", 2, false, 0, 0},       // blank quantity is 0
  };
  for (const Case& k : cases) {
    Records r = line(k.type, k.qty, prices, euro);
    // The second argument of `lineTypeOf` and the last one of `lineAmounts` are the line number
    // that warnings name.
    int type = lineTypeOf(k.type, 1);
    LineAmounts a = lineAmounts(r, type, k.level, k.quote, 1);
    EXPECT_EQ(a.local, c(k.local)) << k.type << " qty " << k.qty << " level " << k.level << " quote "
                                   << k.quote;
    EXPECT_EQ(a.euro, c(k.euro)) << k.type << " qty " << k.qty << " level " << k.level << " quote "
                                 << k.quote;
  }
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Warnings, UnreadableValuesCountAsZeroAndAreReported) {
  // "two" reads as quantity 0, so even the readable level-0 price 10.00 gives amount 0; level 1
  // picks "abc", which reads as price 0.
  Records r = line("0", "two", "10.00&abc");
  LineAmounts a = lineAmounts(r, 0, 0, false, 4);
  EXPECT_EQ(a.local, Currency{});
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("order line 4: quantity \"two\""), std::string::npos) << warnings[0];

  warnings.clear();
  a = lineAmounts(r, 0, 1, false, 5);
  EXPECT_EQ(a.local, Currency{});
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.back().find("price \"abc\""), std::string::npos) << warnings.back();

  warnings.clear();
  EXPECT_EQ(lineTypeOf("X9", 6), 0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("order line 6: type \"X9\""), std::string::npos);
  // Surrounding spaces are trimmed, and a blank type reads as 0 without a warning, so the count
  // stays at the single "X9" report.
  EXPECT_EQ(lineTypeOf(" -300 ", 7), -300);
  EXPECT_EQ(lineTypeOf("", 8), 0);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(OrderRules, GroupSumsFollowTheGroupAndPageSumsThePlacement) {
  Totals t;
  LineAmounts a{c(10), c(1)};
  // While `inGroup` is false the amount is dropped; with `true` as the second argument the euro
  // value 1 is added, so the group holds 10 + 1 = 11.
  t.addToGroup(a, false);
  EXPECT_EQ(t.group, Currency{});  // no group yet
  t.inGroup = true;
  t.addToGroup(a, false);
  t.addToGroup(a, true);
  EXPECT_EQ(t.group, c(11));
  // `addPlaced` adds to both the running and page sums, and `startPage` resets only the page sums:
  // running 10 + 10 = 20, page 10.
  t.addPlaced(a);
  t.startPage();
  t.addPlaced(a);
  EXPECT_EQ(t.running, c(20));
  EXPECT_EQ(t.page, c(10));
  EXPECT_EQ(t.euroRunning, c(2));
  EXPECT_EQ(t.euroPage, c(1));
}

TEST(OrderRules, JapanCutUsesTheLocaleDecimalSeparator) {
  platform::report::FormatContext ctx;
  ctx.locale = platform::report::FormatLocale{};  // grouped by three, whatever the test process's locale
  ctx.locale.decimalPoint = ".";
  ctx.locale.groupSeparator = ",";
  // `setFormatContext` returns the previous context, which is restored at the end so later tests
  // keep their own separators.
  platform::report::FormatContext old = platform::report::setFormatContext(ctx);
  // Everything from the decimal separator on is dropped; text without one is returned unchanged.
  EXPECT_EQ(japanCut("1,234.50"), "1,234");
  EXPECT_EQ(japanCut("1234"), "1234");
  EXPECT_EQ(standardText(c(1234.5)), "1,234.50");

  ctx.locale.decimalPoint = ",";
  ctx.locale.groupSeparator = ".";
  platform::report::setFormatContext(ctx);
  EXPECT_EQ(standardText(c(1234.5)), "1.234,50");
  EXPECT_EQ(japanCut(standardText(c(1234.5))), "1.234");
  // Under the comma-decimal locale, the dot is read as grouping and the comma as the decimal
  // point, so the text reads as 1234.5.
  EXPECT_EQ(amountOf("1.234,50", "price", 1), c(1234.5));
  platform::report::setFormatContext(old);
}

TEST(OrderRules, JapanLocationInEveryForm) {
  EXPECT_TRUE(isJapanLocation("Japan"));
  EXPECT_TRUE(isJapanLocation("\u201C\u00FA\u2013{"));
  EXPECT_TRUE(isJapanLocation("\u65E5\u672C"));
  // The match is case-sensitive, and an empty location never matches.
  EXPECT_FALSE(isJapanLocation("japan"));
  EXPECT_FALSE(isJapanLocation(""));
}

}  // namespace
}  // namespace talvik::order
