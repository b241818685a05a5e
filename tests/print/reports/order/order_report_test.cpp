// The order and quotation printouts run on print files: what the pages say and where.

#include "print/reports/order/order_report.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/report/formats.h"
#include "print/core/window_links.h"
#include "tests/print/reports/order/order_fixture.h"

namespace talvik::testing {
namespace {

// Runs the report once and reports a failed run with its error number and text. It returns the
// text of all pages; callers inspect the same document through r.document().
std::string pagesText(platform::report::Report& r) {
  platform::report::RunResult res = r.run();
  EXPECT_TRUE(res.ok) << res.errorNumber << " " << res.errorText;
  return platform::report::documentText(r.document());
}

// A plain substring test. Many checks depend on exact spacing in the page text, e.g. "Total:
// 171.50".
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Returns the first item on the given page whose text equals the argument exactly, or null.
// Partial matches are not found.
const platform::report::TextItem* findText(const platform::report::Document& doc, const std::string& text,
                                           std::size_t page = 0) {
  for (const platform::report::TextItem* t : doc.texts(page)) {
    if (t->text == text) return t;
  }
  return nullptr;
}

// Whether a text `left` and a text `right` stand on one line of the page, `right` after `left`, however
// far apart the columns are laid out.
bool onOneLine(const platform::report::Document& doc, const std::string& left, const std::string& right,
               std::size_t page = 0) {
  // Tries every pair of items. right must start at or past left's right edge, and the two boxes
  // must overlap vertically, so items on different rows never count.
  for (const platform::report::TextItem* l : doc.texts(page)) {
    if (l->text != left) continue;
    for (const platform::report::TextItem* r : doc.texts(page)) {
      if (r->text == right && r->box.left >= l->box.right() && r->box.top < l->box.bottom() &&
          l->box.top < r->box.bottom())
        return true;
    }
  }
  return false;
}

// Splits at form feeds, so n form feeds give n+1 pages. A trailing form feed yields an empty last
// page.
std::vector<std::string> splitPages(const std::string& text) {
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (;;) {
    std::size_t ff = text.find('\f', start);
    pages.push_back(text.substr(start, ff == std::string::npos ? std::string::npos : ff - start));
    if (ff == std::string::npos) break;
    start = ff + 1;
  }
  return pages;
}

// The type stays 0 and the part number stays P-1 from the defaults.
OrderLine part(const std::string& qty, const std::string& description, const std::string& prices,
               const std::string& euro = "") {
  OrderLine l;
  l.qty = qty;
  l.description = description;
  l.prices = prices;
  l.euroPrices = euro;
  return l;
}

// The part number defaults to empty rather than P-1, and the quantity to 1.
OrderLine special(const std::string& type, const std::string& description, const std::string& partNo = "",
                  const std::string& prices = "", const std::string& qty = "1") {
  OrderLine l;
  l.type = type;
  l.description = description;
  l.part = partNo;
  l.prices = prices;
  l.qty = qty;
  return l;
}

TEST_F(OrderTest, PartLinePricedAtLevelWithBlocksCaptionsAndPreferences) {
  OrderJob job;
  job.captions = {"CustomerName=Ada Lovelace", "DescriptionCaption=Beschreibung", "Date=14/12/2026"};
  // A dealer row whose value is only blanks sits between two real rows; the checks look only for
  // the real lines.
  job.dealer = {"Name=Harbour Motors", "Blank=   ", "Street=1 Quay Rd"};
  job.lines = {part("3", "Oil filter", "10.00&20.00&30.00&40.00&50.00")};
  Prefs prefs;
  prefs.header = "ACME ORDER";
  prefs.footer = "Thank you";
  load(job, prefs);
  // The level is set after load and before the run.
  SelectedPriceLevel = 2;
  rptOrder r;
  std::string t = pagesText(r);
  for (const char* s :
       {"ACME ORDER", "Thank you", "Harbour Motors", "1 Quay Rd", "Beschreibung", "Ada Lovelace"})
    EXPECT_TRUE(has(t, s)) << s << "\n" << t;
  // Level 2 of 10&20&30&40&50 is 30; three of them 90.
  EXPECT_TRUE(onOneLine(r.document(), "30.00", "90.00")) << t;
  EXPECT_TRUE(onOneLine(r.document(), "Total:", "90.00")) << t;
}

TEST_F(OrderTest, UnitPricesHiddenByPreferenceUseTheCdPriceHeading) {
  OrderJob job;
  job.captions = {"PriceCaption=Unit and Ext", "CDprice=Amount"};
  // The level 1 price 4.00 times quantity 2 gives the 8.00 extended amount checked below.
  job.lines = {part("2", "Wiper", "1.00&4.00")};
  Prefs prefs;
  prefs.showUnitPrice = false;
  load(job, prefs);
  SelectedPriceLevel = 1;
  rptOrder r;
  std::string t = pagesText(r);
  // With unit prices hidden, the heading comes from CDprice rather than PriceCaption.
  EXPECT_TRUE(has(t, "Amount")) << t;
  EXPECT_FALSE(has(t, "Unit and Ext")) << t;
  EXPECT_FALSE(has(t, "4.00 ")) << t;  // the unit price column is gone
  EXPECT_TRUE(has(t, "8.00")) << t;
}

TEST_F(OrderTest, SpecialLinesAndGroupSubTotal) {
  OrderJob job;
  job.metadata.push_back("FRANCHISE=7");
  job.metadata.push_back("DISPLAYCAT=TRUE");
  // Each special type gets its own check below. -1000 closes the group that begins at the top, and
  // the last part line falls after it.
  job.lines = {special("-200", "Engine parts"),
               part("2", "Oil filter", "10.00&12.50"),
               special("-100", "Check torque"),
               special("-300", "Labour ", "0", "40.00&45.00"),
               special("-500", "Levy", "1", "2.00&2.50", "7"),
               special("-600", "Floor mats", "ACC-1", "30.00&35.00", "2"),
               special("-401", "Unnamed code"),
               special("-1000", "Service group total"),
               part("4", "Spark plug", "6.00&7.25")};
  // Index 3 is the -300 line; index 7 is the -1000 line, whose CAT text is expected on the page.
  job.lines[3].vehicle = "1.5h";
  job.lines[7].cat = "Group A";
  load(job);
  SelectedPriceLevel = 1;
  rptOrder r;
  std::string t = pagesText(r);
  const platform::report::Document& doc = r.document();
  EXPECT_TRUE(has(t, "Labour1.5h"))
      << t;  // part number "0": the vehicle text joins the description at level 1
  // 45.00 is the -300 line's level 1 price.
  EXPECT_TRUE(has(t, "45.00")) << t;
  EXPECT_TRUE(has(t, "  2.00 ACC-1")) << t;  // -600 prints its quantity in the standard format
  // 70.00 is the -600 line: level 1 price 35.00 times quantity 2.
  EXPECT_TRUE(has(t, "70.00")) << t;
  // The group: 25 + 45 + 2.50 (levy, quantity 1) + 70 = 142.50; -100 and -401 are not priced.
  ASSERT_NE(findText(doc, "142.50"), nullptr) << t;
  EXPECT_EQ(findText(doc, "142.50")->color, 0xC00000u);
  EXPECT_TRUE(doc.fontOf(*findText(doc, "142.50")).bold);
  EXPECT_NE(findText(doc, "Group A"), nullptr);
  ASSERT_NE(findText(doc, "Check torque"), nullptr);
  EXPECT_EQ(findText(doc, "Check torque")->color, 255u);
  EXPECT_TRUE(doc.fontOf(*findText(doc, "Check torque")).italic);
  ASSERT_NE(findText(doc, "Engine parts"), nullptr);
  EXPECT_TRUE(doc.fontOf(*findText(doc, "Engine parts")).underline);
  ASSERT_NE(findText(doc, "Unnamed code"), nullptr);
  // The unknown type -401 prints in colour 0, the same as a plain part line.
  EXPECT_EQ(findText(doc, "Unnamed code")->color, 0u);
  // A part line after the group sub-total is black and plain again.
  ASSERT_NE(findText(doc, "29.00"), nullptr) << t;
  EXPECT_EQ(findText(doc, "29.00")->color, 0u);
  EXPECT_FALSE(doc.fontOf(*findText(doc, "29.00")).bold);
  // The grand total adds the part line after the group: 142.50 + 4 x 7.25 = 171.50.
  EXPECT_TRUE(has(t, "Total:     171.50")) << t;
}

TEST_F(OrderTest, FranchiseThirtyTwoSpecialLines) {
  OrderJob job;
  job.metadata.push_back("FRANCHISE=32");
  job.lines = {special("-100", "Recall notice", "R-1"), special("-300", "Fitting kit", "K-9", "5.00&6.00"),
               special("-400", "Bulbs", "B-2", "1.50&2.00", "3"), special("-1000", "Kit total"),
               part("1", "Oil filter", "0&0")};
  // The -300 line's vehicle field holds '&'-separated per-level values, and level 1 picks 12.
  job.lines[1].vehicle = "10&12";
  load(job);
  SelectedPriceLevel = 1;
  rptOrder r;
  std::string t = pagesText(r);
  const platform::report::Document& doc = r.document();
  ASSERT_NE(findText(doc, "Recall notice"), nullptr) << t;
  EXPECT_EQ(findText(doc, "Recall notice")->color, 255u);
  EXPECT_EQ(findText(doc, "R-1")->color, 255u);
  EXPECT_EQ(findText(doc, "Fitting kit")->color, 0xFF0000u);
  EXPECT_NE(findText(doc, "12"), nullptr) << t;  // the level's tax rate in the vehicle column
  EXPECT_EQ(findText(doc, "Bulbs")->color, 0x8000u);
  EXPECT_NE(findText(doc, "6.00"), nullptr) << t;  // bulbs: 3 x 2.00
  EXPECT_NE(findText(doc, std::string(132, '-')), nullptr);
  // -300 counts with quantity 1 (6.00), -400 with its quantity (6.00).
  ASSERT_NE(findText(doc, "12.00"), nullptr) << t;
  EXPECT_EQ(findText(doc, "12.00")->color, 0xFF0000u);
  // The recall line's description reaches the price column; later lines keep the laid-out width.
  const float base = findText(doc, "Oil filter")->box.width;
  EXPECT_GT(findText(doc, "Recall notice")->box.width, base);
  EXPECT_EQ(findText(doc, "Fitting kit")->box.width, base);
  EXPECT_EQ(findText(doc, "Bulbs")->box.width, base);
}

TEST_F(OrderTest, EuroPricesAndEuroSums) {
  OrderJob job;
  job.metadata.push_back("EURO=TRUE");
  // With EUROISLOCATIONOKAY the footer shows the euro sum. The second half removes this row by
  // popping the last pricing entry.
  job.pricing.push_back("EUROISLOCATIONOKAY=TRUE");
  job.lines = {part("2", "Oil filter", "10.00&20.00", "3.00&4.00")};
  load(job);
  SelectedPriceLevel = 1;
  rptOrder r;
  std::string t = pagesText(r);
  EXPECT_TRUE(has(t, "4.00      8.00")) << t;     // unit column in euro
  EXPECT_TRUE(has(t, "Total:       8.00")) << t;  // footer: euro sum

  // The copy differs only in that pricing row, so the unit column prints the same.
  OrderJob local = job;
  local.pricing.pop_back();
  load(local);
  rptOrder r2;
  t = pagesText(r2);
  EXPECT_TRUE(has(t, "4.00      8.00")) << t;
  EXPECT_TRUE(has(t, "Total:      40.00")) << t;  // footer: local sum of 2 x 20
}

TEST_F(OrderTest, NoPricingLevelShowsNoPricesOrTotals) {
  OrderJob job;
  job.lines = {part("2", "Oil filter", "10.00&20.00&30.00&40.00&50.00&60.00")};
  load(job);
  // Level 5 would select the sixth price.
  SelectedPriceLevel = 5;
  rptOrder r;
  std::string t = pagesText(r);
  EXPECT_TRUE(has(t, "Oil filter")) << t;
  EXPECT_FALSE(has(t, "60.00")) << t;
  EXPECT_FALSE(has(t, "Total:")) << t;
}

TEST_F(OrderTest, JapanLocationCutsPricesAndTotalsButNotTheSums) {
  OrderJob job;
  job.captions = {"Location=Japan"};
  // The two amounts sum to 1235.25, which is cut to 1,235. Cut line by line, the amounts would add
  // to 1,234 + 0.
  job.lines = {part("1", "Oil filter", "1234.50&1234.50"), part("1", "Cap", "0.75&0.75")};
  load(job);
  SelectedPriceLevel = 1;
  rptOrder r;
  std::string t = pagesText(r);
  // Both unit and extended columns show 1234.50 cut to 1,234.
  EXPECT_TRUE(has(t, "1,234     1,234")) << t;
  EXPECT_FALSE(has(t, "1,234.50")) << t;
  EXPECT_TRUE(has(t, "Total:      1,235")) << t;  // 1235.25, cut
  EXPECT_EQ(r.totals().running.units, 0);         // the run ended; totals are back at zero
}

TEST_F(OrderTest, VehicleAndDealerRowsFollowTheirData) {
  OrderJob job;
  // Both spellings of the rego key are given, with a VIN and dealer phone but no dealer code or
  // fax.
  job.captions = {"VIN=JT123", "rego=ABC-1", "REGO=ABC-1", "DealerPhone=555-0100"};
  load(job);
  rptOrder full;
  full.run();
  const platform::report::TextItem* vin = findText(full.document(), "VIN no.");
  ASSERT_NE(vin, nullptr);
  EXPECT_NE(findText(full.document(), "Reg No"), nullptr);
  EXPECT_NE(findText(full.document(), "DealerPhone"), nullptr);
  EXPECT_EQ(findText(full.document(), "Dealer Code"), nullptr);  // no DEALERCODE: caption and value hidden
  EXPECT_EQ(findText(full.document(), "Dealer Fax"), nullptr);
  // Kept for comparison with the next run, where the registration cell is gone.
  const float vinLeft = vin->box.left;

  job.captions = {"VIN=JT123"};
  load(job);
  rptOrder noRego;
  noRego.run();
  EXPECT_EQ(findText(noRego.document(), "Reg No"), nullptr);
  ASSERT_NE(findText(noRego.document(), "VIN no."), nullptr);
  EXPECT_LT(findText(noRego.document(), "VIN no.")->box.left, vinLeft);  // the row closes up to the left

  // Without a VIN the whole vehicle row goes, registration value included, even though rego is
  // supplied.
  job.captions = {"rego=ABC-1"};
  load(job);
  rptOrder noVin;
  std::string t = pagesText(noVin);
  EXPECT_FALSE(has(t, "Reg No")) << t;
  EXPECT_FALSE(has(t, "VIN no.")) << t;
  EXPECT_FALSE(has(t, "Build Date")) << t;
  EXPECT_FALSE(has(t, "ABC-1")) << t;
}

TEST_F(OrderTest, JapaneseJobsPrintCaptionsInRegularWeight) {
  OrderJob job;
  job.lines = {part("1", "Oil filter", "1.00&2.00")};
  load(job);
  rptOrder latin;
  latin.run();
  ASSERT_NE(findText(latin.document(), "Qty"), nullptr);
  // Captions are bold for a job with no language set.
  EXPECT_TRUE(latin.document().fontOf(*findText(latin.document(), "Qty")).bold);

  job.metadata.push_back("LANGUAGE=JP");
  job.metadata.push_back("DONTWRAP=true");
  // The description is long enough to wrap in its column, so any line break in its text item would
  // show wrapping.
  job.lines[0].description = "A description long enough to need more than one line in its column, surely";
  load(job);
  rptOrder japanese;
  japanese.run();
  ASSERT_NE(findText(japanese.document(), "Qty"), nullptr);
  EXPECT_FALSE(japanese.document().fontOf(*findText(japanese.document(), "Qty")).bold);
  // Without wrapping the long description stays on one line.
  bool found = false;
  for (const platform::report::TextItem* t : japanese.document().texts(0)) {
    if (t->text.rfind("A description", 0) == 0) {
      found = true;
      EXPECT_EQ(t->text.find('\n'), std::string::npos) << t->text;
    }
  }
  EXPECT_TRUE(found);
}

// Every run starts from the stored layout: a second run prints the same (no doubled blocks, totals from 0).
TEST_F(OrderTest, SecondRunOfTheSameObjectPrintsTheSame) {
  OrderJob job;
  job.dealer = {"Name=Harbour Motors"};
  job.customer = {"CustomerAddress1=12 Elm Street"};
  job.lines = {part("2", "Oil filter", "10.00&20.00")};
  load(job);
  SelectedPriceLevel = 1;
  rptOrder r;
  std::string first = pagesText(r);
  // The same object runs twice. Equal page texts show that blocks and totals are rebuilt on each
  // run.
  std::string second = pagesText(r);
  EXPECT_EQ(first, second);
  // 2 x 20.00 at level 1.
  EXPECT_TRUE(has(second, "Total:      40.00")) << second;
}

// Caption keys reach controls only through their layout tags: an empty key or a number that happens to be a
// fitted width sets nothing.
TEST_F(OrderTest, EmptyAndWidthLikeCaptionKeysSetNothing) {
  OrderJob job;
  // The numeric keys match no layout tag. Only the lowercase qtycaption key reaches a control.
  job.captions = {"=Empty key", "3405=Width key", "2055=Vehicle width", "qtycaption=Menge"};
  job.lines = {part("2", "Oil filter", "10.00&20.00")};
  load(job);
  SelectedPriceLevel = 1;
  rptOrder r;
  std::string t = pagesText(r);
  EXPECT_FALSE(has(t, "Empty key")) << t;
  EXPECT_FALSE(has(t, "Width key")) << t;
  EXPECT_FALSE(has(t, "Vehicle width")) << t;
  EXPECT_TRUE(has(t, "Menge")) << t;  // keys match tags without regard to case
  EXPECT_TRUE(has(t, "Oil filter")) << t;
}

TEST_F(OrderTest, AddressCaptionKeysCaptionTheHeadings) {
  OrderJob job;
  job.customer = {"CustomerAddress1=12 Elm Street", "CustomerAddressCaption=Bill To",
                  "customershipaddresscaption=Ship To", "CustomerShipAddress1=Dock 4", "CustomerName=Ada"};
  load(job);
  rptOrder r;
  std::string t = pagesText(r);
  const platform::report::Document& doc = r.document();
  // The headings take the caption keys; the address blocks hold only their own lines.
  EXPECT_NE(findText(doc, "Bill To"), nullptr) << t;
  EXPECT_NE(findText(doc, "Ship To"), nullptr) << t;
  // Equal first and last positions mean each heading text appears exactly once.
  EXPECT_EQ(t.find("Bill To"), t.rfind("Bill To")) << t;
  EXPECT_EQ(t.find("Ship To"), t.rfind("Ship To")) << t;
  EXPECT_TRUE(has(t, "12 Elm Street")) << t;
  EXPECT_TRUE(has(t, "Dock 4")) << t;
  EXPECT_NE(findText(doc, "Ada"), nullptr);
}

TEST_F(OrderTest, HiddenPartNumbersWidenTheDescriptionToItsRightEdge) {
  OrderJob job;
  job.lines = {part("2", "Oil filter", "10.00&20.00")};
  load(job);
  rptOrder shown;
  shown.run();
  const platform::report::TextItem* a = findText(shown.document(), "Oil filter");
  ASSERT_NE(a, nullptr);
  // The box is copied so it can still be compared after the next load and run.
  const platform::report::RectF before = a->box;

  Prefs prefs;
  prefs.hidePartNo = true;
  load(job, prefs);
  rptOrder hidden;
  hidden.run();
  const platform::report::TextItem* b = findText(hidden.document(), "Oil filter");
  ASSERT_NE(b, nullptr);
  // The left edge moves into the part-number column while the right edge stays within one unit of
  // where it was.
  EXPECT_LT(b->box.left, before.left);
  EXPECT_NEAR(b->box.right(), before.right(), 1.0);
  EXPECT_EQ(findText(hidden.document(), "P-1"), nullptr);
  EXPECT_NE(findText(shown.document(), "P-1"), nullptr);
}

// With part numbers hidden the description takes the part-number column, so no line may print a part number
// there: the part-style special lines of both franchises included.
TEST_F(OrderTest, HiddenPartNumbersStayHiddenOnPartStyleSpecialLines) {
  const struct {
    const char* franchise;
    const char* type;
  } cases[] = {{"1", "-600"},  {"1", "-700"},  {"1", "-800"}, {"32", "-100"},
               {"32", "-300"}, {"32", "-301"}, {"32", "-400"}};
  for (const auto& c : cases) {
    for (bool hide : {false, true}) {
      SCOPED_TRACE(std::string("franchise ") + c.franchise + " type " + c.type +
                   (hide ? " hidden" : " shown"));
      OrderJob job;
      job.metadata.push_back(std::string("FRANCHISE=") + c.franchise);
      job.lines = {special(c.type, "Special description", "PN-9", "10.00&20.00", "2")};
      Prefs prefs;
      prefs.hidePartNo = hide;
      load(job, prefs);
      rptOrder r;
      platform::report::RunResult res = r.run();
      ASSERT_TRUE(res.ok) << res.errorText;
      const platform::report::TextItem* d = findText(r.document(), "Special description");
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(findText(r.document(), "PN-9") != nullptr, !hide);
      for (const platform::report::TextItem* t : r.document().texts(0)) {
        if (t == d || t->text.empty()) continue;
        // Two boxes clash only when they overlap both vertically and horizontally. Empty texts are
        // skipped because they print nothing.
        const bool sameLine = t->box.top < d->box.bottom() && d->box.top < t->box.bottom();
        const bool across = t->box.left < d->box.right() && d->box.left < t->box.right();
        EXPECT_FALSE(sameLine && across) << "\"" << t->text << "\" overlaps the description";
      }
    }
  }
}

TEST_F(OrderTest, UnreadableLineValuesPrintTheLineAsZero) {
  std::vector<std::string> warnings;
  order::setWarningSink([&](const std::string& m) { warnings.push_back(m); });
  OrderJob job;
  // Odd line has an unreadable quantity and Good line an unreadable level 1 price. Both still
  // print but count as zero, so the total is only Fine line's 3 x 2.00 = 6.00.
  job.lines = {part("two", "Odd line", "10.00&20.00"), part("1", "Good line", "10.00&abc"),
               part("3", "Fine line", "1.00&2.00")};
  job.lines[0].type = "0";
  load(job);
  SelectedPriceLevel = 1;
  rptOrder r;
  std::string t = pagesText(r);
  // Cleared right after the run so the sink, which refers to the local vector, does not outlive
  // it.
  order::setWarningSink(nullptr);
  EXPECT_TRUE(has(t, "Odd line")) << t;
  EXPECT_TRUE(has(t, "Good line")) << t;
  EXPECT_TRUE(has(t, "Total:       6.00")) << t;
  // At least one warning for each of the two unreadable values.
  EXPECT_GE(warnings.size(), 2u);
}

// Each page's sub-total counts the lines printed on that page; the running total those up to it.
TEST_F(OrderTest, LongOrderPaginatesWithExactPageTotals) {
  OrderJob job;
  job.captions = {"SubTotalCaption=Page Total:", "TotalCaption=Order Total:"};
  for (int i = 1; i <= 120; ++i)
    job.lines.push_back(part("1", "Line " + std::to_string(i), "0&" + std::to_string(i)));
  Prefs prefs;
  prefs.footer = "Footer text";
  load(job, prefs);
  SelectedPriceLevel = 1;
  rptOrder r;
  std::string t = pagesText(r);
  std::vector<std::string> pages = splitPages(t);
  ASSERT_GE(pages.size(), 3u);
  std::regex lineRe(R"(Line (\d+))"), subRe(R"(Page Total:\s+([\d,]+\.\d\d))"),
      totRe(R"(Total:\s+([\d,]+\.\d\d))");
  auto number = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    return std::stod(s);
  };
  double running = 0;
  int seen = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    double pageSum = 0;
    for (std::sregex_iterator it(pages[p].begin(), pages[p].end(), lineRe), end; it != end; ++it) {
      pageSum += std::stoi((*it)[1]);
      ++seen;
    }
    running += pageSum;
    EXPECT_TRUE(has(pages[p], "Footer text")) << "page " << p + 1;
    EXPECT_TRUE(has(pages[p], "Page: " + std::to_string(p + 1))) << pages[p];
    std::smatch m;
    // The first page is not checked for a page sub-total.
    if (p > 0) {
      ASSERT_TRUE(std::regex_search(pages[p], m, subRe)) << pages[p];
      EXPECT_EQ(number(m[1]), pageSum) << "page " << p + 1;
    }
    // Starting ten characters before the last Total: makes the pattern match the page's closing
    // total rather than the Page Total: row.
    std::string tail = pages[p].substr(pages[p].rfind("Total:") - 10);
    ASSERT_TRUE(std::regex_search(tail, m, totRe)) << pages[p];
    EXPECT_EQ(number(m[1]), running) << "page " << p + 1;
    EXPECT_EQ(has(pages[p], "Order Total:"), p + 1 == pages.size()) << "page " << p + 1;
  }
  EXPECT_EQ(seen, 120);
  // 120 lines priced 1 to 120 add up to 7260.
  EXPECT_EQ(running, 120 * 121 / 2);
}

