// The report base's extras: full-width lines and controls hidden by a job setting after the fit, caption
// transforms, and unbound rows delivered from one record set.

#include "print/reports/common/report_frame.h"

#include <gtest/gtest.h>

#include "platform/printing/printer_system.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file.h"
#include "print/reports/common/layout_steps.h"

namespace talvik::reports {
namespace {

// A fake printer system with one default printer whose paper code is fixed at 9.
class A4Printers : public platform::printing::PrinterSystem {
 public:
  std::string defaultPrinterName() const override { return "Bare"; }
  int installedPrinterCount() const override { return 1; }
  int defaultOrientation() const override { return 1; }
  int defaultPaperSize() const override { return 9; }
  platform::printing::PrinterGeometry defaultGeometry(int o) const override {
    return platform::printing::bareSheetGeometry(9, o);
  }
};

// The detail fields bind by dataField to Code and Description, the names that specCodes maps.
constexpr const char* kLayout = R"({"printWidth": 10950, "margins": [720, 720, 360, 360],
  "sections": [
    {"name": "PageHeader", "kind": "pageHeader", "height": 600, "controls": [
      {"name": "lblRegNo", "kind": "label", "rect": [75, 400, 765, 165], "tag": "1317", "text": "Reg No"},
      {"name": "lblQty", "kind": "field", "rect": [30, 400, 585, 210], "tag": "QtyCaption", "text": "Qty"},
      {"name": "fldPlain", "kind": "field", "rect": [1400, 400, 585, 210], "text": "untagged"}]},
    {"name": "Detail", "kind": "detail", "height": 270, "controls": [
      {"name": "fldCode", "kind": "field", "rect": [30, 30, 1125, 210], "dataField": "Code"},
      {"name": "fldDescription", "kind": "field", "rect": [2370, 30, 3405, 210], "dataField": "Description"}]},
    {"name": "PageFooter", "kind": "pageFooter", "height": 600, "controls": [
      {"name": "LineFooter", "kind": "line", "line": [135, 500, 1545, 500]}]}]})";

// A report whose rows come from section CODES.
UnboundRows specCodes() {
  // Pairs the record opener with a map from data field names to a member pointer or to a function
  // of the record. Wrapping the description in angle brackets lets the test pick description items
  // from the display list by their leading '<'.
  return UnboundRows([] { return fileProcessor().OpenSpecCodes(); },
                     {{"Code", &Records::fCode},
                      {"Description", [](const Records& rs) { return "<" + rs.fDescription + ">"; }}});
}

// A row report over kLayout whose detail rows come from specCodes.
class CodeList : public RowReport {
 public:
  CodeList() : RowReport(platform::report::LayoutDefinition::parse(kLayout, "test"), specCodes()) {}
};

class ReportBase : public ::testing::Test {
 protected:
  // Releases the cached state, then stores the captions, the given codes section and END as
  // WINDOWS-1252 text; the next use of the page setup or the file processor rebuilds from it.
  void load(const std::string& codes) {
    releasePageSetup();
    releaseFileProcessor();
    storePrintFileText(
        "<REPORTCAPTIONS>\r\nQTYCAPTION=Menge\r\n1317=Kennzeichen\r\n=Leer\r\n</REPORTCAPTIONS>\r\n" + codes +
            "END\r\n",
        "WINDOWS-1252");
  }
  // Starts with no codes section, so the record opener yields nothing until a test reloads.
  void SetUp() override {
    services().printers = &printers;
    load("");
  }
  void TearDown() override {
    releasePageSetup();
    releaseFileProcessor();
    services() = {};
  }
  A4Printers printers;
  RunStore store;
};

// fullWidthLines stretches LineFooter from 0 to the fitted print width and keeps its height; the
// unknown name NoSuchLine is passed over without failing. hiddenUnless hides each listed control
// whose setting is false and leaves those set true visible.
TEST_F(ReportBase, FitExtrasSpanLinesAndHideControlsWhoseSettingIsOff) {
  CodeList rpt;
  FitSpec spec;
  spec.sections = {"PageHeader", "Detail", "PageFooter"};
  spec.fullWidthLines = {"LineFooter", "NoSuchLine"};
  spec.hiddenUnless = {{{"lblQty", "fldPlain"}, false}, {{"lblRegNo"}, true}};
  FitLayoutToPage(rpt, pageSetup(), spec, store);
  platform::report::Control& line = rpt.control("LineFooter");
  EXPECT_EQ(line.x1(), 0);
  // The line ends at the fitted print width, not at its design value of 1545.
  EXPECT_FLOAT_EQ(line.x2(), rpt.printWidth());
  EXPECT_EQ(line.y1(), 500);
  EXPECT_FALSE(rpt.control("lblQty").visible());
  EXPECT_FALSE(rpt.control("fldPlain").visible());
  EXPECT_TRUE(rpt.control("lblRegNo").visible());
}

// The transform runs on each caption value before it is assigned, so Menge prints as [Menge].
// Untagged fldPlain keeps its design text.
TEST_F(ReportBase, CaptionTransformAppliesToEveryValue) {
  CodeList rpt;
  ApplyTaggedCaptions(rpt, {{[] { return fileProcessor().OpenReportCaptions(); },
                             {"PageHeader"},
                             [](const std::string& v) { return "[" + v + "]"; }}});
  EXPECT_EQ(rpt.control("lblQty").text(), "[Menge]");
  EXPECT_EQ(rpt.control("lblRegNo").text(), "[Kennzeichen]");
  EXPECT_EQ(rpt.control("fldPlain").text(), "untagged");  // the empty key still matches nothing
}

// Rows print in file order (B2, A1, C3), not sorted. An empty SPECCODES section and a missing one
// both print no rows, yet each run still yields one page.
TEST_F(ReportBase, UnboundRowsInSectionOrderAndNoneForAnEmptySection) {
  struct Case {
    std::string section;
    std::vector<std::string> codes;
  } cases[] = {
      {"<SPECCODES>\r\nCODE=B2|DESCRIPTION=second|\r\nCODE=A1|DESCRIPTION=first|\r\nCODE=C3|\r\n</"
       "SPECCODES>\r\n",
       {"B2", "A1", "C3"}},
      {"<SPECCODES>\r\n</SPECCODES>\r\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    load(c.section);
    CodeList rpt;
    platform::report::RunResult r = rpt.run();
    ASSERT_TRUE(r.ok) << r.errorText;
    ASSERT_EQ(r.pageCount, 1);
    std::vector<std::string> codes;
    std::vector<std::string> descriptions;
    for (const platform::report::TextItem* t : rpt.document().texts(0)) {
      // Everything left of 1000 counts as the code column, which also catches the two header
      // labels placed there.
      if (t->box.left < 1000) codes.push_back(t->text);
      if (!t->text.empty() && t->text.front() == '<') descriptions.push_back(t->text);
    }
    // The page header's headings stand left too; the rows follow them.
    std::vector<std::string> rows(codes.begin() + std::min<std::size_t>(2, codes.size()), codes.end());
    EXPECT_EQ(rows, c.codes) << c.section;
    if (!c.codes.empty()) {
      // A field that the last line does not name keeps the line before's value.
      EXPECT_EQ(descriptions, (std::vector<std::string>{"<second>", "<first>", "<first>"}));
    }
  }
}

}  // namespace
}  // namespace talvik::reports
