// The administration reports run on print files in memory and checked in the pages they lay out.

#include "print/reports/admin/admin_reports.h"

#include <gtest/gtest.h>

#include "print/printfile/print_text.h"
#include "tests/print/reports/vehicle/list_fixture.h"

namespace talvik::testing {
namespace {

// True when s occurs anywhere in t; the report tests below use it to look for a run of consecutive
// printed items joined by newlines.
bool has(const std::string& t, const std::string& s) {
  return t.find(s) != std::string::npos;
}

// standardPrice groups thousands with commas and fixes two decimals for numeric input, keeping the
// sign, as -1234.5 becoming -1,234.50. Text that is not a number, such as N/A, comes back
// unchanged, and surrounding spaces are trimmed before formatting, so " 12 " gives 12.00.
TEST(AdminValues, StandardPrices) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"1234.5", "1,234.50"}, {"-1234.5", "-1,234.50"}, {"0", "0.00"}, {"N/A", "N/A"}, {"", ""},
               {" 12 ", "12.00"}};
  // The input is streamed into the failure message so that a failing row names its case.
  for (const Case& c : cases) EXPECT_EQ(standardPrice(c.in), c.out) << c.in;
}

// Only a caption that reads "memory:" after trimming, in any letter case, makes commsDetail return
// the machine's memory instead of the record's detail. A caption without the colon, or with text
// after it, keeps the record's own 512K.
TEST(AdminValues, MemoryCaptionGetsTheMachinesMemory) {
  struct Case {
    const char* caption;
    bool memory;
  } cases[] = {
      {"Memory:", true}, {"  memory: ", true}, {"MEMORY:", true}, {"Memory", false}, {"Memory: x", false}};
  for (const Case& c : cases) {
    // Only caption and detail are set on a hand-built record.
    Records rs;
    rs.fCaption = c.caption;
    rs.fDetail = "512K";
    EXPECT_EQ(commsDetail(rs), c.memory ? TotalMemoryText() : "512K") << c.caption;
  }
}

// The fixture supplies the load, runOk, allText and findText helpers that every report test below
// uses.
class AdminReport : public ListTest {};

// The job holds only system facts and price-control records. The sections it lacks print no
// headings. The print file's MEMORY and Time values never reach the page, and the memory printed
// comes from TotalMemoryText.
TEST_F(AdminReport, SetupInfoWithSystemInfoOnlyPrintsThePriceBlockAlone) {
  ListJob job;
  job.add("SYSTEMINFO", {"MEMORY=1 K", "Time=99:99:99", "1615=Memory:"});
  job.add("PRICECONTROLRECORDS", {"LEVELLABEL=Retail|PERCENTA=10|"});
  load(job);
  rptSetupInfo r;
  runOk(r);
  std::string t = allText(r.document());
  // allText ends each laid-out item with a newline, so this asserts that the heading, the level
  // label and its percentage print as consecutive items in that order.
  EXPECT_TRUE(has(t, "Price Control Details\nRetail\n10")) << t;
  for (const char* s :
       {"User List", "Labour Maintenance Table", "Fluid Table Maintenance", "99:99:99", "1 K"})
    EXPECT_FALSE(has(t, s)) << s << "\n" << t;
  EXPECT_TRUE(has(t, TotalMemoryText())) << t;
  EXPECT_TRUE(has(t, "Windows Version:\nWindows Version:")) << t;  // no WINDVER: the placeholder stays
}

// The password's mask does not follow its length: a seven-character password prints as ten
// asterisks. A dealer address line suppresses the "No details" text, while a blank DealerName or
// no dealer fields at all leave it printed.
TEST_F(AdminReport, UserListMasksPasswordsAndShowsDealerCheck) {
  struct Case {
    std::vector<std::string> dealer;
    bool noDetails;
  } cases[] = {{{"DealerAddress2=1 Quay Road", "1589=No details"}, false},
               {{"DealerName=  ", "1589=No details"}, true},
               {{"1589=No details"}, true}};
  // Each case loads its own job from scratch, so one case's dealer records cannot carry into the
  // next.
  for (const Case& c : cases) {
    ListJob job;
    job.add("USERLIST", {"USERNAME=jsmith|PASSWORD=hunter2|HOSTLOGON=JS|SALESMANID=7|"});
    job.add("DEALER", c.dealer);
    load(job);
    rptSetupInfo r;
    runOk(r);
    std::string t = allText(r.document());
    EXPECT_TRUE(has(t, "jsmith\n**********\nJS\n7")) << t;
    EXPECT_FALSE(has(t, "hunter2")) << t;
    EXPECT_EQ(has(t, "No details"), c.noDetails) << t;
  }
}

