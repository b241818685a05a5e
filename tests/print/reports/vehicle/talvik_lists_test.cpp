// The catalogue lists end to end: enciphered print files run by talvik -dp without a display and without a
// printer, checked in the PDF they write (pdftotext, pdfinfo) or in what the test printer received.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/print/reports/vehicle/price_cases.h"
#include "tests/support/command_output.h"
#include "tests/support/illustration_job.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"
#include "tests/support/talvik_job_runner.h"
#include "tests/support/test_locale.h"

namespace {

namespace fs = std::filesystem;

// Replaces KEY=... in METADATA (the first occurrence), or adds the line when absent.
std::string set(std::string text, const std::string& key, const std::string& value) {
  std::regex re("(^|\\n)" + key + "=[^\\r\\n]*");
  if (std::regex_search(text, re))
    return std::regex_replace(text, re, "$1" + key + "=" + value, std::regex_constants::format_first_only);
  return std::regex_replace(text, std::regex("<METADATA>\\r?\\n"),
                            "<METADATA>\r\n" + key + "=" + value + "\r\n",
                            std::regex_constants::format_first_only);
}

using talvik::testing::has;
using talvik::testing::pdfPages;
using testsupport::shellQuoted;

// Escapes the characters a regular expression gives a meaning to.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The list runs to two pages or more, each with its number after `caption`.
void expectNumberedPages(const std::string& text, const std::string& caption) {
  std::vector<std::string> ps = pdfPages(text);
  ASSERT_GE(ps.size(), 2u);
  for (std::size_t i = 0; i < ps.size(); ++i)
    EXPECT_TRUE(std::regex_search(ps[i], std::regex(caption + "\\s+" + std::to_string(i + 1) + "\\b")))
        << ps[i];
}

class TalvikLists : public talvik::testing::TalvikJob {
 protected:
  // Runs the job with PDFFILE and no printer installed; returns the PDF's text.
  std::string toPdf(std::string job, const std::string& printType,
                    const std::vector<std::pair<std::string, std::string>>& env = {
                        {"PRINTING_TEST_PRINTERS", "0"}}) {
    job = set(set(job, "PRINTTYPE", printType), "PDFFILE", (dir / "out.pdf").string());
    fs::remove(dir / "out.pdf");
    testsupport::ProgramRun r = run(job, env);
    EXPECT_EQ(r.exitStatus, 0) << printType << ": " << r.err;
    return testsupport::commandOutput("pdftotext -layout " + shellQuoted(dir / "out.pdf") + " -");
  }
  std::string pdfInfo() { return testsupport::commandOutput("pdfinfo " + shellQuoted(dir / "out.pdf")); }