TEST_F(OrderTest, QuotationPricesTotalsCommentAndExpiry) {
  OrderJob job;
  job.metadata = {"PRINTTYPE=ORDER", "FRANCHISE=32", "MARKETREGION=1"};
  job.pricing.push_back("EUROISLOCATIONOKAY=TRUE");
  job.captions = {"ExpiryDate=20240315", "TOTAL_GrandTotal=999.99", "sub-total=Zwischensumme"};
  job.vidbox = {"VehicleName=Sedan 2.0 GL"};
  // Level 1 gives 90.00 and euro 30.00. With quantity 3 the extended amount would be 270.00, which
  // must not appear.
  OrderLine l = part("3", "Brake disc", "0&90.00", "0&30.00");
  // Extra record fields are appended raw, each ending in its own separator.
  l.extra = "REDUCTION=10%|VAT=20%|SOH=4|";
  job.lines = {l, special("-601", "Fitting", "F-1", "0&15.00", "2")};
  job.lines[1].euroPrices = "0&7.50";
  load(job);
  // The comment is a global the quotation reads. It is set after load and before the run.
  QuoteCommentText = "Valid for thirty days";
  SelectedPriceLevel = 1;
  rptQoute q;
  std::string t = pagesText(q);
  EXPECT_TRUE(has(t, "Brake disc")) << t;
  EXPECT_TRUE(has(t, "30.00")) << t;  // unit price: the level's euro-price item
  EXPECT_TRUE(has(t, "90.00")) << t;  // extended: the level's amount, no quantity
  EXPECT_FALSE(has(t, "270.00")) << t;
  EXPECT_TRUE(has(t, "10%")) << t;
  EXPECT_TRUE(has(t, "Sedan 2.0 GL")) << t;
  EXPECT_TRUE(has(t, "Valid for thirty days")) << t;
  EXPECT_TRUE(has(t, "March 15  2024")) << t;
  EXPECT_TRUE(has(t, "999.99")) << t;
  EXPECT_TRUE(has(t, "Zwischensumme")) << t;
  // Euro sums add the line amounts (90 + 15), not the euro unit prices (30 + 7.50).
  EXPECT_TRUE(has(t, "105.00")) << t;
  EXPECT_FALSE(has(t, "37.50")) << t;
  // A second run (the PDF and e-mail routes) starts again from the stored layout: the expiry date is not
  // rewritten from its own output and the totals do not continue.
  EXPECT_EQ(pagesText(q), t);
}

