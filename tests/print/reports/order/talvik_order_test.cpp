// The order print job end to end: an enciphered print file run by talvik -dp without a display, checked in
// the PDF it writes (pdftotext) or in what the test printer received.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/system/code_page.h"
#include "print/core/doc_setup.h"
#include "tests/support/command_output.h"
#include "tests/support/private_env.h"
#include "tests/support/test_locale.h"

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int rc;
  std::string err;
};

using testsupport::commandStatus;
using testsupport::occurrences;
using testsupport::shellQuoted;

ProgramRun sh(const std::string& cmd, const testsupport::TempDir& dir) {
  std::string errFile = dir / "stderr.txt";
  const int rc = commandStatus(cmd + " 2>" + shellQuoted(errFile));
  return {rc, testsupport::readFile(errFile)};
}

std::string fixture(const char* name = "order_job.txt") {
  return testsupport::readFile(testsupport::fixturePath(std::string("print/") + name));
}

// Replaces KEY=... in the text (first occurrence), or adds the line to METADATA when absent.
std::string set(std::string text, const std::string& key, const std::string& value) {
  std::regex re("(^|\\n)" + key + "=[^\\r\\n]*");
  if (std::regex_search(text, re))
    return std::regex_replace(text, re, "$1" + key + "=" + value, std::regex_constants::format_first_only);
  return std::regex_replace(text, std::regex("<METADATA>\\r?\\n"), "<METADATA>\n" + key + "=" + value + "\n",
                            std::regex_constants::format_first_only);
}

class TalvikOrder : public ::testing::Test {
 protected:
  void writePrefs(bool showUnitPrice, const std::string& header, const std::string& footer) {
    using R = talvik::PrintPrefRecord;
    R r = R::defaults("", platform::system::kDefaultCodePage);
    r.setInt16At(R::kShowUnitPrice, showUnitPrice ? 1 : 0);
    r.setInt16At(R::kOrderBlock + R::kShowHeader, 1);
    r.setTextAt(R::kOrderBlock + R::kHeaderText, R::kTextWidth, header, platform::system::kDefaultCodePage);
    r.setInt16At(R::kOrderBlock + R::kShowFooter, 1);
    r.setTextAt(R::kOrderBlock + R::kFooterText, R::kTextWidth, footer, platform::system::kDefaultCodePage);
    testsupport::writeFile(dir / "prefs.dat", std::string(r.bytes.begin(), r.bytes.end()));
  }

  // Enciphers the job and runs it; the preference file and, unless `pdf` is empty, the PDF file are set.
  ProgramRun run(std::string job, const std::string& pdf, const std::string& env = "") {
    job = set(job, "PRINTPREF", (dir / "prefs.dat").string());
    if (!pdf.empty()) job = set(job, "PDFFILE", pdf);
    testsupport::writeFile(dir / "plain.txt", job);
    std::string bin = shellQuoted(testsupport::talvikProgram());
    ProgramRun e =
        sh(bin + " --encipher " + shellQuoted(dir / "plain.txt") + " " + shellQuoted(dir / "job.txt"), dir);
    EXPECT_EQ(e.rc, 0) << e.err;
    // Amounts print grouped, as the expected texts write them, unless the test names its own locale.
    std::string why;
    const fs::path english = testsupport::englishLocaleFolder(&why);
    EXPECT_FALSE(english.empty()) << why;
    return sh("env -u DISPLAY -u WAYLAND_DISPLAY PRINTING_TEST_BACKEND=" + shellQuoted(dir / "printer") +
                  " LOCPATH=" + shellQuoted(english) + " LC_ALL=en_US.UTF-8 " + env + " " + bin + " -dp " +
                  shellQuoted(dir / "job.txt"),
              dir);
  }

  std::string pdfText(const fs::path& pdf) {
    ProgramRun r = sh("pdftotext -layout " + shellQuoted(pdf) + " " + shellQuoted(dir / "out.txt"), dir);
    EXPECT_EQ(r.rc, 0) << r.err;
    return fs::exists(dir / "out.txt") ? testsupport::readFile(dir / "out.txt") : "";
  }

  void SetUp() override {
    fs::create_directories(dir / "printer");
    writePrefs(true, "HARBOUR MOTORS ORDER", "Prices include tax");
  }

  testsupport::TempDir dir;
};

