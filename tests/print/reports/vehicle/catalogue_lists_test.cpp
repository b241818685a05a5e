// The catalogue lists run on print files: prices, columns, page frames, groups and captions, checked on the
// pages' display lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <tuple>

#include "platform/report/formats.h"
#include "platform/report/outputs.h"
#include "platform/report/text_measure.h"
#include "print/reports/common/shared_reports.h"
#include "print/reports/vehicle/vehicle_reports.h"
#include "print/reports/vehicle/vid_boxes.h"
#include "tests/print/reports/vehicle/list_fixture.h"
#include "tests/print/reports/vehicle/price_cases.h"

namespace talvik::testing {
namespace {

using platform::report::TextItem;

// Builds a VIN price list job with the print type, font, three captions and the given rows under
// the VINPRICELIST section; a test that needs more captions adds them to the returned job.
ListJob vinJob(const std::vector<std::string>& rows) {
  ListJob job;
  job.add("METADATA", {"PRINTTYPE=VINPRICELIST", "FONTNAME=Liberation Sans"});
  job.add("REPORTCAPTIONS", {"DealerName=Harbour Motors", "72=Beschreibung", "PrintedBy=J. Smith"});
  job.add("VINPRICELIST", rows);
  return job;
}

// Makes one pipe-separated VIN record whose description is "Item " plus the FCJ number, so a test
// finds a row by that text and reads its price; vinRow("A", "F2", "12.5") gives
// "MAJORNAME=A|FCJNO=F2|DESCRIPTION=Item F2|PRICE=12.5|".
std::string vinRow(const std::string& major, const std::string& fcj, const std::string& price) {
  return "MAJORNAME=" + major + "|FCJNO=" + fcj + "|DESCRIPTION=Item " + fcj + "|PRICE=" + price + "|";
}

TEST_F(ListTest, VinPricesBlankForZeroAndForTextThatIsNoNumber) {
  // Each pair maps a price as written in the file to the text expected under a point-decimal
  // locale: zero, blank and non-numeric prices leave the cell empty, and a negative keeps its sign
  // with two decimals.
  const std::pair<const char*, const char*> cases[] = {
      {"0", ""}, {"0.00", ""}, {"12.5", "12.50"}, {"1234.5", "1,234.50"},
      {"", ""},  {"abc", ""},  {"-3", "-3.00"}};
  std::vector<std::string> rows;
  // Case i becomes row "Item Fi" under major A, so the check loop below finds each case's row by
  // its index.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    rows.push_back(vinRow("A", "F" + std::to_string(i), cases[i].first));
  // The same rows run twice, first under the default locale and then with a comma decimal point
  // and point grouping.
  for (bool commaDecimal : {false, true}) {
    platform::report::FormatContext ctx;
    ctx.locale = platform::report::FormatLocale{};  // grouped by three, whatever the test process's locale
    if (commaDecimal) {
      ctx.locale.decimalPoint = ",";
      ctx.locale.groupSeparator = ".";
    }
    // setFormatContext returns the context it replaces; that context is put back once the report
    // has run, because the checks read only the finished document.
    platform::report::FormatContext old = platform::report::setFormatContext(ctx);
    load(vinJob(rows));
    rptVIN r;
    runOk(r);
    platform::report::setFormatContext(old);
    // The expected texts are written for the point locale and swapped here for the comma locale,
    // e.g. "1,234.50" becomes "1.234,50"; empty expectations stay empty.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      std::string want = cases[i].second;
      if (commaDecimal && want == "1,234.50") want = "1.234,50";
      if (commaDecimal && want == "12.50") want = "12,50";
      if (commaDecimal && want == "-3.00") want = "-3,00";
      // The input price is streamed into the failure message so a failing case names itself.
      EXPECT_EQ(textRightOf(r.document(), "Item F" + std::to_string(i), 9000), want) << cases[i].first;
    }
  }
}

TEST_F(ListTest, VinPageFrameOnPortraitAndLandscapeA4) {
  // Orientation 1 is portrait and 2 is landscape, and the page records the orientation it was laid
  // out in.
  for (int orientation : {1, 2}) {
    load(vinJob({vinRow("A", "1", "5")}));
    pageSetup().setOrientation(static_cast<std::int16_t>(orientation));
    rptVIN r;
    runOk(r);
    const platform::report::Page& page = r.document().pages.at(0);
    EXPECT_EQ(page.orientation, orientation);
    // w is the framed width, and left and top are the page setup's margins as returned by
    // margin().
    const platform::report::Twips w = framed(page), left = margin(pageSetup().Left()),
                                  top = margin(pageSetup().Top());
    const platform::report::RectItem *box = nullptr, *body = nullptr;
    // Finds the header box, which starts 600 twips below the top margin, and the body frame, which
    // starts 3030 below it; a rectangle matches within one twip.
    for (const platform::report::Item& item : page.items) {
      const auto* rect = std::get_if<platform::report::RectItem>(&item);
      if (!rect) continue;
      // The body frame is compared with the rounded offset because its position is rounded to
      // whole twips, while the header box is not; the same holds for its left edge checked below.
      if (std::fabs(rect->box.top - (top + 600)) < 1) box = rect;
      if (std::fabs(rect->box.top - std::nearbyint(top + 3030)) < 1) body = rect;
    }
    ASSERT_TRUE(box) << orientation;
    // The header box keeps its designed 1810-twip height and spans the full framed width from the
    // left margin.
    EXPECT_NEAR(box->box.height, 1810, 0.5);
    EXPECT_NEAR(box->box.width, w, 0.5);
    EXPECT_NEAR(box->box.left, left, 0.5);
    ASSERT_TRUE(body) << orientation;
    EXPECT_NEAR(body->box.left, std::nearbyint(left), 0.5);
    EXPECT_NEAR(body->box.width, w, 0.5);
    // The body frame fills the page below 3090 twips of header and above 1455 twips of footer; if
    // margin() gave 1440 for top and bottom on a 16838-twip page, that is 16838 - 1455 - 3090 -
    // 1440 - 1440 = 9413.
    EXPECT_NEAR(body->box.height,
                std::nearbyint(page.height - 1455 - 3090 - top - margin(pageSetup().Bottom())), 0.5);
    // The major-name heading keeps its designed width at any page width.
    const TextItem* major = findText(r.document(), "A");
    ASSERT_TRUE(major);
    EXPECT_NEAR(major->box.width, 10650, 0.5);
  }
}

TEST_F(ListTest, LongDealerNameGrowsItsBlockAndTheFrameFollows) {
  const std::string name = "Harbour Motors and Commercial Vehicles of the Northern Districts";
  ListJob job = vinJob({vinRow("A", "1", "5")});
  // The dealer name added here is long enough to wrap, and an address line follows it in the same
  // block.
  job.add("REPORTCAPTIONS", {"DealerName=" + name, "DealerAddress1=1 Quay Road"});
  load(job);
  rptVIN r;
  runOk(r);
  const platform::report::Document& d = r.document();
  const TextItem* dealer = nullptr;
  // A wrapped text holds its lines joined by newlines; putting spaces back in their place lets the
  // whole name be matched, because the name wraps at its spaces.
  for (const TextItem* t : d.texts(0)) {
    std::string joined = t->text;
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    if (joined == name) dealer = t;
  }
  ASSERT_TRUE(dealer);
  EXPECT_NE(dealer->text.find('\n'), std::string::npos);  // wrapped, every line kept
  // The block grows past 255 twips to hold its extra lines.
  EXPECT_GT(dealer->box.height, 255);
  const TextItem* address = findText(d, "1 Quay Road");
  ASSERT_TRUE(address);
  // The address starts at or below the bottom of the grown dealer block, so the two never overlap.
  EXPECT_GE(address->box.top, dealer->box.bottom());
  // The header box still ends 50 twips above the Reg No row, which moved down with the block.
  const TextItem* regNo = findText(d, "Reg No");
  ASSERT_TRUE(regNo);
  const platform::report::Twips top = margin(pageSetup().Top());
  bool boxFound = false;
  for (const platform::report::Item& item : d.pages[0].items) {
    const auto* rect = std::get_if<platform::report::RectItem>(&item);
    // The header box is found at its fixed top, 600 twips below the margin, as in the page frame
    // test.
    if (rect && std::fabs(rect->box.top - (top + 600)) < 1) {
      boxFound = true;
      EXPECT_NEAR(rect->box.bottom(), regNo->box.top - 50, 0.5);
      // The box is taller than its designed 1810 twips because the dealer block inside it grew.
      EXPECT_GT(rect->box.height, 1810);
    }
  }
  EXPECT_TRUE(boxFound);
}

TEST_F(ListTest, VinGroupsFollowFileOrderAndEveryPageShowsItsNumber) {
  std::vector<std::string> rows;
  // Alpha appears twice with Beta between, so the list must keep file order and neither merge nor
  // sort the groups.
  const char* majors[] = {"Alpha", "Beta", "Alpha"};
  for (int g = 0; g < 3; ++g) {
    // Each group gives 40 rows with FCJ numbers g*100+i, so the third group runs from 200 to 239;
    // every price is 1.
    for (int i = 0; i < 40; ++i) rows.push_back(vinRow(majors[g], std::to_string(g * 100 + i), "1"));
  }
  load(vinJob(rows));
  rptVIN r;
  runOk(r);
  const platform::report::Document& doc = r.document();
  // 120 rows need at least three pages.
  ASSERT_GE(doc.pages.size(), 3u);
  std::vector<std::string> headings;
  for (std::size_t p = 0; p < doc.pages.size(); ++p) {
    for (const TextItem* t : doc.texts(p)) {
      // Group headings are recognised by their 10-point bold face; collected over every page, they
      // must come out exactly once per group in file order.
      if (doc.fontOf(*t).size == 10 && doc.fontOf(*t).bold) headings.push_back(t->text);
    }
    // Page p (counted from zero) must show the number p+1 somewhere on that page.
    EXPECT_TRUE(findText(doc, std::to_string(p + 1), p)) << "page " << p + 1;
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"Alpha", "Beta", "Alpha"}));
  // Rows print in file order.
  const TextItem* first = findText(doc, "Item 0");
  const TextItem* second = findText(doc, "Item 1");
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->box.top, second->box.top);
}

