// The layout steps every report runs: fitting to the page, captions by tag, header and footer preferences,
// sub-reports.

#include "print/reports/common/layout_steps.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/printing/printer_system.h"
#include "platform/system/code_page.h"
#include "print/core/doc_setup.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file.h"

namespace talvik::reports {
namespace {

// A fake printer system with one default printer. Tests change paper before the page setup is
// rebuilt; the geometry comes from bareSheetGeometry for that paper and orientation.
class BarePrinters : public platform::printing::PrinterSystem {
 public:
  int paper = 9;
  std::string defaultPrinterName() const override { return "Bare"; }
  int installedPrinterCount() const override { return 1; }
  int defaultOrientation() const override { return 1; }
  int defaultPaperSize() const override { return paper; }
  platform::printing::PrinterGeometry defaultGeometry(int o) const override {
    return platform::printing::bareSheetGeometry(paper, o);
  }
};

// The page header holds tagged controls: a numeric tag, two tags differing only in letter case, an
// untagged field and a sub-report placeholder. The detail has two untagged fields and the footer a
// line.
constexpr const char* kLayout = R"({"printWidth": 10950, "margins": [720, 720, 360, 360],
  "sections": [
    {"name": "PageHeader", "kind": "pageHeader", "height": 600, "controls": [
      {"name": "lblHeader", "kind": "field", "rect": [60, 45, 10695, 345], "align": "center"},
      {"name": "lblRegNo", "kind": "label", "rect": [75, 400, 765, 165], "tag": "1317", "text": "Reg No"},
      {"name": "lblQty", "kind": "field", "rect": [30, 400, 585, 210], "tag": "QtyCaption", "text": "Qty"},
      {"name": "lblQty2", "kind": "field", "rect": [700, 400, 585, 210], "tag": "qtycaption", "text": "Qty"},
      {"name": "fldPlain", "kind": "field", "rect": [1400, 400, 585, 210], "text": "untagged"},
      {"name": "Sub", "kind": "subreport", "rect": [0, 0, 100, 100]}]},
    {"name": "Detail", "kind": "detail", "height": 270, "controls": [
      {"name": "fldExtPrice", "kind": "field", "rect": [9645, 30, 1125, 210], "text": "0.00"},
      {"name": "fldDescription", "kind": "field", "rect": [2370, 30, 3405, 210]}]},
    {"name": "PageFooter", "kind": "pageFooter", "height": 600, "controls": [
      {"name": "lblFooter", "kind": "field", "rect": [105, 100, 10695, 450]},
      {"name": "LineFooter", "kind": "line", "line": [135, 500, 1545, 500]}]}]})";

class LayoutSteps : public ::testing::Test {
 protected:
  // Releasing the page setup and file processor makes their next use rebuild from this fake
  // printer and this print-file text. The captions include an empty key, and a key equal to
  // fldDescription's width 3405, to show that neither an empty tag nor a width ever matches a
  // caption.
  void SetUp() override {
    services().printers = &printers;
    releasePageSetup();
    releaseFileProcessor();
    storePrintFileText(
        "<METADATA>\r\nFONTNAME=Liberation Serif\r\n</METADATA>\r\n<REPORTCAPTIONS>\r\n"
        "QTYCAPTION=Menge\r\n1317=Kennzeichen\r\n=Leer\r\n3405=Breite\r\n</REPORTCAPTIONS>\r\n"
        "<ADDLINFO>\r\nCODE=A|\r\n</ADDLINFO>\r\nEND\r\n",
        platform::system::kDefaultCodePage);
    rpt = std::make_unique<platform::report::Report>(
        platform::report::LayoutDefinition::parse(kLayout, "test"));
  }
  // Clears the services so the pointer to this fixture's printers does not outlive it.
  void TearDown() override {
    releasePageSetup();
    releaseFileProcessor();
    services() = {};
  }
  BarePrinters printers;
  std::unique_ptr<platform::report::Report> rpt;
  // Receives the widths the fit records; store.width(ext) reads them back.
  RunStore store;
};