bool has(const std::string& t, const std::string& s) {
  return t.find(s) != std::string::npos;
}

// A job the overflow ended: exit 1, its one error box told once, and no PDF left behind.
void expectEndedByOverflow(const ProgramRun& r, const fs::path& pdf) {
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(
      occurrences(r.err,
                  "Print Preview Error: An Error Has Occured While Trying To Preview Report / Error No: 6 / "
                  "Overflow"),
      1u)
      << r.err;
  EXPECT_EQ(occurrences(r.err, "Print Preview Error"), 1u) << r.err;
  EXPECT_FALSE(fs::exists(pdf)) << pdf;
}

TEST_F(TalvikOrder, OrderToPdfHeadless) {
  ProgramRun r = run(fixture(), (dir / "order.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "job.txt"));
  std::string t = pdfText(dir / "order.pdf");
  for (const char* s :
       {"HARBOUR MOTORS ORDER", "Prices include tax", "Part Description", "Line Total", "Ada Lovelace",
        "Bill To", "12 Elm Street", "Harbour Motors", "Harbour Branch", "JT1234567890ABCDE", "Oil filter",
        "15208-65F0E", "Check torque settings before fitting", "Workshop labour1.5h", "Service group total",
        "Group A", "Order Total:", "PO-7781", "J. Smith"})
    EXPECT_TRUE(has(t, s)) << s << "\n" << t;
  EXPECT_TRUE(has(t, "Springfield")) << t;  // the address's second line
  // Level 1: oil filter 2 x 12.50, spark plugs 4 x 7.25; the group 163.50; the order 192.50.
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(12\.50\s+25\.00)"))) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(7\.25\s+29\.00)"))) << t;
  // Sealant 1 x 5.00 and cleaner 1 x 3.00 join the group: 163.50 + 8.00.
  EXPECT_TRUE(has(t, "171.50")) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Order Total:\s+200\.50)"))) << t;
}

// The page as poppler draws it at 100 dpi, in grey levels (0 black, 255 white), row by row.
struct GreyPage {
  int width = 0, height = 0;
  std::string pixels;
  bool inked(int x, int y) const { return static_cast<unsigned char>(pixels[y * width + x]) < 160; }
  int inkIn(int x0, int x1, int y0, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += inked(x, y) ? 1 : 0;
    return n;
  }
};