  // The VIN price list and the supersession list with one row per price text: row n is part PX<n>
  // described as "<description> n".
  struct PriceJobs {
    std::string vin, super;
  };
  static PriceJobs priceJobs(const std::vector<std::string>& prices, const std::string& description) {
    std::string vinRows, superRows;
    for (std::size_t i = 0; i < prices.size(); ++i) {
      const std::string n = std::to_string(i);
      vinRows += "MAJORNAME=Engine|FCJNO=PX" + n + "|DESCRIPTION=" + description + " " + n +
                 "|PRICE=" + prices[i] + "|\r\n";
      superRows += "KEY=1|GROUP=G01|NUMBER=PX" + n + "|QTY=2|DESCRIPTION=" + description + " " + n +
                   "|HAND=L|MODELCODES=RZ01|SS=Y|FROM=2001|TO=2009|PRICES=9&9&" + prices[i] +
                   "&9|EUROPRICES=2&4&6&8|NOTE=|CATTYPE=3|\r\n";
    }
    return {std::regex_replace(fixture("vin_job.txt"), std::regex("<VINPRICELIST>[\\s\\S]*</VINPRICELIST>"),
                               "<VINPRICELIST>\r\n" + vinRows + "</VINPRICELIST>"),
            std::regex_replace(fixture("super_job.txt"), std::regex("<SUPERRECORDS>[\\s\\S]*</SUPERRECORDS>"),
                               "<SUPERRECORDS>\r\n" + superRows + "</SUPERRECORDS>")};
  }
  // Row n of a priceJobs VIN list: `price` after its description, or nothing where price is empty.
  static bool vinRowShows(const std::string& pdf, const std::string& description, std::size_t n,
                          const std::string& price) {
    return std::regex_search(pdf, std::regex(description + " " + std::to_string(n) +
                                             (price.empty() ? "" : "\\s+" + literal(price)) + " *\\n"));
  }
  // Part PX<n> of a priceJobs supersession list: `price` after its last year.
  static bool superRowShows(const std::string& pdf, std::size_t n, const std::string& price) {
    return std::regex_search(
        pdf, std::regex("PX" + std::to_string(n) + "[^\\n]*2009\\s+" + literal(price) + " *\\n"));
  }
};

TEST_F(TalvikLists, VinPriceListToPdf) {
  std::string t = toPdf(fixture("vin_job.txt"), "VINPRICELIST");
  for (const char* s : {"Harbour Motors", "Ada Lovelace", "ACC-0042", "JT1234567890ABCDE", "Roadster 2.0 GT",
                        "XYZ-987", "Beschreibung", "J. Smith"})
    EXPECT_TRUE(has(t, s)) << s << "\n" << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(FCJ-001\s+Engine item 001\s+12\.50)"))) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(FCJ-002\s+Engine item 002\s+1,234\.50)"))) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Engine item 003\s*\n)"))) << t;  // 0.00: blank
  // Rows in file order, major names heading each run of rows: Engine, Brakes, Engine.
  std::regex heading(R"((^|\n)(Engine|Brakes)\s*\n)");
  std::vector<std::string> majors;
  for (auto it = std::sregex_iterator(t.begin(), t.end(), heading); it != std::sregex_iterator(); ++it)
    majors.push_back((*it)[2]);
  EXPECT_EQ(majors, (std::vector<std::string>{"Engine", "Brakes", "Engine"})) << t;
  EXPECT_LT(t.find("FCJ-025"), t.find("FCJ-026"));
  ASSERT_NO_FATAL_FAILURE(expectNumberedPages(t, "Seite:"));
}

TEST_F(TalvikLists, GroupListingToPdf) {
  std::string t = toPdf(fixture("group_job.txt"), "GROUP");
  for (const char* s : {"To:", "From:", "Ada Lovelace", "12 Elm Street", "Harbour Motors", "1 Quay Road",
                        "Engine and cooling", "Harbour Motors Ltd"})
    EXPECT_TRUE(has(t, s)) << s << "\n" << t;
  EXPECT_LT(t.find("Group 01 description"), t.find("Group 02 description"));
  ASSERT_NO_FATAL_FAILURE(expectNumberedPages(t, "Page:"));
}

TEST_F(TalvikLists, SupersessionAndSearchResultsToLandscapePdf) {
  std::string t = toPdf(fixture("super_job.txt"), "SUPERWINDOW");
  EXPECT_TRUE(has(pdfInfo(), "842 x 595")) << pdfInfo();
  for (const char* s : {"Supersession 15208", "To: Ada Lovelace", "From: Harbour Motors", "L/R", "Cost"})
    EXPECT_TRUE(has(t, s)) << s << "\n" << t;
  // Level 2 (the third item): 12.5, and 0 as "****".
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(15208-001.*2009\s+12\.50)"))) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(15208-002.*2009\s+\*\*\*\*)"))) << t;
  ASSERT_NO_FATAL_FAILURE(expectNumberedPages(t, "Page:"));

  // Catalogue type 1 drops the Group, L/R, From and To columns.
  std::string compact = std::regex_replace(fixture("super_job.txt"), std::regex("CATTYPE=3"), "CATTYPE=1");
  t = toPdf(compact, "SUPERWINDOW");
  EXPECT_FALSE(has(t, "L/R")) << t;
  EXPECT_FALSE(has(t, "G01")) << t;
  EXPECT_FALSE(has(t, "2009")) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(15208-001\s+2\s+Oil filter 001\s+RZ01\s+Y\s+12\.50)"))) << t;

  t = toPdf(fixture("super_job.txt"), "SEARCHRESULTS");
  EXPECT_TRUE(has(pdfInfo(), "842 x 595"));
  EXPECT_TRUE(has(t, "Search results for oil filter")) << t;
  EXPECT_TRUE(has(t, "Found part two")) << t;
  EXPECT_FALSE(has(t, "15208-001")) << t;
}