// A comment too long for the page: the user is told once, the comment is dropped and the quotation prints.
TEST_F(OrderTest, QuotationDescriptionHeadingStandsOverItsColumnOnEveryPage) {
  for (bool hidePartNo : {false, true}) {
    OrderJob job;
    job.metadata = {"PRINTTYPE=ORDER", "FRANCHISE=32", "MARKETREGION=1"};
    job.captions = {"DescriptionCaption=Beschreibung"};
    // 90 lines are enough to need at least two pages.
    for (int i = 0; i < 90; ++i)
      job.lines.push_back(part("1", "Row " + std::to_string(i), "0&5.00", "0&5.00"));
    Prefs prefs;
    prefs.hidePartNo = hidePartNo;
    load(job, prefs);
    SelectedPriceLevel = 1;
    rptQoute q;
    ASSERT_TRUE(q.run().ok);
    const platform::report::Document& doc = q.document();
    ASSERT_GE(doc.pages.size(), 2u);
    for (std::size_t p = 0; p < doc.pages.size(); ++p) {
      const platform::report::TextItem* heading = findText(doc, "Beschreibung", p);
      ASSERT_TRUE(heading) << p;
      const platform::report::TextItem* row = nullptr;
      for (const platform::report::TextItem* t : doc.texts(p)) {
        // The last matching row on the page is kept; any row shares the column's left edge.
        if (t->text.rfind("Row ", 0) == 0) row = t;
      }
      ASSERT_TRUE(row) << p;
      // Checked with part numbers both shown and hidden, on every page.
      EXPECT_FLOAT_EQ(heading->box.left, row->box.left) << "page " << p + 1 << " hidePartNo " << hidePartNo;
    }
  }
}