// The same layout fits two paper codes. The left margin is equal on both, while print width, the
// returned factor and fldExtPrice's position and width scale with the sheet. The width goes to the
// store and never into the tag. The detail field ends at size 3 in the spec's face, the header
// label keeps size 8, and the footer line, not listed as full width, keeps its design end.
TEST_F(LayoutSteps, FitScalesToThePaperAndKeepsWidthsOutOfTags) {
  struct Case {
    int paper;
    double printWidth, k, extLeft, extWidth;
  } cases[] = {{8, 16044.2998, 0.46523285, 14132.171, 1648.387},
               {9, 11112.2988, 0.01482181, 9787.956, 1141.675}};
  for (const Case& c : cases) {
    // Rerunning SetUp gives each case a fresh report, and a released page setup that the paper set
    // next can still change.
    SetUp();
    // Must follow SetUp: pageSetup() rebuilds from the fake only on its next call, in the fit
    // below.
    printers.paper = c.paper;
    FitSpec spec{{"PageHeader", "Detail", "PageFooter"}, {"Detail"}, {"Detail"}, -5, "Liberation Serif"};
    float k = FitLayoutToPage(*rpt, pageSetup(), spec, store);
    EXPECT_NEAR(rpt->leftMargin(), 396.8504, 1e-3);
    EXPECT_NEAR(rpt->printWidth(), c.printWidth, 1e-2) << c.paper;
    EXPECT_NEAR(k, c.k, 1e-6) << c.paper;
    platform::report::Control& ext = rpt->control("fldExtPrice");
    EXPECT_NEAR(ext.left(), c.extLeft, 1e-2);
    EXPECT_NEAR(ext.width(), c.extWidth, 1e-2);
    EXPECT_NEAR(store.width(ext), c.extWidth, 1e-2);
    EXPECT_TRUE(ext.tag().isEmpty());
    EXPECT_EQ(ext.font().size, 3.0);
    EXPECT_EQ(ext.font().name, "Liberation Serif");
    EXPECT_EQ(rpt->control("lblQty").font().size, 8.0);
    EXPECT_EQ(rpt->control("LineFooter").x2(), 1545);
  }
}

// A default printer holding a sheet without a code of its own (user-defined): a report, which nothing but the
// fit hands the module's printers, is fitted to that sheet.
TEST_F(LayoutSteps, UserDefinedPaperIsTheSheetOfTheModulesPrinter) {
  ::setenv(platform::printing::kTestPaperVariable, "100x150", 1);
  const auto holding = platform::printing::makeTestPrinterSystem("/nonexistent");
  ::unsetenv(platform::printing::kTestPaperVariable);
  services().printers = holding.get();
  // Rebuilds the page setup from the printer system just installed.
  releasePageSetup();
  ASSERT_EQ(pageSetup().Papersize(), platform::report::kUserPaperSize);
  FitLayoutToPage(*rpt, pageSetup(), FitSpec{{"Detail"}, {}, {}, 0, ""}, store);
  EXPECT_EQ(rpt->printer().paperSize(), platform::report::kUserPaperSize);
  EXPECT_EQ(rpt->printer().paperWidth(), 5669);  // 100 x 150 mm
  EXPECT_EQ(rpt->printer().paperHeight(), 8504);
}

// Tag matching ignores case: QtyCaption and qtycaption both take QTYCAPTION's value, and the
// numeric tag 1317 takes its entry. Untagged controls keep their design text, the empty key
// reaches none of them, and the key 3405 does not reach fldDescription, whose width it equals.
TEST_F(LayoutSteps, CaptionsReachControlsOnlyThroughTheirTags) {
  FitSpec spec{{"PageHeader", "Detail", "PageFooter"}, {"Detail"}, {}, 0, ""};
  FitLayoutToPage(*rpt, pageSetup(), spec, store);
  ApplyTaggedCaptions(
      *rpt, {{[] { return fileProcessor().OpenReportCaptions(); }, {"PageHeader", "Detail", "PageFooter"}}});
  EXPECT_EQ(rpt->control("lblQty").text(), "Menge");
  EXPECT_EQ(rpt->control("lblQty2").text(), "Menge");
  EXPECT_EQ(rpt->control("lblRegNo").text(), "Kennzeichen");
  EXPECT_EQ(rpt->control("fldPlain").text(), "untagged");
  EXPECT_EQ(rpt->control("lblHeader").text(), "");
  EXPECT_EQ(rpt->control("fldDescription").text(), "");
}