TEST_F(ListTest, JapaneseJobsPrintHeadingsRegular) {
  // Each case pairs a print type with one of its column headings and a factory for the report that
  // prints it.
  struct Case {
    const char* printType;
    const char* heading;
    std::function<std::shared_ptr<platform::report::Report>()> make;
  } cases[] = {{"VINPRICELIST", "FCJ No.", [] { return std::make_shared<rptVIN>(); }},
               {"GROUP", "Group", [] { return std::make_shared<rptGroup>(); }},
               {"SUPERWINDOW", "Key", [] { return std::make_shared<rptSuper>(SuperRows::Supersessions); }},
               {"RPOS", "RPO", [] { return std::make_shared<rptRPOS>(); }}};
  for (const Case& c : cases) {
    for (bool japanese : {false, true}) {
      ListJob job;
      // SHOWGROUP=TRUE is set for every type, so the group list prints its Group heading as well.
      job.add("METADATA", {std::string("PRINTTYPE=") + c.printType, "SHOWGROUP=TRUE"});
      // The language is added in a second METADATA entry, next to the print type.
      if (japanese) job.add("METADATA", {"LANGUAGE=JP"});
      load(job);
      auto r = c.make();
      runOk(*r);
      const TextItem* t = findText(r->document(), c.heading);
      ASSERT_TRUE(t) << c.printType;
      // Headings print bold for the default language and regular when the job's language is JP.
      EXPECT_EQ(r->document().fontOf(*t).bold, !japanese) << c.printType;
    }
  }
}

