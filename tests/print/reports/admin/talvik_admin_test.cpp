// The administration reports end to end: enciphered print files run by talvik -dp without a display, each
// printed by the test printer back end as one PDF and read back with poppler.

#include <regex>

#include "tests/support/talvik_job_runner.h"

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