TEST_F(TalvikLists, RpoCodesWithoutPrinterToPdfAndThroughTheTestPrinter) {
  std::string t = toPdf(fixture("rpos_job.txt"), "RPOS");
  EXPECT_TRUE(has(t, "RPO Code Listing")) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(A01\s+Option 01\s+2001\s+2005\s+M1\s+D\s+BK\s+X1 X2)")))
      << t;
  EXPECT_GE(pdfPages(t).size(), 2u);

  testsupport::ProgramRun r = run(fixture("rpos_job.txt"), {});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  int printed = 0;
  for (const auto& e : fs::directory_iterator(dir / "printer")) {
    ++printed;
    EXPECT_TRUE(has(testsupport::commandOutput("pdftotext " + shellQuoted(e.path()) + " -"), "Option 120"));
  }
  EXPECT_EQ(printed, 1);

  // A PDF that cannot be written ends the run with its reason.
  r = run(set(fixture("rpos_job.txt"), "PDFFILE", (dir / "missing" / "out.pdf").string()),
          {{"PRINTING_TEST_PRINTERS", "0"}});
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_TRUE(has(r.err, "out.pdf")) << r.err;
}

// Prices in the PDF print whole or as "****", never cut, under a point-decimal locale and under a built
// comma-decimal one, where "12,50" is a price and "1,234.50" still reads in the program's own form.
TEST_F(TalvikLists, PricesPrintWholeInThePdfInEitherLocale) {
  const auto& cases = talvik::testing::kPriceCases;
  std::vector<std::string> prices;
  for (const auto& c : cases) prices.push_back(c.in);
  const PriceJobs jobs = priceJobs(prices, "Price case");
  const fs::path locales = dir / "locales";
  ASSERT_TRUE(testsupport::buildNumericLocale(locales, "de_DE",
                                              "decimal_point \"<U002C>\"\n"
                                              "thousands_sep \"<U002E>\"\ngrouping 3\n"));
  for (bool commaDecimal : {false, true}) {
    SCOPED_TRACE(commaDecimal ? "comma decimal" : "point decimal");
    std::vector<std::pair<std::string, std::string>> env = {{"PRINTING_TEST_PRINTERS", "0"}};
    if (commaDecimal)
      env.insert(env.end(), {{"LOCPATH", locales.string()}, {"LC_ALL", ""}, {"LC_NUMERIC", "de_DE"}});
    const std::string vin = toPdf(jobs.vin, "VINPRICELIST", env);
    const std::string super = toPdf(jobs.super, "SUPERWINDOW", env);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string wantVin = commaDecimal ? cases[i].vinComma : cases[i].vin;
      const std::string wantSuper = commaDecimal ? cases[i].superComma : cases[i].super;
      EXPECT_TRUE(vinRowShows(vin, "Price case", i, wantVin)) << cases[i].in << "\n" << vin;
      EXPECT_TRUE(superRowShows(super, i, wantSuper)) << cases[i].in << "\n" << super;
    }
  }
}