TEST_F(ListTest, GroupListingTakesCustomerOverDealerAndNeverPrintsPreferenceLines) {
  // The same job runs without and with DISPLAYLOCATION, which decides only whether the Location
  // caption prints.
  for (bool location : {false, true}) {
    ListJob job;
    job.add("METADATA", {"PRINTTYPE=GROUP"});
    if (location) job.add("METADATA", {"DISPLAYLOCATION=TRUE"});
    job.add("REPORTCAPTIONS", {"gpGroup=Engine section", "Location=Harbour Branch"});
    // Both the dealer and the customer carry a To value; the customer's "Cus" must print and the
    // dealer's "Dlr" must not.
    job.add("DEALER", {"DealerName=Harbour Motors", "To=Dlr"});
    job.add("CUSTOMER", {"CustomerName=Ada Lovelace", "To=Cus"});
    job.add("GROUPRECORDS", {"GROUP=10|DESCRIPTION=Cylinder head|", "GROUP=20|DESCRIPTION=Pistons|"});
    load(job);
    rptGroup r;
    runOk(r);
    std::string t = platform::report::documentText(r.document());
    for (const char* s :
         {"Cus", "Engine section", "Harbour Motors", "Ada Lovelace", "Cylinder head", "Pistons", "From:"})
      EXPECT_NE(t.find(s), std::string::npos) << s << "\n" << t;
    EXPECT_EQ(t.find("Dlr"), std::string::npos);
    // The location caption appears exactly when DISPLAYLOCATION=TRUE was given.
    EXPECT_EQ(t.find("Harbour Branch") != std::string::npos, location);
  }
}

// ---- supersession list

std::string superRow(const std::string& number, const std::string& prices, const std::string& extra = "") {
  // Fills every supersession column; PRICES and EUROPRICES hold the same "&"-separated list of
  // price levels, and extra is appended as written, so it must end with its own "|".
  return "KEY=K|GROUP=G1|NUMBER=" + number + "|QTY=1|DESCRIPTION=Desc " + number +
         "|HAND=L|MODELCODES=M1|SS=S|FROM=2001|TO=2009|PRICES=" + prices + "|EUROPRICES=" + prices + "|" +
         extra;
}

// Builds a supersession job with a section caption and a group caption; with no rows given, one
// N-1 row with four price levels is used.
ListJob superJob(const std::string& catType, std::vector<std::string> rows = {}) {
  ListJob job;
  job.add("METADATA", {"PRINTTYPE=SUPERWINDOW", "SHOWGROUP=TRUE", "FONTNAME=Liberation Sans"});
  job.add("REPORTCAPTIONS", {"section=Supersessions", "gpgroup=Search results for 15208"});
  if (rows.empty()) rows = {superRow("N-1", "1&2&3&4")};
  // CATTYPE goes onto the first row only, which is enough for the report to choose its column
  // layout; rows is never empty at this point.
  rows[0] += "CATTYPE=" + catType + "|";
  job.add("SUPERRECORDS", rows);
  return job;
}

// Left edge and width of a text's box; both stay -1 when the text is not found.
struct Box {
  platform::report::Twips left = -1, width = -1;
};
Box boxOf(const platform::report::Document& doc, const std::string& text) {
  const TextItem* t = findText(doc, text);
  return t ? Box{t->box.left, t->box.width} : Box{};
}

