// The administration reports end to end: enciphered print files run by talvik -dp without a display, each
// printed by the test printer back end as one PDF and read back with poppler.

#include <regex>

#include "tests/support/talvik_job_runner.h"
#include "tests/support/test_locale.h"

namespace talvik::testing {
namespace {

using TalvikAdmin = TalvikJob;

// The machine's memory as MemTotal in KiB, grouped by thousands, then "K".
std::string machineMemory() {
  std::string kib = testsupport::commandOutput("awk '/^MemTotal:/ {print $2}' /proc/meminfo");
  while (!kib.empty() && (kib.back() == '\n' || kib.back() == ' ')) kib.pop_back();
  std::string grouped;
  for (std::size_t i = 0; i < kib.size(); ++i) {
    if (i && (kib.size() - i) % 3 == 0) grouped += ',';
    grouped += kib[i];
  }
  return grouped + "K";
}

TEST_F(TalvikAdmin, SetupInfoPrintsFactsTablesAndNoPasswords) {
  std::string t = printOne(fixture("setupinfo_job.txt"));
  EXPECT_TRUE(std::regex_search(t, std::regex("Memory:\\s+" + machineMemory()))) << t;
  EXPECT_FALSE(has(t, "written by the catalogue")) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(jsmith\s+\*{10}\s+JS01\s+17)"))) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(akent\s+\*{10}\s+AK02\s+18)"))) << t;
  EXPECT_FALSE(has(t, "hunter2") || has(t, "opensesame")) << t;
  for (const char* row : {R"(Standard rate\s+L1\s+1,234\.50)", R"(Negative\s+L2\s+-1,234\.50)",
                          R"(Zero\s+L3\s+0\.00)", R"(Text rate\s+L4\s+N/A)", R"(No rate\s+L5\s*\n)",
                          R"(B1\s+Bulk oil\s+1,234\.50\s+1,000\.00)", R"(W1\s+Warranty oil\s+0\.00\s+N/A)"})
    EXPECT_TRUE(std::regex_search(t, std::regex(row))) << row << "\n" << t;
  EXPECT_TRUE(has(t, "Harbour Motors") && has(t, "1 Quay Road")) << t;
  EXPECT_FALSE(has(t, "No dealer details")) << t;
}

// The labour rates and fluid prices of the print file are read alike under every locale and print in the
// locale's form, whole: under de_DE a rate of 85.50 printed as 85,00 and a price of 7.95 as 7,00, and a rate
// too wide for its column lost its decimals.
TEST_F(TalvikAdmin, SetupInfoReadsRatesAndPricesUnderEveryLocale) {
  const std::filesystem::path locales = dir / "system-locales";
  std::string why;
  if (!testsupport::buildSystemLocale(locales, "de_DE.UTF-8", &why)) GTEST_SKIP() << why;
  std::string job = fixture("setupinfo_job.txt");
  for (auto [from, to] : {std::pair{"PRICELEVEL2=1234.5|", "PRICELEVEL2=85.50|"},
                          std::pair{"PRICELEVEL2=-1234.5|", "PRICELEVEL2=99999999999.99|"},
                          std::pair{"BULKFLUPRICE1=1234.5|", "BULKFLUPRICE1=7.95|"},
                          std::pair{"PACKAGEFLUPRICE1=12|", "PACKAGEFLUPRICE1=1,234.50|"}})
    job.replace(job.find(from), std::string(from).size(), to);
  const struct {
    const char* locale;
    std::vector<std::string> rows;
  } cases[] = {
      {"de_DE.UTF-8",
       {R"(Standard rate\s+L1\s+85,50\s)", R"(Negative\s+L2\s+99\.999\.999\.999,99\s)",
        R"(B1\s+Bulk oil\s+7,95\s+1\.000,00\s)", R"(P1\s+Oil can\s+1\.234,50\s+10,00\s)"}},
      // The C library's C locale groups no digits.
      {"C.UTF-8",
       {R"(Standard rate\s+L1\s+85\.50\s)", R"(Negative\s+L2\s+99999999999\.99\s)",
        R"(B1\s+Bulk oil\s+7\.95\s+1000\.00\s)", R"(P1\s+Oil can\s+1234\.50\s+10\.00\s)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    std::filesystem::remove_all(dir / "printer");
    std::filesystem::create_directories(dir / "printer");
    const testsupport::ProgramRun r = run(job, {{"LOCPATH", locales.string()}, {"LC_ALL", c.locale}});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::vector<std::filesystem::path> pdfs = printed();
    ASSERT_EQ(pdfs.size(), 1u);
    const std::string t = pdfText(pdfs.front());
    for (const std::string& row : c.rows)
      EXPECT_TRUE(std::regex_search(t, std::regex(row))) << row << "\n" << t;
  }
}

TEST_F(TalvikAdmin, CommsListingGroupsMemoryAndPageNumbers) {
  std::string job = fixture("comms_job.txt");
  // A long group after the fixture's records fills three pages.
  std::string rows;
  for (int i = 1; i <= 110; ++i)
    rows += "GROUP=Long|SUBGROUP=Rows|CAPTION=Row " + std::to_string(i) + ":|DETAIL=v|\r\n";
  job.insert(job.find("</COMMSRECORDS>"), rows);
  std::string t = printOne(job);
  EXPECT_TRUE(std::regex_search(
      t, std::regex(R"(Network\s+Proxy\s+Host:\s+proxy\.local\s+Port:\s+8080\s+Mail\s+Server:)")))
      << t;
  EXPECT_TRUE(std::regex_search(t, std::regex("memory:\\s+" + machineMemory()))) << t;
  EXPECT_FALSE(has(t, "512K")) << t;
  std::vector<std::string> pages = pdfPages(t);
  ASSERT_EQ(pages.size(), 3u) << t;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_TRUE(std::regex_search(pages[i], std::regex("Page\\s+" + std::to_string(i + 1) + "\\n")))
        << pages[i];
    EXPECT_TRUE(std::regex_search(pages[i], std::regex(R"(\d\d:\d\d:\d\d)"))) << pages[i];
  }
  // Every row once, in order.
  std::size_t last = 0;
  for (int i = 1; i <= 110; ++i) {
    std::size_t at = t.find("Row " + std::to_string(i) + ":", last);
    ASSERT_NE(at, std::string::npos) << i;
    last = at;
  }
}

TEST_F(TalvikAdmin, ScreenPrintEveryLineInOrder) {
  std::string t = printOne(fixture("tessil_job.txt"));
  // Without FONTNAME the designed terminal face prints as a monospace face.
  ASSERT_EQ(printed().size(), 1u);
  std::string fonts =
      testsupport::commandOutput("pdffonts " + testsupport::shellQuoted(printed().front().string()));
  EXPECT_TRUE(has(fonts, "LiberationMono")) << fonts;
  EXPECT_TRUE(std::regex_search(
      t,
      std::regex(
          R"(PARTS ENQUIRY\s+SCREEN 01\s*\n\s*PART NO\s+DESCRIPTION\s+QTY\s*\n\s*4711-01\s+OIL FILTER\s+2\s*\n\s*4711-02\s+AIR FILTER\s+1)")))
      << t;
}

}  // namespace
}  // namespace talvik::testing