// Amounts read as a person of the locale reads them, run as users run talvik: under en_US.UTF-8, de_DE.UTF-8
// and fr_FR.UTF-8 (system locales generated for the run) the VIN list prints each price in the locale's form
// and the supersession list the same, "****" where the VIN list prints blank. A text that is a correctly
// grouped number in the locale's form is read so ("12.500" is twelve thousand five hundred in German), any
// other in the program's own form; a French amount groups with a space, a no-break space (0xA0 in the CP1252
// print file) or the narrow one the locale prints.
TEST_F(TalvikLists, AmountsReadAsThePeopleOfEachLocaleReadThem) {
  const char* const locales[] = {"en_US.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"};
  const fs::path folder = dir / "system-locales";
  for (const char* name : locales) {
    std::string why;
    if (!testsupport::buildSystemLocale(folder, name, &why)) GTEST_SKIP() << why;
  }
  const struct {
    std::string in;
    std::string vin[3];  // printed under each locale, in the order above; super prints "****" for blank
  } cases[] = {
      {"0.125", {"0.13", "0,13", "0,13"}},
      {"12.500", {"12.50", "12.500,00", "12,50"}},
      {"21.070", {"21.07", "21.070,00", "21,07"}},
      {"1234.567", {"1,234.57", "1.234,57", "1 234,57"}},
      {"1.234,50", {"", "1.234,50", ""}},
      {"1 234,50", {"", "", "1 234,50"}},
      {"1\xA0"
       "234,50",
       {"", "", "1 234,50"}},
      {"1,234.50", {"1,234.50", "1.234,50", "1 234,50"}},
      {"--5", {"", "", ""}},
      {"(-5)", {"", "", ""}},
      {"-5-", {"", "", ""}},
      {"1e3", {"1,000.00", "1.000,00", "1 000,00"}},
      {"(5)", {"-5.00", "-5,00", "-5,00"}},
  };
  std::vector<std::string> prices;
  for (const auto& c : cases) prices.push_back(c.in);
  const PriceJobs jobs = priceJobs(prices, "Amount case");
  // The spaces a French amount prints with read as one blank in the PDF's text.
  auto blanked = [](std::string t) {
    for (const char* space : {"\u202F", "\u00A0"}) t = std::regex_replace(t, std::regex(space), " ");
    return t;
  };
  for (std::size_t l = 0; l < std::size(locales); ++l) {
    SCOPED_TRACE(locales[l]);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"PRINTING_TEST_PRINTERS", "0"}, {"LOCPATH", folder.string()}, {"LC_ALL", locales[l]}};
    const std::string vin = blanked(toPdf(jobs.vin, "VINPRICELIST", env));
    const std::string super = blanked(toPdf(jobs.super, "SUPERWINDOW", env));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].in);
      const std::string want = cases[i].vin[l];
      EXPECT_TRUE(vinRowShows(vin, "Amount case", i, want)) << vin;
      EXPECT_TRUE(superRowShows(super, i, want.empty() ? "****" : want)) << super;
    }
  }
}

// Removes a whole section of the print file.
std::string without(std::string text, const std::string& section) {
  return std::regex_replace(text, std::regex("<" + section + ">[\\s\\S]*?</" + section + ">\\r\\n"), "");
}

TEST_F(TalvikLists, VehicleBoxChosenByFranchiseWithItsCodeLists) {
  struct Case {
    std::string franchise, code;
    std::vector<std::string> shown, absent;
  };
  const Case cases[] = {
      {"256",
       "",
       {"Vehicle Identification", "Additional Information", "Option Codes", "C70", "Blue metallic"},
       {"Group", "G01", "Drive", "Series"}},
      {"128", "", {"Option Codes", "Group", "G01", "Drive", "Series", "Location"}, {"Build Code List"}},
      {"32",
       "",
       {"Build Code List", "Spec one", "Accessory Codes", "Roof rack", "Additional Information", "AB-123"},
       {"Option Codes", "Location"}},
      {"8",
       "ZPW",
       {"Features", "AVS second", "VIN Decode", "Decoded plant", "VCIS Lines", "VCIS line one", "Tag7"},
       {"Option Codes"}},
  };
  for (const Case& c : cases) {
    std::string job = set(fixture("vidbox_job.txt"), "FRANCHISE", c.franchise);
    if (!c.code.empty()) job = set(job, "FRANCHISECODE", c.code);
    const std::string t = toPdf(job, "VIDBOX");
    for (const std::string& s : c.shown) EXPECT_TRUE(has(t, s)) << c.franchise << " lacks " << s << "\n" << t;
    for (const std::string& s : c.absent)
      EXPECT_FALSE(has(t, s)) << c.franchise << " shows " << s << "\n" << t;
    EXPECT_TRUE(has(t, "1ABCD23EFG4567890")) << t;
    EXPECT_TRUE(has(t, "Test Motors")) << t;
  }
  // Any other franchise text has no box: the job fails with the preview's reason.
  for (auto [franchise, code] : std::vector<std::pair<std::string, std::string>>{
           {"999", ""}, {"032", ""}, {"8", "zpw"}, {"32.0", ""}}) {
    std::string job = set(set(set(fixture("vidbox_job.txt"), "FRANCHISE", franchise), "FRANCHISECODE", code),
                          "PDFFILE", (dir / "none.pdf").string());
    testsupport::ProgramRun r = run(job, {{"PRINTING_TEST_PRINTERS", "0"}});
    EXPECT_NE(r.exitStatus, 0) << franchise;
    EXPECT_TRUE(has(r.err, "There is no report for print type VIDBOX")) << franchise << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir / "none.pdf"));
  }
}

