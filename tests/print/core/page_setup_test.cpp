#include "print/core/page_setup.h"

#include <gtest/gtest.h>

#include "print/core/testing/job_doubles.h"

namespace talvik {
namespace {

using testing::Doubles;

TEST(PageSetup, SeededFromTheDefaultPrinterWithSevenMillimetreMargins) {
  Doubles d;
  d.printers.orientation = 2;
  d.printers.paper = 5;
  releasePageSetup();
  clsPageSetup& ps = pageSetup();
  EXPECT_EQ(ps.Orientation(), 2);
  EXPECT_EQ(ps.Papersize(), 5);
  ps.setOrientation(1);
  EXPECT_EQ(ps.Top(), 7);
  EXPECT_EQ(ps.Left(), 7);
  EXPECT_EQ(&pageSetup(), &ps);
  releasePageSetup();
  EXPECT_FALSE(pageSetupExists());
}

TEST(PageSetup, MarginsAddTheUnprintableBorderWithTheirOwnRounding) {
  struct Case {
    double vertical, horizontal;
    int orientation;
    int top, left;
  } cases[] = {
      {4.2, 3.4, 1, 11, 10},
      {2.5, 2.5, 1, 9, 10},  // vertical border rounded first (2), horizontal sum rounded (9.5 -> 10)
      {3.5, 1.5, 1, 11, 8},
      {4.2, 3.4, 2, 10, 11},  // landscape measures the turned sheet
      {4.2, 3.4, 0, 10, 11},  // anything but 1 is landscape
      {4.2, 3.4, 3, 10, 11},
  };
  for (const auto& c : cases) {
    Doubles d;
    d.printers.borderTopMm = c.vertical;
    d.printers.borderLeftMm = c.horizontal;
    releasePageSetup();
    clsPageSetup& ps = pageSetup();
    ps.setOrientation(c.orientation);
    EXPECT_EQ(ps.Top(), c.top) << c.vertical << " o" << c.orientation;
    EXPECT_EQ(ps.Bottom(), c.top);
    EXPECT_EQ(ps.Left(), c.left) << c.horizontal << " o" << c.orientation;
    EXPECT_EQ(ps.Right(), c.left);
  }
  releasePageSetup();
}

TEST(PageSetup, DialogTakesOrientationAndPaperOnlyWhenConfirmed) {
  Doubles d;
  releasePageSetup();
  EXPECT_THROW(pageSetup().ShowPagesetup(), std::logic_error);
  auto report = std::make_shared<platform::report::testing::RecordingReport>("rptX");
  CurrentReport = report;
  d.pageSetupDialog.confirm = false;
  EXPECT_FALSE(pageSetup().ShowPagesetup());
  EXPECT_EQ(pageSetup().Orientation(), 1);
  EXPECT_EQ(pageSetup().Papersize(), 9);
  EXPECT_EQ(report->printer().orientation(), 1);
  d.pageSetupDialog.confirm = true;
  EXPECT_TRUE(pageSetup().ShowPagesetup());
  EXPECT_EQ(pageSetup().Orientation(), 2);
  EXPECT_EQ(pageSetup().Papersize(), 8);
  EXPECT_EQ(report->printer().paperSize(), 8);
  EXPECT_EQ(report->printer().deviceName(), "Chosen Printer");
  EXPECT_EQ(pageSetup().Top(), 7) << "margins never come from the dialog";
  EXPECT_EQ(d.log.front(), "pageSetup on rptX apply owner=42");
  releasePageSetup();
}

// The dialog opens on the report's printer, the default printer when the report names none; only a printer
// the user picks is written back, so confirming as shown keeps printing where the report would have.
TEST(PageSetup, DialogOpensOnTheReportsPrinterAndWritesBackOnlyAnotherOne) {
  const struct {
    const char* device;
    const char* picked;
    const char* shown;
    const char* after;
  } cases[] = {
      {"", "Office Laser", "Office Laser", ""},
      {"", "Chosen Printer", "Office Laser", "Chosen Printer"},
      {"Back Office", "Back Office", "Back Office", "Back Office"},
      {"Back Office", "Office Laser", "Back Office", "Office Laser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " -> " + c.picked);
    Doubles d;
    d.pageSetupDialog.printer = c.picked;
    releasePageSetup();
    auto report = std::make_shared<platform::report::testing::RecordingReport>("rptX");
    report->printer().setDeviceName(c.device);
    CurrentReport = report;
    EXPECT_TRUE(pageSetup().ShowPagesetup());
    EXPECT_EQ(d.pageSetupDialog.shownPrinter, c.shown);
    EXPECT_EQ(report->printer().deviceName(), c.after);
    releasePageSetup();
  }
}

// A paper without a code of its own (user-defined) is the sheet of the module's default printer; without a
// default printer the report keeps its paper while the page setup records the choice.
TEST(PageSetup, DialogsUserDefinedPaperIsTheSheetOfTheModulesPrinter) {
  for (int printerCount : {1, 0}) {
    SCOPED_TRACE(printerCount);
    Doubles d;
    d.printers.count = printerCount;
    d.printers.paper = platform::report::kUserPaperSize;  // the bare sheet for it is A4
    d.pageSetupDialog.paper = platform::report::kUserPaperSize;
    releasePageSetup();
    auto report = std::make_shared<platform::report::testing::RecordingReport>("rptX");
    report->printer().setPaperSize(platform::printing::kPaperLetter);
    CurrentReport = report;
    EXPECT_TRUE(pageSetup().ShowPagesetup());
    EXPECT_EQ(pageSetup().Papersize(), platform::report::kUserPaperSize);
    EXPECT_EQ(report->printer().paperSize(),
              printerCount ? platform::report::kUserPaperSize : platform::printing::kPaperLetter);
    EXPECT_EQ(report->printer().paperHeight(), printerCount ? 11906 : 12240);  // landscape
    releasePageSetup();
  }
}

}  // namespace
}  // namespace talvik