TEST_F(LayoutSteps, HeaderAndFooterFromPreferences) {
  // Both alignment flags are set so the test can see which one takes precedence.
  clsDocSetup p("", platform::system::kDefaultCodePage, "");
  p.setShowHeader(1);
  p.setHeaderText("Head");
  p.setHeaderFont("Liberation Mono");
  p.setHeaderSize(14);
  p.setHeaderBold(1);
  p.setHeaderRightAlign(-1);
  p.setHeaderCenterAlign(-1);
  // The footer is hidden, yet its text is still applied.
  p.setShowFooter(0);
  p.setFooterText("Foot");
  ApplyHeaderFooterPrefs(*rpt, p);
  platform::report::Control& h = rpt->control("lblHeader");
  EXPECT_TRUE(h.visible());
  EXPECT_EQ(h.text(), "Head");
  EXPECT_EQ(h.font().name, "Liberation Mono");
  EXPECT_EQ(h.font().size, 14);
  EXPECT_TRUE(h.font().bold);
  EXPECT_EQ(h.alignment(), platform::report::Alignment::Right);  // right wins over centre
  platform::report::Control& f = rpt->control("lblFooter");
  EXPECT_FALSE(f.visible());
  EXPECT_EQ(f.text(), "Foot");
  EXPECT_EQ(f.alignment(), platform::report::Alignment::Left);  // no flag: as stored
}

// The print file has no SPECCODES section, so that opener yields no records and the factory is
// never called. ADDLINFO holds one record, so the second attach calls the factory exactly once.
TEST_F(LayoutSteps, SubReportsOnlyForSectionsWithRecords) {
  int created = 0;
  auto make = [&] {
    ++created;
    return std::make_shared<platform::report::Report>();
  };
  AttachSubReports(*rpt, {{"Sub", [] { return fileProcessor().OpenSpecCodes(); }, make, std::nullopt}});
  EXPECT_EQ(created, 0);
  EXPECT_EQ(rpt->control("Sub").subReport(), nullptr);
  AttachSubReports(*rpt, {{"Sub", [] { return fileProcessor().OpenAddlInfo(); }, make, 2}});
  EXPECT_EQ(created, 1);
  EXPECT_NE(rpt->control("Sub").subReport(), nullptr);
}

// Without attachIf, a sub-report attaches only when the opener yields records, and a null opener
// counts as none. An explicit attachIf decides both ways regardless of records. Each attach calls
// the factory exactly once.
TEST_F(LayoutSteps, AttachDecisionsByRecordsOrSetting) {
  auto empty = [] { return fileProcessor().OpenSpecCodes(); };
  auto full = [] { return fileProcessor().OpenAddlInfo(); };
  struct Case {
    std::function<Records()> open;
    std::optional<bool> attachIf;
    bool attached;
  } cases[] = {
      {empty, std::nullopt, false},                          // by records: none
      {full, std::nullopt, true},                            // by records: some
      {nullptr, std::nullopt, false}, {empty, true, true},   // always, whatever the section holds
      {nullptr, true, true},          {full, false, false},  // a setting that does not hold wins over records
  };
  for (const Case& c : cases) {
    int created = 0;
    SubReportEntry e{"Sub", c.open,
                     [&] {
                       ++created;
                       return std::make_shared<platform::report::Report>();
                     },
                     std::nullopt, c.attachIf};
    EXPECT_EQ(attachDecision(e), c.attached);
    // Clears any sub-report left by the previous case so that only this case's attach is counted.
    rpt->control("Sub").setSubReport(nullptr);
    AttachSubReports(*rpt, {e});
    EXPECT_EQ(created, c.attached ? 1 : 0);
    EXPECT_EQ(rpt->control("Sub").subReport() != nullptr, c.attached);
  }
}

// The name-list form, run for a non-Japanese job, makes headings bold. The HeadingFont form, for
// Japanese, clears bold and sets the size. lblRegNo, absent from the second call, keeps the bold
// from the first.
TEST_F(LayoutSteps, LanguageFontsBoldUnlessJapanese) {
  ApplyLanguageFonts(*rpt, std::vector<std::string>{"lblQty", "lblRegNo"}, false);
  EXPECT_TRUE(rpt->control("lblQty").font().bold);
  ApplyLanguageFonts(*rpt, std::vector<HeadingFont>{{"lblQty", 9.5}}, true);
  EXPECT_FALSE(rpt->control("lblQty").font().bold);
  EXPECT_EQ(rpt->control("lblQty").font().size, 9.5);
  EXPECT_TRUE(rpt->control("lblRegNo").font().bold);
}

}  // namespace
}  // namespace talvik::reports