TEST_F(TalvikLists, VehicleBoxListsContinueUnderTheirHeadingAndOnlyListsWithRecordsShow) {
  std::vector<std::string> p = pdfPages(toPdf(fixture("vidbox_job.txt"), "VIDBOX"));
  ASSERT_EQ(p.size(), 2u);
  // The box on every page, the option list's heading again over its continuation.
  EXPECT_TRUE(has(p[1], "Vehicle Identification")) << p[1];
  EXPECT_TRUE(has(p[1], "Option Codes")) << p[1];
  EXPECT_TRUE(has(p[1], "C70")) << p[1];
  EXPECT_TRUE(has(p[1], "Page: 2") || std::regex_search(p[1], std::regex(R"(Page:\s+2)"))) << p[1];

  // Franchise 256 without ADDLINFO: the drive and series captions stay, the group column still goes.
  std::string t = toPdf(without(fixture("vidbox_job.txt"), "ADDLINFO"), "VIDBOX");
  EXPECT_TRUE(has(t, "Drive")) << t;
  EXPECT_TRUE(has(t, "Series")) << t;
  EXPECT_FALSE(has(t, "Additional Information")) << t;
  EXPECT_FALSE(has(t, "G01")) << t;

  // ZPW with VCIS alone: one list, under its own heading.
  std::string job = set(set(fixture("vidbox_job.txt"), "FRANCHISE", "8"), "FRANCHISECODE", "ZPW");
  t = toPdf(without(without(job, "AVSCODES"), "VINDECODE"), "VIDBOX");
  EXPECT_TRUE(has(t, "VCIS Lines")) << t;
  EXPECT_TRUE(has(t, "VCIS line one")) << t;
  EXPECT_FALSE(has(t, "Features")) << t;
  EXPECT_FALSE(has(t, "Decoded plant")) << t;
}

TEST_F(TalvikLists, BroadcastSheetGroupsPartsByUpcInFileOrderOnNumberedLandscapePages) {
  const std::string t = toPdf(fixture("broadcast_job.txt"), "BROADCAST");
  EXPECT_TRUE(has(pdfInfo(), "842 x 595")) << pdfInfo();
  std::vector<std::string> p = pdfPages(t);
  ASSERT_EQ(p.size(), 2u) << t;
  EXPECT_TRUE(std::regex_search(p[0], std::regex(R"(Page:\s+1\s+/\s+2)"))) << p[0];
  EXPECT_TRUE(std::regex_search(p[1], std::regex(R"(Page:\s+2\s+/\s+2)"))) << p[1];
  // A, A, B, A: three groups, the second A opening a group of its own; a line without a description keeps
  // the one before it.
  EXPECT_TRUE(std::regex_search(
      t, std::regex(R"(UPC-A\s+Alpha unit\s+Bolt first[^\n]*P-1001[\s\S]*Bolt second[^\n]*P-1002\s+)"
                    R"(IT2\s+D2\s+UPC-B\s+Beta unit\s+Bracket[\s\S]*UPC-A\s+Alpha unit\s+Bolt third)")))
      << t;
  // Only the quantity column takes the quantity caption.
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Description\s+Qty\s+Part\s+ITM-SI\s+DIM)"))) << t;
  EXPECT_TRUE(has(t, "ORD-77")) << t;
  EXPECT_TRUE(has(p[1], "Clip 56")) << p[1];

  // No parts: the header and footer alone, on one page.
  std::string empty = std::regex_replace(fixture("broadcast_job.txt"),
                                         std::regex("<BROADCAST>[\\s\\S]*</BROADCAST>\\r\\n"), "");
  p = pdfPages(toPdf(empty, "BROADCAST"));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_FALSE(has(p[0], "UPC")) << p[0];
  EXPECT_TRUE(std::regex_search(p[0], std::regex(R"(Page:\s+1\s+/\s+1)"))) << p[0];
}