// Nothing prints in the left margin beside the header frame of an order page: the layout's zero-height
// shape that lies left of the printable area is outside its section and draws no stray line there.
TEST_F(TalvikOrder, NothingPrintsInTheMarginLeftOfTheHeaderFrame) {
  ProgramRun r = run(fixture(), (dir / "order.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  r = sh(
      "pdftoppm -r 100 -gray -f 1 -l 1 " + shellQuoted(dir / "order.pdf") + " " + shellQuoted(dir / "page"),
      dir);
  ASSERT_EQ(r.rc, 0) << r.err;
  std::istringstream in(testsupport::readFile(dir / "page-1.pgm"));
  std::string magic;
  int maxGrey = 0;
  GreyPage page;
  in >> magic >> page.width >> page.height >> maxGrey;
  in.get();
  page.pixels.assign(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(magic, "P5");
  ASSERT_EQ(page.pixels.size(), static_cast<std::size_t>(page.width) * page.height);
  // The frame's left edge stands at about x 39 from y 67 down; the margin left of it stays white.
  EXPECT_GT(page.inkIn(35, 45, 67, 110), 30) << "the header frame is not where the check looks";
  EXPECT_EQ(page.inkIn(0, 35, 50, 120), 0) << "ink in the left margin";
}

TEST_F(TalvikOrder, PdfNeedsNoPrinter) {
  ProgramRun r = run(fixture(), (dir / "order.pdf").string(), "PRINTING_TEST_PRINTERS=0");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(has(pdfText(dir / "order.pdf"), "200.50"));
  // Printing needs one.
  r = run(fixture(), "", "PRINTING_TEST_PRINTERS=0");
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(has(r.err, "no printer is installed")) << r.err;
}

TEST_F(TalvikOrder, PriceLevelEuroAndJapanVariants) {
  std::string job = set(fixture(), "LEVELPRICE", "2");
  ProgramRun r = run(job, (dir / "level2.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string t = pdfText(dir / "level2.pdf");
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(15\.00\s+30\.00)"))) << t;  // 2 x 15.00
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(9\.00\s+36\.00)"))) << t;   // 4 x 9.00

  job = set(set(fixture(), "EURO", "TRUE"), "LANGUAGE", "JP");
  r = run(job, (dir / "euro.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  t = pdfText(dir / "euro.pdf");
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(11\.00\s+22\.00)"))) << t;  // the euro unit price at level 1
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Order Total:\s+200\.50)"))) << t;  // local sums

  job = set(fixture(), "Location", "Japan");
  r = run(job, (dir / "japan.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  t = pdfText(dir / "japan.pdf");
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Order Total:\s+200\b)"))) << t;
  EXPECT_FALSE(has(t, "200.50")) << t;
}

// A Japanese job is written in CP932: its texts reach the page, and the location 日本 is the Japan location.
TEST_F(TalvikOrder, JapaneseJobInItsCodePage) {
  std::string job = set(set(fixture(), "LANGUAGE", "JP"), "Location", "日本");
  job = std::regex_replace(job, std::regex("DESCRIPTION=Oil filter"), "DESCRIPTION=オイルフィルター");
  job =
      std::regex_replace(job, std::regex("PRICES=10\\.00&12\\.50&15\\.00"), "PRICES=1000.00&1234.50&1500.00");
  ProgramRun r =
      run(platform::system::fromUtf8(job, platform::system::kJapaneseCodePage), (dir / "jp.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string t = pdfText(dir / "jp.pdf");
  EXPECT_TRUE(has(t, "オイルフィルター")) << t;
  EXPECT_TRUE(has(t, "日本")) << t;
  // The unit price 1,234.50 is cut to 1,234 before it is multiplied: 2 x 1,234.
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(オイルフィルター[^\n]*\b2,468\n)"))) << t;
  // The sums keep their decimals and are cut when printed: 2,469 + 21 + 45 + 2.50 + 70 + 5 + 3 + 29.
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Order Total:\s+2,644\n)"))) << t;
  EXPECT_FALSE(has(t, ".50")) << t;
}

TEST_F(TalvikOrder, QuotationBreakdownPrintsMoneyFormat) {
  std::string job = fixture("quote_job.txt");
  job = set(job, "TOTAL_SubtotalExSur", "1000");
  job = set(job, "TOTAL_Surcharges", "34.5");
  job = set(job, "TOTAL_SubTotalExTax", "1034.5");
  job = set(job, "TOTAL_Tax", "0");
  job = set(job, "TOTAL_GrandTotal", "1234567.891");
  ProgramRun r = run(job, (dir / "quote.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string t = pdfText(dir / "quote.pdf");
  for (const char* s : {"1,000.00", "34.50", "1,034.50", "0.00", "1,234,567.89"})
    EXPECT_TRUE(std::regex_search(t, std::regex(std::string("(^|\\s)") + s + "(\\s|$)"))) << s << "\n" << t;
  EXPECT_FALSE(std::regex_search(t, std::regex(R"((^|\s)1034\.5(\s|$))"))) << t;
}

TEST_F(TalvikOrder, QuotationToPdf) {
  ProgramRun r = run(fixture("quote_job.txt"), (dir / "quote.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string t = pdfText(dir / "quote.pdf");
  // The quotation's header line is low; its words may land on separate text rows.
  for (const char* s : {"HARBOUR", "MOTORS ORDER", "Sedan 2.0 GL", "ada@example.com", "Expiry Date",
                        "Note:", "Recall campaign applies", "Grand Total", "273.00", "45.50", "Q-2026-118"})
    EXPECT_TRUE(has(t, s)) << s << "\n" << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(January 31\s+2027)"))) << t;
  // Extended prices are the level's amounts, without the quantity: oil filter 25.00 (not 50.00), bulbs 7.50.
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Oil filter[^\n]*5%[^\n]*20%[^\n]*25\.00)"))) << t;
  EXPECT_FALSE(has(t, "50.00")) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Bulbs[^\n]*7\.50)"))) << t;
  // The group opens at the first special line: 95 + 35 + 7.50 + 35 + 18 (-601 counts in the quotation); the
  // total adds the oil filter before it.
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Service total\s+190\.50)"))) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Total:\s+215\.50)"))) << t;

  // A dealer-management packing slip: no reduction and VAT columns, stock on hand shown.
  std::string dms = set(set(fixture("quote_job.txt"), "DMS", "true"), "TYPEOFORDER", "pslip");
  r = run(dms, (dir / "dms.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  t = pdfText(dir / "dms.pdf");
  EXPECT_TRUE(has(t, "SOH")) << t;
  EXPECT_FALSE(has(t, "Reduction")) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Bulbs[^\n]*\b40\b)"))) << t;
}

TEST_F(TalvikOrder, LongOrderHasPageTotalsAndTheFooterOnEveryPage) {
  std::string lines;
  for (int i = 1; i <= 120; ++i)
    lines += "TYPE=0|QTY=1|FINISCODE=P" + std::to_string(i) + "|DESCRIPTION=Item " + std::to_string(i) +
             "|PRICES=1.00&1.00|\n";
  std::string job = std::regex_replace(fixture(), std::regex("<ORDERRECORDS>[\\s\\S]*</ORDERRECORDS>"),
                                       "<ORDERRECORDS>\n" + lines + "</ORDERRECORDS>");
  ProgramRun r = run(job, (dir / "long.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string t = pdfText(dir / "long.pdf");
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t ff; (ff = t.find('\f', start)) != std::string::npos; start = ff + 1)
    pages.push_back(t.substr(start, ff - start));
  ASSERT_GE(pages.size(), 3u) << t;
  int running = 0;
  const std::regex item(R"(Item \d+)"), totalRe(R"(Total:\s+(\d+)\.00)");
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const std::string& page = pages[p];
    int count = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), item), end; it != end; ++it) ++count;
    running += count;
    EXPECT_TRUE(has(page, "Prices include tax")) << "page " << p + 1;
    EXPECT_TRUE(has(page, "Page: " + std::to_string(p + 1))) << page;
    // While lines remain, the total carries the sub-total caption; the last page shows the order total.
    std::vector<int> sums;
    for (std::sregex_iterator it(page.begin(), page.end(), totalRe), end; it != end; ++it)
      sums.push_back(std::stoi((*it)[1]));
    ASSERT_EQ(sums.size(), p == 0 ? 1u : 2u) << page;
    if (p > 0) {
      EXPECT_EQ(sums.front(), count) << "page " << p + 1;
    }
    EXPECT_EQ(sums.back(), running) << "page " << p + 1;
    EXPECT_EQ(has(page, "Order Total:"), p + 1 == pages.size()) << page;
  }
  EXPECT_EQ(running, 120);
}

// Whether the word prints whole in the laid-out text, broken over lines: its first piece ends a line's token,
// and every following line, up to the end of the word, holds the next piece (other columns may share a line).
// The first piece holds at least `firstPiece` characters (or the whole word).
bool printedWhole(const std::string& text, const std::string& word, std::size_t firstPiece = 8) {
  std::istringstream in(text);
  std::string rest, line;
  while (std::getline(in, line)) {
    std::istringstream tokens(line);
    bool found = false;
    for (std::string tok; tokens >> tok;) {
      if (rest.empty() && tok.size() >= std::min(firstPiece, word.size()) && tok.size() <= word.size() &&
          word.compare(0, tok.size(), tok) == 0) {
        rest = word.substr(tok.size());
        found = true;
        break;
      }
      if (!rest.empty() && rest.compare(0, tok.size(), tok) == 0) {
        rest.erase(0, tok.size());
        found = true;
        break;
      }
    }
    if (found && rest.empty()) return true;
    if (!found && !rest.empty()) return false;
  }
  return false;
}

// Words wider than their boxes (a 60-character e-mail address, hyphenated name and part word) are broken
// inside the word and print whole in both variants.
TEST_F(TalvikOrder, LongWordsPrintWhole) {
  const std::string name = "Smithson-Whitfield-Montgomery-Fairweather-Blackwood-Ashcroft";
  const std::string email = "accounts.payable.harbour-marine-engineering@shipyard.example";
  const std::string part = "PN0123456789012345678901234567890123456789ABCDEFGHIJKLMNOPQR";
  ASSERT_EQ(name.size(), 60u);
  ASSERT_EQ(email.size(), 60u);
  ASSERT_EQ(part.size(), 60u);
  for (const char* variant : {"order_job.txt", "quote_job.txt"}) {
    const bool quotation = std::string(variant) == "quote_job.txt";
    std::string job = set(fixture(variant), "CustomerName", name);
    if (quotation) job = set(job, "CustomerEmail", email);
    job = std::regex_replace(job, std::regex("DESCRIPTION=Oil filter"), "DESCRIPTION=" + part);
    ProgramRun r = run(job, (dir / "words.pdf").string());
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string t = pdfText(dir / "words.pdf");
    EXPECT_TRUE(printedWhole(t, name)) << variant << "\n" << t;
    EXPECT_TRUE(printedWhole(t, part)) << variant << "\n" << t;
    if (quotation) {
      EXPECT_TRUE(printedWhole(t, email)) << t;
    }
  }
}

// Quantities and stock figures wider than their columns print whole, in a smaller face or over two lines, in
// the order and the quotation; the line amounts beside them are the products of the whole quantities. Before,
// the Qty column printed 100000 as 10000 and 123456789 as 12345, and SOH the same.
TEST_F(TalvikOrder, LargeQuantitiesPrintWhole) {
  std::string order = fixture();
  order = std::regex_replace(order, std::regex("QTY=2\\|FINISCODE=15208"), "QTY=100000|FINISCODE=15208");
  order = std::regex_replace(order, std::regex("QTY=1\\|FINISCODE=16546"), "QTY=123456789|FINISCODE=16546");
  std::string quote = fixture("quote_job.txt");
  quote = std::regex_replace(quote, std::regex("QTY=2\\|(FINISCODE=15208.*)SOH=12\\|"),
                             "QTY=100000|$1SOH=123456789|");
  quote = std::regex_replace(quote, std::regex("QTY=1\\|(FINISCODE=LAB-1.*)SOH=0\\|"),
                             "QTY=123456789|$1SOH=123456|");
  const struct {
    const char* name;
    std::string job;
    std::vector<std::string> whole;
  } jobs[] = {
      // 100000 x 12.50 and 123456789 x 21.00
      {"order", order, {"100000", "123456789", "1,250,000.00", "2,592,592,569.00"}},
      {"quotation", quote, {"100000", "123456789"}},
      // The stock column (SOH) shows on a picking slip.
      {"picking slip",
       set(set(quote, "DMS", "true"), "TYPEOFORDER", "pslip"),
       {"100000", "123456789", "123456"}},
  };
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.name);
    ProgramRun r = run(j.job, (dir / "qty.pdf").string());
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string t = pdfText(dir / "qty.pdf");
    for (const std::string& w : j.whole) EXPECT_TRUE(printedWhole(t, w, 3)) << w << "\n" << t;
  }
}

// Sums past the currency range (+-922,337,203,685,477.5807) end the job with the preview's overflow error and
// print nothing: two lines at the top of the range and one of 1000 printed an Order Total of 1,000.00, the
// sum wrapped round. The quotation's service total sums its lines alike. The error is said once: the direct
// print's refill of the pricing list ran the failed report again and said it twice.
TEST_F(TalvikOrder, SumsPastTheCurrencyRangeEndTheJobWithTheOverflowError) {
  const std::string top = "922337203685477.5807";
  std::string order = fixture();
  for (const char* prices : {"PRICES=10.00&12.50&15.00", "PRICES=18.00&21.00&25.00"})
    order = std::regex_replace(order, std::regex(prices), "PRICES=" + top + "&" + top + "&" + top);
  order = std::regex_replace(order, std::regex("QTY=2\\|FINISCODE=15208"), "QTY=1|FINISCODE=15208");
  order = std::regex_replace(order, std::regex("PRICES=6.00&7.25&9.00"), "PRICES=1000&1000&1000");
  order = std::regex_replace(order, std::regex("QTY=4\\|FINISCODE=22401"), "QTY=1|FINISCODE=22401");
  std::string quote = fixture("quote_job.txt");
  for (const char* prices : {"PRICES=20.00&25.00", "PRICES=90.00&95.00"})
    quote = std::regex_replace(quote, std::regex(prices), "PRICES=" + top + "&" + top);
  for (const auto& [name, job] : {std::pair{"order", order}, std::pair{"quotation", quote}}) {
    SCOPED_TRACE(name);
    fs::remove(dir / "sum.pdf");
    ProgramRun r = run(job, (dir / "sum.pdf").string());
    expectEndedByOverflow(r, dir / "sum.pdf");
    EXPECT_EQ(occurrences(r.err, "error 6: Overflow"), 1u) << r.err;
  }
}

// Each unreadable value is told once, however often its line is formatted and read: a bad price was told up
// to eight times.
TEST_F(TalvikOrder, EachBadValueIsToldOnce) {
  std::string order = fixture();
  order = std::regex_replace(order, std::regex("PRICES=18.00&21.00&25.00"), "PRICES=x&y&z");
  order = std::regex_replace(order, std::regex("PRICES=6.00&7.25&9.00"), "PRICES=abc&abc&abc");
  ProgramRun r = run(order, (dir / "bad.pdf").string());
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(occurrences(r.err, "order line 3: price \"y\" is not a number; taken as 0"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "order line 13: price \"abc\" is not a number; taken as 0"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "is not a number"), 2u) << r.err;
}

// The money figures of a print in the order they stand: "1,234.50" under en_US, "1.234,50" under de_DE
// (turned into the C form, so the two lists compare).
std::vector<std::string> moneyFigures(const std::string& text, bool german) {
  const std::regex money(german ? R"(-?\b\d{1,3}(?:\.\d{3})*,\d{2}\b)"
                                : R"(-?\b\d{1,3}(?:,\d{3})*\.\d{2}\b)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), money); it != std::sregex_iterator(); ++it) {
    std::string f = it->str();
    if (german) {
      for (char& c : f) c = c == '.' ? ',' : c == ',' ? '.' : c;
    }
    out.push_back(f);
  }
  return out;
}

// An order and a quotation whose prices and totals hold three-decimal and grouped amounts, printed under
// en_US and under de_DE.UTF-8 (a system locale generated for the run): the German print shows every figure of
// the C print, line amounts and totals, in the German form. Before, the German run read "0.125" as 125 and
// took "1,234.50" for no number (0).
TEST_F(TalvikOrder, GermanPrintsShowTheCLocalesFigures) {
  const fs::path locales = dir / "system-locales";
  std::string why;
  for (const char* name : {"de_DE.UTF-8", "en_US.UTF-8"}) {
    if (!testsupport::buildSystemLocale(locales, name, &why)) GTEST_SKIP() << why;
  }
  std::string order = fixture();
  for (auto [from, to] : {std::pair{"PRICES=10.00&12.50&15.00", "PRICES=10.00&0.125&15.00"},
                          std::pair{"PRICES=18.00&21.00&25.00", "PRICES=18.00&1234.567&25.00"},
                          std::pair{"PRICES=30.00&35.00&40.00", "PRICES=30.00&2,000.125&40.00"},
                          std::pair{"PRICES=6.00&7.25&9.00", "PRICES=6.00&1,234.50&9.00"}})
    order = std::regex_replace(order, std::regex(from), to);
  std::string quote = fixture("quote_job.txt");
  for (auto [from, to] : {std::pair{"PRICES=20.00&25.00", "PRICES=20.00&0.125"},
                          std::pair{"EUROPRICES=10.00&12.50", "EUROPRICES=10.00&1,234.50"},
                          std::pair{"PRICES=6.00&7.50", "PRICES=6.00&1234.567"}})
    quote = std::regex_replace(quote, std::regex(from), to);
  quote = set(quote, "TOTAL_SubtotalExSur", "1234.567");
  quote = set(quote, "TOTAL_Surcharges", "0.125");
  quote = set(quote, "TOTAL_SubTotalExTax", "1,234.69");
  quote = set(quote, "TOTAL_Tax", "1e3");
  quote = set(quote, "TOTAL_GrandTotal", "2,234.692");
  const struct {
    const char* name;
    std::string job;
    std::vector<std::string> shown;  // figures the C print must hold
  } jobs[] = {
      // 2 x 0.125 + 1234.567 + 45 + 2.50 + 2 x 2,000.125 + 5 + 3 + 4 x 1,234.50
      {"order", order, {"0.13", "1,234.57", "4,938.00", "10,228.57"}},
      {"quotation", quote, {"0.13", "1,234.50", "1,234.57", "0.13", "1,234.69", "1,000.00", "2,234.69"}},
  };
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.name);
    std::vector<std::string> figures[2];
    for (bool german : {false, true}) {
      const std::string env =
          "LOCPATH=" + shellQuoted(locales) + " LC_ALL=" + (german ? "de_DE.UTF-8" : "en_US.UTF-8");
      ProgramRun r = run(j.job, (dir / "amounts.pdf").string(), env);
      ASSERT_EQ(r.rc, 0) << r.err;
      EXPECT_FALSE(has(r.err, "is not a number")) << r.err;
      figures[german] = moneyFigures(pdfText(dir / "amounts.pdf"), german);
    }
    for (const std::string& f : j.shown)
      EXPECT_NE(std::find(figures[0].begin(), figures[0].end(), f), figures[0].end()) << f;
    EXPECT_EQ(figures[1], figures[0]);
  }
}