TEST_F(ListTest, SuperColumnsByCatalogueTypeAndPriceHeading) {
  // Every column heading of the full layout, with "Trade" as the price heading.
  const char* headings[] = {"Key",         "Group", "Number", "Qty", "Description", "L/R",
                            "Model Codes", "SS",    "From",   "To",  "Trade"};
  // The full set with the price heading shown, as designed and scaled.
  auto run = [&](const std::string& catType, bool price) {
    // Each run sets up what the supersession tests rely on: a landscape page, price level 2, and
    // the price column shown only when a heading is passed to showPricing.
    load(superJob(catType));
    pageSetup().setOrientation(2);  // as the preview sets it for this list
    SelectedPriceLevel = 2;
    showPricing(price ? "Trade" : "");
    auto r = std::make_unique<rptSuper>(SuperRows::Supersessions);
    runOk(*r);
    return r;
  };
  // The full layout with no CATTYPE and a price heading is the reference that every other run is
  // measured against.
  auto full = run("", true);
  const platform::report::Document& fd = full->document();
  for (const char* h : headings) EXPECT_TRUE(findText(fd, h)) << h;

  // Compared exactly; the reader trims blanks round a value, so " 1" in the file reads "1".
  for (const char* same : {"\t1", "01", "3"}) {
    // "\t1", "01" and "3" are not read as 1 or 2, so their headings stand exactly where the
    // reference puts them.
    auto r = run(same, true);
    for (const char* h : headings)
      EXPECT_EQ(boxOf(r->document(), h).left, boxOf(fd, h).left) << same << " " << h;
  }

  // CATTYPE 1 or 2 (or " 1", trimmed to 1) drops the Group, L/R, From and To columns and their
  // values, with or without the price column.
  for (const char* compact : {"1", "2", " 1"}) {
    for (bool price : {true, false}) {
      auto r = run(compact, price);
      const platform::report::Document& d = r->document();
      for (const char* gone : {"Group", "L/R", "From", "To", "G1", "2001", "2009"})
        EXPECT_FALSE(findText(d, gone)) << compact << " " << gone;
      EXPECT_EQ(findText(d, "Trade") != nullptr, price);
      Box number = boxOf(d, "Number"), qty = boxOf(d, "Qty"), desc = boxOf(d, "Description"),
          models = boxOf(d, "Model Codes"), ss = boxOf(d, "SS");
      // The remaining columns pack to the left from the place Group had, with 60 twips between one
      // column's right edge and the next column's left.
      EXPECT_FLOAT_EQ(number.left, boxOf(fd, "Group").left);
      EXPECT_NEAR(qty.left, number.left + number.width + 60, 0.01);
      EXPECT_NEAR(desc.left, qty.left + qty.width + 60, 0.01);
      EXPECT_NEAR(models.left, desc.left + desc.width + 60, 0.01);
      EXPECT_NEAR(ss.left, models.left + models.width + 60, 0.01);
      if (price) {
        EXPECT_NEAR(boxOf(d, "Trade").left, ss.left + ss.width + 60, 0.01);
      }
      // The fields stand under their headings with their scaled widths.
      EXPECT_FLOAT_EQ(boxOf(d, "N-1").left, number.left);
      EXPECT_FLOAT_EQ(boxOf(d, "Desc N-1").left, desc.left);
      EXPECT_FLOAT_EQ(boxOf(d, "M1").left, models.left);
      // Model codes keep the width they have in the full layout, even though the columns moved.
      EXPECT_FLOAT_EQ(boxOf(d, "M1").width, boxOf(fd, "M1").width);
      // The Key column does not move.
      EXPECT_EQ(boxOf(d, "Key").left, boxOf(fd, "Key").left);
    }
  }

  // The full set without a price heading: SS, From and To move right by the heading's width, the Model Codes
  // heading widens by it and its field does not.
  auto noPrice = run("", false);
  // With no price heading, the columns after Model Codes shift right by exactly the width the
  // Trade heading had in the reference.
  const platform::report::Document& nd = noPrice->document();
  const platform::report::Twips priceWidth = boxOf(fd, "Trade").width;
  EXPECT_FALSE(findText(nd, "Trade"));
  for (const char* moved : {"SS", "From", "To", "S", "2001", "2009"})
    EXPECT_NEAR(boxOf(nd, moved).left, boxOf(fd, moved).left + priceWidth, 0.01) << moved;
  EXPECT_NEAR(boxOf(nd, "Model Codes").width, boxOf(fd, "Model Codes").width + priceWidth, 0.01);
  EXPECT_FLOAT_EQ(boxOf(nd, "M1").width, boxOf(fd, "M1").width);
}

TEST_F(ListTest, SuperPricesAtTheSelectedLevel) {
  // Unlike the VIN list, a zero, blank or non-numeric price prints as "****" here.
  const std::pair<const char*, const char*> items[] = {{"0", "****"},     {"0.00", "****"},
                                                       {"12.5", "12.50"}, {"1234.5", "1,234.50"},
                                                       {"", "****"},      {"abc", "****"}};
  for (bool euro : {false, true}) {
    // Level 2 reads the third entry of the list, where the case's price sits; level 5 lies past
    // the four entries and prints nothing at all.
    for (int level : {2, 5}) {
      std::vector<std::string> rows;
      for (std::size_t i = 0; i < std::size(items); ++i) {
        // Every entry except the one under test is 9, so a price read from the wrong level would
        // show as 9.00.
        std::string list = std::string("9&9&") + items[i].first + "&9";
        // The list under test goes into EUROPRICES when EURO=TRUE and into PRICES otherwise, with
        // 7s in the other list, so reading the wrong list would show 7.00.
        std::string row = "NUMBER=P" + std::to_string(i) + "|PRICES=" + (euro ? "7&7&7&7" : list) +
                          "|EUROPRICES=" + (euro ? list : "7&7&7&7") + "|";
        rows.push_back(row);
      }
      ListJob job = superJob("", rows);
      if (euro) job.add("METADATA", {"EURO=TRUE"});
      load(job);
      pageSetup().setOrientation(2);
      SelectedPriceLevel = level;
      showPricing("Trade");
      rptSuper r(SuperRows::Supersessions);
      runOk(r);
      for (std::size_t i = 0; i < std::size(items); ++i) {
        // At level 5 no price text exists beyond the row's number.
        const std::string want = level == 5 ? "" : items[i].second;
        EXPECT_EQ(textRightOf(r.document(), "P" + std::to_string(i), 14000), want)
            << "euro " << euro << " level " << level << " item '" << items[i].first << "'";
      }
    }
  }
}

