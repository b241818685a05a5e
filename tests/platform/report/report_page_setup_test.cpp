// The page-setup dialog on a report's printer: the papers it offers, and what a confirmed or cancelled
// choice leaves in the report's printer settings.

#include "platform/report/report_page_setup.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QRadioButton>

#include "platform/printing/dialog/page_setup_dialog.h"
#include "platform/printing/paper_sizes.h"

namespace {

// Printer names the dialog offers; the second case picks index 0 to show that a chosen printer
// lands in the report's device name.
const std::vector<std::string> kPrinters = {"Office Laser", "Talvik Test Printer", "Label Printer"};

TEST(ReportPageSetup, ConfirmedChoiceGoesIntoTheReportPrinter) {
  // The report's settings start with an empty device, so the dialog should open on this printer
  // system's default printer, which the test reads here.
  auto ps = platform::printing::makeTestPrinterSystem("/nonexistent");
  const std::string testPrinter = ps->defaultPrinterName();
  // Each case sets the dialog's controls, closes it one way or the other, and then checks the
  // report printer; expectOrientation uses 1 for portrait and 2 for landscape, as the width check
  // at the end relies on.
  struct Case {
    bool accept;
    int printerIndex;  // in kPrinters; -1 leaves the printer
    int orientation;
    int paper;
    int expectOrientation, expectPaper;
    std::string expectDevice;
  } cases[] = {
      {true, -1, platform::printing::kLandscape, platform::printing::kPaperA3, 2,
       platform::printing::kPaperA3, ""},
      {true, 0, platform::printing::kPortrait, platform::printing::kPaperA4, 1, platform::printing::kPaperA4,
       "Office Laser"},
      {false, 0, platform::printing::kLandscape, platform::printing::kPaperA3, 1,
       platform::printing::kPaperA4, ""},
  };
  for (const Case& c : cases) {
    platform::report::PrinterSettings printer;
    platform::printing::QtPageSetupDialog dialog(kPrinters);
    dialog.requireDisplay = false;
    bool offersUnknownPaper = true;
    int papersOffered = 0;
    std::string shownPrinter;
    // Runs while the dialog is up: it records what the dialog offers first, then sets the controls
    // and closes the dialog, so the checks see the dialog's initial state.
    dialog.onShown = [&](platform::printing::PageSetupWindow& w) {
      shownPrinter = w.printerBox()->currentText().toStdString();
      // Only papers the report engine lays out.
      offersUnknownPaper = false;
      papersOffered = w.paperBox()->count();
      for (int i = 0; i < papersOffered; ++i) {
        platform::report::Twips pw = 0, ph = 0;
        // A paper counts as unknown when PrinterSettings cannot give its dimensions.
        if (!platform::report::PrinterSettings::paperDimensions(w.paperBox()->itemData(i).toInt(), &pw, &ph))
          offersUnknownPaper = true;
      }
      if (c.printerIndex >= 0) w.printerBox()->setCurrentIndex(c.printerIndex);
      (c.orientation == platform::printing::kPortrait ? w.portraitButton() : w.landscapeButton())
          ->setChecked(true);
      // The paper is looked up by item data, not by position in the list.
      w.paperBox()->setCurrentIndex(w.paperBox()->findData(c.paper));
      if (c.accept)
        w.accept();
      else
        w.reject();
    };
    // In the rejected case the printer keeps what a fresh PrinterSettings holds: orientation 1, A4
    // and an empty device, even though landscape and A3 were picked.
    EXPECT_EQ(platform::report::runReportPageSetup(printer, dialog, *ps, 0), c.accept);
    EXPECT_EQ(shownPrinter, testPrinter) << "an empty device is the default printer";
    EXPECT_FALSE(offersUnknownPaper);
    EXPECT_GT(papersOffered, 5);
    EXPECT_EQ(printer.orientation(), c.expectOrientation);
    EXPECT_EQ(printer.paperSize(), c.expectPaper);
    EXPECT_EQ(printer.deviceName(), c.expectDevice);
    platform::report::Twips w = 0, h = 0;
    ASSERT_TRUE(platform::report::PrinterSettings::paperDimensions(c.expectPaper, &w, &h));
    // Width is the paper's width in portrait and its height in landscape; for example, A3
    // landscape expects the A3 height.
    EXPECT_EQ(printer.paperWidth(), c.expectOrientation == 1 ? w : h);
  }
}

TEST(ReportPageSetup, HeadlessDialogKeepsTheReportPrinter) {
  auto ps = platform::printing::makeTestPrinterSystem("/nonexistent");
  platform::report::PrinterSettings printer;
  printer.setOrientation(2);
  printer.setPaperSize(platform::printing::kPaperLegal);
  printer.setDeviceName("Elsewhere");
  platform::printing::HeadlessPageSetupDialog headless;
  ::testing::internal::CaptureStderr();
  // The headless run still returns true, but orientation, paper and device set above must come
  // back unchanged.
  EXPECT_TRUE(platform::report::runReportPageSetup(printer, headless, *ps, 0));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printer.orientation(), 2);
  EXPECT_EQ(printer.paperSize(), platform::printing::kPaperLegal);
  EXPECT_EQ(printer.deviceName(), "Elsewhere");
}

}  // namespace