TEST_F(TalvikLists, IllustrationInsideThePrintWidthWithCalloutsAndTitle) {
  std::string error;
  ASSERT_TRUE(testsupport::writeEncipheredPicture(testsupport::talvikProgram(), dir / "picture.dat", 4000,
                                                  3000, &error))
      << error;
  const std::string job = testsupport::illustrationJob(dir / "picture.dat");
  const std::string t = toPdf(job, "IMAGE");
  EXPECT_TRUE(has(t, "First callout")) << t;
  EXPECT_TRUE(has(t, "Bottom callout")) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Front suspension[\s\S]*Left side)"))) << t;
  EXPECT_TRUE(has(t, "Licensed data")) << t;
  // Placed size: 4000 pixels across at most the print width of an A4 page (595 points less the margins).
  const std::string list = testsupport::commandOutput("pdfimages -list " + shellQuoted(dir / "out.pdf"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      list, m,
      std::regex(R"(image\s+4000\s+3000\s+\S+\s+\d+\s+\d+\s+\S+\s+\S+\s+\d+\s+\d+\s+(\d+)\s+(\d+))")))
      << list;
  const double widthPoints = 4000.0 * 72 / std::stod(m[1]);
  EXPECT_LT(widthPoints, 595 - 2 * 14) << list;
  EXPECT_NEAR(std::stod(m[1]), std::stod(m[2]), 1) << list;

  // No picture: nothing is written and the job fails with the reason.
  fs::remove(dir / "out.pdf");
  testsupport::ProgramRun r =
      run(set(set(job, "IMAGEFILE", (dir / "missing.dat").string()), "PDFFILE", (dir / "out.pdf").string()),
          {{"PRINTING_TEST_PRINTERS", "0"}});
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_TRUE(has(r.err, "An Error Has Occured While Trying To Load Image.")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

// A price past the currency range ends the VIN price list and the supersession list with the overflow error
// and writes no PDF and prints nothing, under a point-decimal locale and a built comma-decimal one; the lists
// printed it blank or as "****" and ended well. (Every form of such a price: catalogue_lists_test.)
TEST_F(TalvikLists, APricePastTheCurrencyRangeEndsTheListWithTheOverflowError) {
  const fs::path locales = dir / "locales";
  ASSERT_TRUE(testsupport::buildNumericLocale(locales, "de_DE",
                                              "decimal_point \"<U002C>\"\n"
                                              "thousands_sep \"<U002E>\"\ngrouping 3\n"));
  const struct {
    const char* price;
    bool commaDecimal;
    bool toPrinter;  // else to a PDF
  } cases[] = {
      {"922337203685477.5808", false, false},
      {"-922337203685477.5808", false, true},
      {"922.337.203.685.477,5808", true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> env = {{"PRINTING_TEST_PRINTERS", "1"}};
    if (c.commaDecimal)
      env.insert(env.end(), {{"LOCPATH", locales.string()}, {"LC_ALL", ""}, {"LC_NUMERIC", "de_DE"}});
    const PriceJobs jobs = priceJobs({"12.5", c.price}, "Past case");
    for (const auto& [job, printType] : {std::pair{jobs.vin, "VINPRICELIST"}, {jobs.super, "SUPERWINDOW"}}) {
      SCOPED_TRACE(std::string(c.price) + " " + printType);
      fs::remove(dir / "out.pdf");
      std::string j = set(job, "PRINTTYPE", printType);
      if (!c.toPrinter) j = set(j, "PDFFILE", (dir / "out.pdf").string());
      testsupport::ProgramRun r = run(j, env);
      EXPECT_EQ(r.exitStatus, 1) << r.err;
      EXPECT_EQ(testsupport::occurrences(r.err,
                                         "Print Preview Error: An Error Has Occured While Trying To "
                                         "Preview Report / Error No: 6 / Overflow"),
                1u)
          << r.err;
      EXPECT_FALSE(fs::exists(dir / "out.pdf"));
      EXPECT_TRUE(printed().empty());
    }
  }
}

}  // namespace