// What the list lists is settled by the print type it is made for, whatever type the job names (the preview
// lets the user choose another one from the job's list).
TEST_F(ListTest, SearchResultsListTheirOwnSectionUnderTheGroupCaption) {
  struct Case {
    // servedAs is the print type the report is created for; job is the type the job names and that
    // the preview would treat as active.
    const char* servedAs;
    const char* job;
    const char* section;
    const char* row;
    const char* absent;
  } cases[] = {{"SEARCHRESULTS", "SUPERWINDOW", "Search results for 15208", "R-1", "N-1"},
               {"SUPERWINDOW", "SEARCHRESULTS", "Supersessions", "N-1", "R-1"},
               {"SearchResults", "SUPERWINDOW", "Search results for 15208", "R-1", "N-1"}};
  for (const Case& c : cases) {
    ListJob job = superJob("");
    // The job holds both a supersession section (row N-1) and a search result section (row R-1);
    // each report must list only its own.
    job.add("RESULTRECORDS", {superRow("R-1", "1&2&3")});
    load(job);
    // The active type is set to the other list's type, to show that it does not steer which
    // section the report prints.
    ActivePrintType = NamedPrintType::named(c.job);
    const ReportRef r = createVehicleReport(ReportId::rptSuper, *NamedPrintType::named(c.servedAs).type());
    // The factory returns a base reference, and the cast checks that it really made a supersession
    // report.
    auto* super = dynamic_cast<rptSuper*>(r.get());
    ASSERT_NE(super, nullptr);
    runOk(*super);
    const platform::report::Document& d = super->document();
    EXPECT_TRUE(findText(d, c.section)) << c.servedAs;
    EXPECT_TRUE(findText(d, c.row)) << c.servedAs;
    EXPECT_FALSE(findText(d, c.absent)) << c.servedAs;
    EXPECT_EQ(d.pages.at(0).orientation, 1);  // the preview turns the page; the report keeps the setup's
  }
}

// The shared list is the one made for the type asked for: asked for another type, a new one is made.
TEST_F(ListTest, TheSharedListIsMadeAgainForAnotherType) {
  ListJob job = superJob("");
  job.add("RESULTRECORDS", {superRow("R-1", "1&2&3")});
  load(job);
  // The shared store asks the vehicle factory for a report the first time a report id and print
  // type pair is requested.
  reports::SharedReports shared;
  shared.addFactory(createVehicleReport);
  const ReportRef supersessions = shared.instance(ReportId::rptSuper, PrintType::SuperWindow);
  ASSERT_TRUE(supersessions);
  // Asking again for the same pair returns the same report, not a new one.
  EXPECT_EQ(shared.instance(ReportId::rptSuper, PrintType::SuperWindow), supersessions);
  const ReportRef results = shared.instance(ReportId::rptSuper, PrintType::SearchResults);
  ASSERT_TRUE(results);
  // The same report id with another print type gives a different report.
  EXPECT_NE(results, supersessions);
  EXPECT_EQ(shared.instance(ReportId::rptSuper, PrintType::SearchResults), results);
  // Each report runs on its own and lists only the rows of its own section.
  for (const auto& [report, row, absent] :
       {std::tuple{supersessions, "N-1", "R-1"}, std::tuple{results, "R-1", "N-1"}}) {
    ASSERT_TRUE(report->run().ok) << row;
    EXPECT_TRUE(findText(report->document(), row)) << row;
    EXPECT_FALSE(findText(report->document(), absent)) << row;
  }
}

TEST_F(ListTest, SuperEscapesInNumbersAndNotes) {
  // <PIPE> in a number and <CRLF> in a note are written as escapes because a bare "|" would end
  // the field.
  load(superJob("", {superRow("A<PIPE>B", "1", "NOTE=x<CRLF>y|")}));
  rptSuper r(SuperRows::Supersessions);
  runOk(r);
  // The escapes print as a real pipe and a real line break.
  EXPECT_TRUE(findText(r.document(), "A|B"));
  EXPECT_TRUE(findText(r.document(), "x\ny"));
}

// ---- RPO codes

TEST_F(ListTest, RpoListingRulesSpanThePageAndAnEmptySectionPrintsItsHeadings) {
  // Four runs: portrait and landscape, each with an empty and a filled RPO section.
  for (int orientation : {1, 2}) {
    for (bool rows : {false, true}) {
      ListJob job;
      job.add("METADATA", {"PRINTTYPE=RPOS"});
      job.add("REPORTCAPTIONS", {"4374=RPO Codes", "449=Page"});
      if (rows)
        job.add("RPOCODES", {"RPO=AB1|DESCRIPTION=Sunroof|FROM=2001|TO=2004|MAJORDIVISION=M|DIVISION=D|"
                             "BOOKCODE=B|MODELCODES=X1|"});
      load(job);
      pageSetup().setOrientation(static_cast<std::int16_t>(orientation));
      rptRPOS r;
      runOk(r);
      const platform::report::Document& d = r.document();
      // A single page is printed even when the section is empty, with its caption and page number
      // 1.
      ASSERT_EQ(d.pages.size(), 1u);
      EXPECT_TRUE(findText(d, "RPO Codes"));
      EXPECT_TRUE(findText(d, "1"));
      EXPECT_EQ(findText(d, "Sunroof") != nullptr, rows);
      const platform::report::Twips left = margin(pageSetup().Left());
      // The rules must run from the left margin to the right margin at either page width.
      const platform::report::Twips width = d.pages[0].width - left - margin(pageSetup().Right());
      int spanning = 0;
      for (const platform::report::Item& item : d.pages[0].items) {
        const auto* line = std::get_if<platform::report::LineItem>(&item);
        // A line counts when both its ends lie within one twip of the margins; exactly two such
        // rules must appear.
        if (line && std::fabs(line->x1 - left) < 1 && std::fabs(line->x2 - (left + width)) < 1) ++spanning;
      }
      EXPECT_EQ(spanning, 2) << orientation;
    }
  }
}