// Records group by GROUP, then by SUBGROUP. Within a row the detail prints before the caption, as
// 1 before a. An empty SUBGROUP and a missing one both print no sub-group line. The caption "
// memory: " prints trimmed, and its detail 9K is replaced by the machine's memory.
TEST_F(AdminReport, CommsGroupsSubGroupsAndMemory) {
  ListJob job;
  job.add("COMMSRECORDS",
          {"GROUP=G1|SUBGROUP=S1|CAPTION=a|DETAIL=1|", "GROUP=G1|SUBGROUP=S2|CAPTION=b|DETAIL=2|",
           "GROUP=G2|SUBGROUP=|CAPTION=  memory: |DETAIL=9K|", "GROUP=G2|CAPTION=c|DETAIL=3|"});
  load(job);
  rptComms r;
  runOk(r);
  std::string t = allText(r.document());
  // No sub-group line for G2: its records follow the group heading directly.
  EXPECT_TRUE(has(t, "G1\nS1\n1\na\nS2\n2\nb\nG2\n" + TotalMemoryText() + "\nmemory:\n3\nc\n")) << t;
  EXPECT_FALSE(has(t, "9K")) << t;
}

TEST_F(AdminReport, HeadingsBoldUnlessJapanese) {
  for (bool japanese : {false, true}) {
    SCOPED_TRACE(japanese);
    ListJob job;
    // Only the Japanese pass adds LANGUAGE=JP; without METADATA the job runs in the default
    // language.
    if (japanese) job.add("METADATA", {"LANGUAGE=JP"});
    job.add("COMMSHEAD", {"1582=Heading"});
    job.add("COMMSRECORDS", {"GROUP=G1|SUBGROUP=S1|CAPTION=a|DETAIL=1|"});
    job.add("LABOURRECORDS", {"LABOURNAME=n|DMSCODE=c|PRICELEVEL2=1|"});
    load(job);
    rptComms comms;
    runOk(comms);
    rptSetupInfo setup;
    runOk(setup);
    // Each case refers to a Document owned by comms or setup, which both outlive the loop below.
    struct Case {
      const platform::report::Document& doc;
      const char* text;
      double size;
    } cases[] = {{comms.document(), "Heading", 18},    {comms.document(), "G1", 18},
                 {comms.document(), "S1", 10},         {comms.document(), "Page No", 8},
                 {setup.document(), "Veltrane", 16},   {setup.document(), "System Information", 14},
                 {setup.document(), "Labour Name", 8}, {setup.document(), "Labour Maintenance Table", 14}};
    for (const Case& c : cases) {
      const platform::report::TextItem* item = findText(c.doc, c.text);
      // ASSERT rather than EXPECT, because the pointer is dereferenced on the next lines.
      ASSERT_NE(item, nullptr) << c.text;
      EXPECT_EQ(c.doc.fontOf(*item).bold, !japanese) << c.text;
      EXPECT_EQ(c.doc.fontOf(*item).size, c.size) << c.text;
    }
    // A detail row stays plain at size 10 in both languages, so only headings follow the language
    // rule.
    const platform::report::TextItem* row = findText(comms.document(), "a");
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(comms.document().fontOf(*row).bold);
    EXPECT_EQ(comms.document().fontOf(*row).size, 10);
  }
}

// With no FONTNAME the screen print uses Terminal, and a FONTNAME entry replaces it, including
// under LANGUAGE=JP. None of the three cases prints bold. Leading spaces of a screen line are
// dropped from its text item.
TEST_F(AdminReport, ScreenPrintFontByJob) {
  struct Case {
    std::vector<std::string> meta;
    std::string face;
    bool bold;
  } cases[] = {{{}, "Terminal", false},
               {{"FONTNAME=Liberation Mono"}, "Liberation Mono", false},
               {{"LANGUAGE=JP", "FONTNAME=IPAGothic"}, "IPAGothic", false}};
  for (const Case& c : cases) {
    ListJob job;
    job.add("METADATA", c.meta);
    job.add("SCREENBUFFER", {"   line one", "line two"});
    load(job);
    rptTessil r;
    runOk(r);
    const platform::report::Document& doc = r.document();
    EXPECT_EQ(allText(doc), "line one\nline two\n");
    const platform::report::TextItem* item = findText(doc, "line one");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(doc.fontOf(*item).name, c.face);
    EXPECT_EQ(doc.fontOf(*item).bold, c.bold);
  }
}

}  // namespace
}  // namespace talvik::testing