TEST_F(OrderTest, QuotationDropsACommentTooLongForThePage) {
  OrderJob job;
  job.metadata = {"PRINTTYPE=ORDER", "FRANCHISE=32", "MARKETREGION=1"};
  job.lines = {part("1", "Brake disc", "0&90.00", "0&30.00")};
  load(job);
  std::string comment;
  // 400 CRLF-terminated lines, far more than a page holds.
  for (int i = 0; i < 400; ++i) comment += "Line " + std::to_string(i) + " of a very long comment\r\n";
  QuoteCommentText = comment;
  SelectedPriceLevel = 1;
  std::vector<std::string> boxes;
  // This window system cannot show windows and records the text of each message box. Its preview
  // and e-mail accessors throw, and its setup dialog is null.
  struct Boxes : WindowSystem {
    std::vector<std::string>* out;
    bool canShowWindows() const override { return false; }
    PreviewWindow& preview() override { throw std::logic_error("no preview"); }
    std::unique_ptr<DocSetupDialog> newDocSetup() override { return nullptr; }
    EmailDialog& email() override { throw std::logic_error("no e-mail"); }
    void processEvents() override {}
    void closeAllWindows() override {}
    void messageBox(const std::string& text, const std::string&, MessageIcon) override {
      out->push_back(text);
    }
    void closeStaleWindows(const std::vector<std::string>&) override {}
  } windows;
  windows.out = &boxes;
  // Installed after load so the run's message lands here. TearDown empties the service table
  // again.
  services().windows = &windows;
  rptQoute q;
  platform::report::RunResult res = q.run();
  EXPECT_TRUE(res.ok) << res.errorText;
  // The run reports that it restarted after dropping the comment.
  EXPECT_TRUE(res.restarted);
  EXPECT_EQ(boxes, std::vector<std::string>{"Note May Be Too Long For Page."});
  // The run clears the comment global, so later runs print no comment.
  EXPECT_TRUE(QuoteCommentText.empty());
  std::string t = platform::report::documentText(q.document());
  EXPECT_TRUE(has(t, "Brake disc")) << t;
  EXPECT_FALSE(has(t, "very long comment")) << t;
}

}  // namespace
}  // namespace talvik::testing