// ---- what does not fit

// A price wider than its column prints whole in a smaller face or as "****"; a value past the currency range
// counts as no number; a price in the locale's written form reads as the report engine reads a field.
TEST_F(ListTest, PricesPrintWholeOrNotAtAllAndReadTheLocalesForm) {
  // Each case gives an input price and the text expected in the VIN list and in the supersession
  // list, under the point and the comma locale.
  const auto& cases = kPriceCases;
  std::vector<std::string> vinRows, superRows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    vinRows.push_back(vinRow("A", "F" + std::to_string(i), cases[i].in));
    // The supersession rows put the price under test at the third list entry, which is what price
    // level 2 selects below.
    superRows.push_back("NUMBER=P" + std::to_string(i) + "|PRICES=9&9&" + cases[i].in + "&9|");
  }
  // Every price shown fits its box in the face it prints in.
  auto check = [](const platform::report::Document& d, const std::string& anchor,
                  platform::report::Twips minLeft, const std::string& want) {
    SCOPED_TRACE(anchor);
    const TextItem* a = findText(d, anchor);
    ASSERT_TRUE(a);
    // The first item to the right of the anchor, starting from minLeft, is the price; an empty
    // expected string means nothing may print there.
    const TextItem* t = itemRightOf(d, *a, minLeft);
    EXPECT_EQ(t ? t->text : std::string(), want);
    if (!t) return;
    const platform::report::Font& font = d.fontOf(*t);
    // A price may shrink to fit, but never below 6 points, and its measured width must fit inside
    // its box.
    EXPECT_GE(font.size, 6);
    EXPECT_LE(platform::report::textWidth(t->text, font), t->box.width) << t->text << " at " << font.size;
  };
  for (bool commaDecimal : {false, true}) {
    SCOPED_TRACE(commaDecimal ? "comma decimal" : "point decimal");
    platform::report::FormatContext ctx;
    ctx.locale = platform::report::FormatLocale{};  // grouped by three, whatever the test process's locale
    ctx.locale.decimalPoint = commaDecimal ? "," : ".";
    ctx.locale.groupSeparator = commaDecimal ? "." : ",";
    // Both reports run under the same format context, which is restored before the checks.
    platform::report::FormatContext old = platform::report::setFormatContext(ctx);
    load(vinJob(vinRows));
    // The VIN list is laid out in portrait and the supersession list in landscape with the Trade
    // column at level 2.
    pageSetup().setOrientation(1);
    rptVIN vin;
    runOk(vin);
    load(superJob("", superRows));
    pageSetup().setOrientation(2);
    SelectedPriceLevel = 2;
    showPricing("Trade");
    rptSuper super(SuperRows::Supersessions);
    runOk(super);
    platform::report::setFormatContext(old);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].in);
      check(vin.document(), "Item F" + std::to_string(i), 9000,
            commaDecimal ? cases[i].vinComma : cases[i].vin);
      check(super.document(), "P" + std::to_string(i), 14000,
            commaDecimal ? cases[i].superComma : cases[i].super);
    }
  }
}