TEST_F(TalvikOrder, PrintsOnTheDefaultPrinterWithoutPdfFile) {
  ProgramRun r = run(fixture(), "");
  ASSERT_EQ(r.rc, 0) << r.err;
  std::vector<fs::path> printed;
  for (const auto& e : fs::directory_iterator(dir / "printer")) printed.push_back(e.path());
  ASSERT_EQ(printed.size(), 1u);
  std::string t = pdfText(printed[0]);
  EXPECT_TRUE(has(t, "Oil filter")) << t;
  EXPECT_TRUE(has(t, "200.50")) << t;
}

TEST_F(TalvikOrder, FailuresOfTheDirectRoutesEndNonZero) {
  // A PDF file in a folder that does not exist.
  ProgramRun r = run(fixture(), (dir / "missing" / "order.pdf").string());
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(has(r.err, "order.pdf")) << r.err;

  // A market region that is no number: no report can be chosen.
  r = run(set(fixture(), "MARKETREGION", "north"), (dir / "x.pdf").string());
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(has(r.err, "An Error Has Occured While Trying To Preview Report")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "x.pdf"));
}

// One part line of a test job: its quantity, and the item every price level holds in PRICES and EUROPRICES.
struct PartLine {
  std::string qty, price, euroPrice;
};

// The fixture with its order lines replaced by part lines.
std::string partLinesJob(const char* fixtureName, const std::vector<PartLine>& lines) {
  std::string records;
  for (const PartLine& l : lines) {
    const std::string items = l.price + "&" + l.price + "&" + l.price;
    const std::string euroItems = l.euroPrice + "&" + l.euroPrice + "&" + l.euroPrice;
    records += "TYPE=0|QTY=" + l.qty + "|FINISCODE=15208-65F0E|DESCRIPTION=Oil filter|VEHICLE=Sedan|CAT=E1|" +
               "UNITPRICE=1.00|PRICES=" + items + "|EUROPRICES=" + euroItems +
               "|REDUCTION=0%|VAT=20%|SOH=1|\n";
  }
  return std::regex_replace(fixture(fixtureName), std::regex("<ORDERRECORDS>[^]*</ORDERRECORDS>"),
                            "<ORDERRECORDS>\n" + records + "</ORDERRECORDS>");
}