// A description of 120 words prints whole, wrapped in its column, its row as tall as it needs; the rows keep
// their order across the page breaks, and every page shows its number.
TEST_F(ListTest, LongDescriptionsPrintWholeInEveryList) {
  std::string words;
  // Adds " word1" to " word119", so a long description with its "descN" word holds 120 words.
  for (int w = 1; w < 120; ++w) words += " word" + std::to_string(w);
  struct Case {
    const char* printType;
    const char* section;
    std::function<std::string(const std::string& n, const std::string& desc)> row;
    std::function<std::shared_ptr<platform::report::Report>()> make;
  };
  const Case cases[] = {
      {"GROUP", "GROUPRECORDS", [](auto& n, auto& d) { return "GROUP=" + n + "|DESCRIPTION=" + d + "|"; },
       [] { return std::make_shared<rptGroup>(); }},
      {"SUPERWINDOW", "SUPERRECORDS",
       [](auto& n, auto& d) { return "NUMBER=N" + n + "|DESCRIPTION=" + d + "|MODELCODES=M" + n + "|"; },
       [] { return std::make_shared<rptSuper>(SuperRows::Supersessions); }},
      {"BROADCAST", "BROADCAST",
       [](auto& n, auto& d) {
         return "BS_UPC=UPC-A|BS_UPCDESC=Alpha|BS_DESC=" + d + "|BS_PART=P-" + n + "|BS_QTY=1|";
       },
       [] { return std::make_shared<rptBroadcast>(); }},
      {"VINPRICELIST", "VINPRICELIST",
       [](auto& n, auto& d) { return "MAJORNAME=A|FCJNO=F" + n + "|DESCRIPTION=" + d + "|PRICE=1|"; },
       [] { return std::make_shared<rptVIN>(); }},
      {"VIDBOX", "VIDRECORDS",
       [](auto& n, auto& d) { return "Group=G|Code=C" + n + "|Description=" + d + "|"; },
       [] { return std::make_shared<rptVIDbox>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printType);
    std::vector<std::string> rows, want;
    for (int i = 0; i < 40; ++i) {
      // Rows 3, 11, 19, 27 and 35 (i % 8 == 3) carry the 120-word description; the rest hold only
      // "descN".
      const std::string n = std::to_string(i), desc = "desc" + n + (i % 8 == 3 ? words : "");
      rows.push_back(c.row(n, desc));
      std::istringstream split(desc);
      // want holds every description word in row order, so the check below catches a word that is
      // lost, repeated or moved between pages.
      for (std::string w; split >> w;) want.push_back(w);
    }
    ListJob job;
    job.add("METADATA",
            {std::string("PRINTTYPE=") + c.printType, "FONTNAME=Liberation Sans", "FRANCHISE=128"});
    job.add(c.section, rows);
    load(job);
    auto r = c.make();
    runOk(*r);
    const platform::report::Document& d = r->document();
    ASSERT_GE(d.pages.size(), 2u);
    std::vector<std::string> printed;
    for (std::size_t p = 0; p < d.pages.size(); ++p) {
      // Lists print their page numbers either bare or as "Page: N"; either form passes.
      EXPECT_TRUE(findText(d, std::to_string(p + 1), p) || findText(d, "Page: " + std::to_string(p + 1), p))
          << "page " << p + 1;
      for (const TextItem* t : d.texts(p)) {
        // Only texts that begin with "desc", the descriptions, are checked and collected.
        if (t->text.rfind("desc", 0) != 0) continue;
        // Every line inside its box: nothing cut at the bottom.
        const auto lines =
            static_cast<platform::report::Twips>(std::count(t->text.begin(), t->text.end(), '\n') + 1);
        // Line count times line height must fit within the box, with half a twip to spare, so the
        // last line is not cut.
        EXPECT_LE(lines * t->lineHeight, t->box.height + 0.5f) << t->text;
        std::istringstream split(t->text);
        for (std::string w; split >> w;) printed.push_back(w);
      }
    }
    EXPECT_EQ(printed, want);
  }
}

// Codes, quantities and part numbers are text however many digits they hold: in a column too narrow for them
// they print whole at the column's design size, wrapped as a word of letters would be, the row growing to
// hold the lines; never in a smaller face, never as "****".
TEST_F(ListTest, DigitsOnlyCodesPrintWholeAtTheirDesignSize) {
  struct Case {
    const char* column;
    const char* printType;
    const char* section;
    std::string row;
    std::string code;
    double designSize;
    std::function<std::shared_ptr<platform::report::Report>()> make;
  };
  // The base row fills every broadcast field; the appended fields repeat one of its keys with the
  // value under test, and each case expects that later value to print.
  auto broadcast = [](const std::string& fields) {
    return "BS_UPC=U1|BS_UPCDESC=Upper|BS_DESC=Wheel|BS_PART=P1|BS_QTY=1|BS_ITMSI=I1|BS_DIM=D1|" + fields;
  };
  const auto makeBroadcast = [] { return std::make_shared<rptBroadcast>(); };
  const Case cases[] = {
      {"ITM-SI", "BROADCAST", "BROADCAST", broadcast("BS_ITMSI=1234567890|"), "1234567890", 7, makeBroadcast},
      {"DIM", "BROADCAST", "BROADCAST", broadcast("BS_DIM=123456|"), "123456", 7, makeBroadcast},
      {"Qty", "BROADCAST", "BROADCAST", broadcast("BS_QTY=12345|"), "12345", 7, makeBroadcast},
      {"EAN-13 part number", "BROADCAST", "BROADCAST", broadcast("BS_PART=4006381333931|"), "4006381333931",
       7, makeBroadcast},
      {"13-letter part number", "BROADCAST", "BROADCAST", broadcast("BS_PART=ABCDEFGHIJKLM|"),
       "ABCDEFGHIJKLM", 7, makeBroadcast},
      {"option code", "VIDBOX", "VIDRECORDS", "Group=G1|Code=123456789012345|Description=Sunroof|",
       "123456789012345", 8, [] { return std::make_shared<rptVIDbox>(); }},
      {"SUPER quantity", "SUPERWINDOW", "SUPERRECORDS", superRow("N-1", "1&2&3&4", "QTY=12345678|CATTYPE=3|"),
       "12345678", 8, [] { return std::make_shared<rptSuper>(SuperRows::Supersessions); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    ListJob job;
    job.add("METADATA",
            {std::string("PRINTTYPE=") + c.printType, "FONTNAME=Liberation Sans", "FRANCHISE=128"});
    job.add(c.section, {c.row});
    load(job);
    // The supersession list needs the same landscape page and price setup as the other
    // supersession tests.
    if (std::string(c.printType) == "SUPERWINDOW") {
      pageSetup().setOrientation(2);
      SelectedPriceLevel = 2;
      showPricing("Trade");
    }
    auto r = c.make();
    runOk(*r);
    const platform::report::Document& d = r->document();
    // No "****" may appear anywhere in the document.
    EXPECT_EQ(allText(d).find("****"), std::string::npos) << allText(d);
    const TextItem* shown = nullptr;
    for (const TextItem* t : d.texts(0)) {
      std::string joined = t->text;
      // Newlines are dropped rather than turned into spaces, because a code with no spaces wraps
      // inside itself.
      joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
      if (joined == c.code) shown = t;
    }
    ASSERT_TRUE(shown) << allText(d);
    const platform::report::Font& font = d.fontOf(*shown);
    EXPECT_EQ(font.size, c.designSize);
    // Too wide for one line: wrapped, every line inside the column, the row as tall as its lines.
    EXPECT_GT(platform::report::textWidth(c.code, font), shown->box.width);
    EXPECT_NE(shown->text.find('\n'), std::string::npos) << shown->text;
    std::istringstream lines(shown->text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
      EXPECT_LE(platform::report::textWidth(line, font), shown->box.width) << line;
    // The row is tall enough for every line, with half a twip to spare.
    EXPECT_LE(static_cast<double>(count) * shown->lineHeight, shown->box.height + 0.5) << shown->text;
  }
}

// Franchise 256 with additional information: the body line takes the drive line whole, so no two texts of
// the box print over each other; without it the drive line keeps its value.
TEST_F(ListTest, Franchise256BodyLineTakesTheDriveLineWhole) {
  for (bool addl : {false, true}) {
    SCOPED_TRACE(addl ? "with ADDLINFO" : "without ADDLINFO");
    ListJob job;
    job.add("METADATA", {"PRINTTYPE=VIDBOX", "FRANCHISE=256", "FONTNAME=Liberation Sans"});
    job.add("REPORTCAPTIONS", {"vbDrive=Drive", "vbSeries=Series", "vbBodyStyle=Body"});
    // The VIDBOX section lists one field per entry rather than pipe-separated rows.
    job.add("VIDBOX", {"VehicleName=Roadster", "Drive=AWD", "Series=S1", "BodyStyle=Sedan"});
    if (addl) job.add("ADDLINFO", {"Field1=Colour|Field2=Blue|"});
    load(job);
    rptVIDbox r;
    runOk(r);
    const platform::report::Document& d = r.document();
    EXPECT_TRUE(findText(d, "Sedan"));
    EXPECT_TRUE(findText(d, "Body"));
    // With ADDLINFO the drive value gives way to the body line; without it AWD prints.
    EXPECT_EQ(findText(d, "AWD") == nullptr, addl);
    const std::vector<const TextItem*> texts = d.texts(0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      for (std::size_t j = i + 1; j < texts.size(); ++j) {
        const platform::report::RectF &a = texts[i]->box, &b = texts[j]->box;
        // Two boxes clash only when they overlap by more than one twip both across and down; edges
        // that just touch are allowed.
        const bool across = a.left < b.right() - 1 && b.left < a.right() - 1;
        const bool down = a.top < b.bottom() - 1 && b.top < a.bottom() - 1;
        EXPECT_FALSE(across && down) << "'" << texts[i]->text << "' over '" << texts[j]->text << "'";
      }
    }
  }
}

// A price past the currency range ends the VIN price list and the supersession list (price and euro price)
// with the overflow error, under a point-decimal locale and a comma-decimal one; the price at the range's top
// still prints.
TEST_F(ListTest, APricePastTheCurrencyRangeEndsTheListWithTheOverflowError) {
  // Returns the run's result, so a failed run can be checked rather than failing the test.
  auto runAs = [](platform::report::Report& r) { return r.run(); };
  for (bool commaDecimal : {false, true}) {
    SCOPED_TRACE(commaDecimal ? "comma decimal" : "point decimal");
    platform::report::FormatContext ctx;
    ctx.locale = platform::report::FormatLocale{};
    ctx.locale.decimalPoint = commaDecimal ? "," : ".";
    ctx.locale.groupSeparator = commaDecimal ? "." : ",";
    platform::report::FormatContext old = platform::report::setFormatContext(ctx);
    for (const PastRangePrice& p : kPricesPastTheRange) {
      // Some prices lie past the range only when read with a comma decimal point, and those cases
      // are skipped under the point locale.
      if (p.commaDecimalOnly && !commaDecimal) continue;
      SCOPED_TRACE(p.in);
      // A valid first row comes before the past-range one, so the failure cannot come from an
      // empty list.
      load(vinJob({vinRow("A", "F1", "12.5"), vinRow("A", "F2", p.in)}));
      rptVIN vin;
      platform::report::RunResult r = runAs(vin);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.errorNumber, platform::report::errors::kOverflow) << r.errorText;
      for (bool euro : {false, true}) {
        SCOPED_TRACE(euro ? "euro" : "price");
        // Only the list the report reads holds the price past the range.
        const std::string past = std::string("1&") + p.in + "&3", plain = "1&2&3";
        // The past-range value sits at the second list entry, which price level 1 selects below.
        ListJob job =
            superJob("", {superRow("N-1", "1&2&3&4"), "NUMBER=N-2|PRICES=" + (euro ? plain : past) +
                                                          "|EUROPRICES=" + (euro ? past : plain) + "|"});
        if (euro) job.add("METADATA", {"EURO=TRUE"});
        load(job);
        pageSetup().setOrientation(2);
        SelectedPriceLevel = 1;
        showPricing("Trade");
        rptSuper super(SuperRows::Supersessions);
        r = runAs(super);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errorNumber, platform::report::errors::kOverflow) << r.errorText;
      }
    }
    // At the top of the range the price prints, in the VIN list as "****" where even the smallest face is
    // too wide.
    load(vinJob({vinRow("A", "F1", "922337203685477.5807")}));
    rptVIN vin;
    runOk(vin);
    load(superJob("", {superRow("N-1", "1&922337203685477.5807&3")}));
    pageSetup().setOrientation(2);
    SelectedPriceLevel = 1;
    showPricing("Trade");
    rptSuper super(SuperRows::Supersessions);
    runOk(super);
    // In the supersession list the value prints grouped, with .5807 rounded to two decimals, .58.
    EXPECT_EQ(textRightOf(super.document(), "Desc N-1", 14000),
              commaDecimal ? "922.337.203.685.477,58" : "922,337,203,685,477.58");
    // The locale is put back only after the top-of-range checks, which need it.
    platform::report::setFormatContext(old);
  }
}

}  // namespace
}  // namespace talvik::testing