// A price, euro price or quantity just past the currency range (+-922,337,203,685,477.5807) ends the job with
// the overflow error a sum past it gives: it was told as "not a number; taken as 0", the line printed 0.00,
// the total left it out and the job ended well. Lines at the range's ends print and are summed (their amounts
// too wide for the columns print as "****"): the three lines at the top, at the bottom and of 12.50 total
// 12.50.
TEST_F(TalvikOrder, ALinePastTheCurrencyRangeEndsTheJobLikeASum) {
  const std::string top = "922337203685477.5807", past = "922337203685477.5808";
  const std::vector<PartLine> ends = {{"1", top, top}, {"1", "-" + top, "-" + top}, {"1", "12.50", "12.50"}};
  const std::vector<PartLine> endQuantities = {
      {top, "1", "1"}, {"-" + top, "1", "1"}, {"1", "12.50", "12.50"}};
  const struct {
    const char* name;
    const char* fixture;
    std::vector<PartLine> lines;
    bool ends;  // the job prints, with the total 12.50; else it ends with the overflow error
  } cases[] = {
      {"order at both ends", "order_job.txt", ends, true},
      {"order quantities at both ends", "order_job.txt", endQuantities, true},
      {"order price one unit past", "order_job.txt", {{"1", past, "1"}}, false},
      {"order price past negatively", "order_job.txt", {{"1", "-" + past, "1"}}, false},
      {"order price as an exponent past", "order_job.txt", {{"1", "1e15", "1"}}, false},
      {"order quantity one unit past", "order_job.txt", {{past, "1", "1"}}, false},
      {"order quantity past negatively", "order_job.txt", {{"-" + past, "1", "1"}}, false},
      {"order euro price one unit past", "order_job.txt", {{"1", "1", past}}, false},
      {"quotation at both ends", "quote_job.txt", ends, true},
      {"quotation price one unit past", "quote_job.txt", {{"1", past, "1"}}, false},
      {"quotation price past negatively", "quote_job.txt", {{"1", "-" + past, "1"}}, false},
      {"quotation unit price one unit past", "quote_job.txt", {{"1", "1", past}}, false},
      {"quotation unit price past negatively", "quote_job.txt", {{"1", "1", "-" + past}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "lines.pdf");
    ProgramRun r = run(partLinesJob(c.fixture, c.lines), (dir / "lines.pdf").string());
    EXPECT_FALSE(has(r.err, "is not a number")) << r.err;
    if (c.ends) {
      ASSERT_EQ(r.rc, 0) << r.err;
      const std::string t = pdfText(dir / "lines.pdf");
      EXPECT_EQ(occurrences(t, "Oil filter"), c.lines.size()) << t;
      EXPECT_TRUE(std::regex_search(t, std::regex(R"(Total:\s+12\.50\b)"))) << t;
      continue;
    }
    expectEndedByOverflow(r, dir / "lines.pdf");
  }
}

// A line amount is held to the range that read amounts and sums keep, whichever of quantity and price is the
// larger: the product -922,337,203,685,477.5808 (2 x -461,168,601,842,738.7904) ended well, its line printed
// "****" and a first line of 12.50 kept the total in range. A product one unit inside prints. The quotation
// prints the price as the line amount, with no product: the same lines print there.
TEST_F(TalvikOrder, ALineAmountPastTheCurrencyRangeEndsTheJobInEitherOrder) {
  const std::string half = "461168601842738.7904", halfInside = "461168601842738.7903";
  // A first line of the other sign keeps the total in range.
  const PartLine plus = {"1", "12.50", "12.50"}, minus = {"1", "-12.50", "-12.50"};
  const struct {
    const char* name;
    const char* fixture;
    PartLine first, line;
    bool ends;  // the job prints both lines; else it ends with the overflow error
  } cases[] = {
      {"order 2 x negative half", "order_job.txt", plus, {"2", "-" + half, "1"}, false},
      {"order negative half x 2", "order_job.txt", plus, {"-" + half, "2", "1"}, false},
      {"order -2 x half", "order_job.txt", plus, {"-2", half, "1"}, false},
      {"order half x -2", "order_job.txt", plus, {half, "-2", "1"}, false},
      {"order 2 x half", "order_job.txt", minus, {"2", half, "1"}, false},
      {"order -2 x negative half", "order_job.txt", minus, {"-2", "-" + half, "1"}, false},
      {"order euro 2 x negative half", "order_job.txt", plus, {"2", "1", "-" + half}, false},
      {"order 2 x one inside negative half", "order_job.txt", plus, {"2", "-" + halfInside, "1"}, true},
      {"order one inside negative half x 2", "order_job.txt", plus, {"-" + halfInside, "2", "1"}, true},
      {"order 2 x one inside half", "order_job.txt", minus, {"2", halfInside, "1"}, true},
      {"order -2 x one inside half", "order_job.txt", plus, {"-2", halfInside, "1"}, true},
      {"quotation 2 x negative half", "quote_job.txt", plus, {"2", "-" + half, "1"}, true},
      {"quotation negative half x 2", "quote_job.txt", plus, {"-" + half, "2", "1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "product.pdf");
    ProgramRun r = run(partLinesJob(c.fixture, {c.first, c.line}), (dir / "product.pdf").string());
    EXPECT_FALSE(has(r.err, "is not a number")) << r.err;
    if (c.ends) {
      ASSERT_EQ(r.rc, 0) << r.err;
      EXPECT_EQ(occurrences(pdfText(dir / "product.pdf"), "Oil filter"), 2u);
      continue;
    }
    expectEndedByOverflow(r, dir / "product.pdf");
  }
}

}  // namespace
