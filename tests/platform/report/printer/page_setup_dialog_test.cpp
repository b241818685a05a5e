/*
 * Checks the page setup window and the dialogs that run it. PageSetupWindow shows a
 * PageSetupValues, and values() reads back the user's choice. QtPageSetupDialog runs that window
 * modally over an owner given as a numeric handle; without a display, it confirms the current
 * values unchanged and logs that it did. Tests drive the window through onShown, which sets
 * controls and then accepts or rejects, with requireDisplay turned off so the offscreen platform
 * can still show the window. runReportPageSetup carries a confirmed choice into a report's
 * PrinterSettings.
 */
#include "platform/report/printer/page_setup_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QComboBox>
#include <QRadioButton>
#include <QWidget>

#include "platform/printing/paper_sizes.h"
#include "tests/support/private_env.h"

namespace {

using printing::PageSetupValues;

// The printer box lists these names in this order, so the tests pick printers by index 0 to 2.
const std::vector<std::string> kPrinters = {"Office Laser", "Talvik Test Printer", "Label Printer"};

TEST(PageSetupWindow, ShowsTheCurrentValuesAndReturnsTheUsersChoice) {
  // Initial values in order: printer name, orientation, paper size.
  printing::PageSetupWindow w(kPrinters, {"Talvik Test Printer", printing::kLandscape, printing::kPaperA5});
  EXPECT_EQ(w.windowTitle(), "Page Setup");
  EXPECT_EQ(w.printerBox()->count(), 3);
  EXPECT_EQ(w.printerBox()->currentText(), "Talvik Test Printer");
  EXPECT_TRUE(w.landscapeButton()->isChecked());
  EXPECT_FALSE(w.portraitButton()->isChecked());
  EXPECT_EQ(w.paperBox()->currentData().toInt(), printing::kPaperA5);
  PageSetupValues v = w.values();
  EXPECT_EQ(v.printerName, "Talvik Test Printer");
  EXPECT_EQ(v.orientation, printing::kLandscape);
  EXPECT_EQ(v.paperSize, printing::kPaperA5);

  // Index 2 is the third name in kPrinters; the paper is chosen by its code through findData
  // rather than by position.
  w.printerBox()->setCurrentIndex(2);
  w.portraitButton()->setChecked(true);
  w.paperBox()->setCurrentIndex(w.paperBox()->findData(printing::kPaperLegal));
  v = w.values();
  EXPECT_EQ(v.printerName, "Label Printer");
  EXPECT_EQ(v.orientation, printing::kPortrait);
  EXPECT_EQ(v.paperSize, printing::kPaperLegal);
}

TEST(PageSetupWindow, KeepsAPrinterOrPaperItDoesNotList) {
  // A printer that has gone and a paper code without a table entry survive an unchanged confirmation.
  printing::PageSetupWindow w(kPrinters, {"Gone Printer", printing::kPortrait, 4242});
  PageSetupValues v = w.values();
  EXPECT_EQ(v.printerName, "Gone Printer");
  EXPECT_EQ(v.paperSize, 4242);
  EXPECT_EQ(v.orientation, printing::kPortrait);
  // With no printers the box is disabled, and the empty name passes through values() unchanged.
  printing::PageSetupWindow none({}, {"", printing::kPortrait, printing::kPaperA4});
  EXPECT_FALSE(none.printerBox()->isEnabled());
  EXPECT_EQ(none.values().printerName, "");
  EXPECT_EQ(none.values().paperSize, printing::kPaperA4);
  // Every orientation other than portrait is shown as landscape.
  printing::PageSetupWindow odd(kPrinters, {"", 3, printing::kPaperA4});
  EXPECT_EQ(odd.values().orientation, printing::kLandscape);
}

TEST(PageSetupDialog, ConfirmedDialogHandsBackTheChoiceOverItsOwner) {
  QWidget owner;
  owner.show();
  printing::QtPageSetupDialog dialog(kPrinters);
  dialog.requireDisplay = false;
  QWidget* parentSeen = nullptr;
  dialog.onShown = [&](printing::PageSetupWindow& w) {
    parentSeen = w.parentWidget();
    EXPECT_TRUE(w.isModal());
    w.landscapeButton()->setChecked(true);
    w.paperBox()->setCurrentIndex(w.paperBox()->findData(printing::kPaperA3));
    w.accept();
  };
  PageSetupValues v{"Office Laser", printing::kPortrait, printing::kPaperA4};
  // The owner is passed as the integer value of its address. The dialog finds the widget there and
  // parents the window to it; run returns true on accept and writes the choice into v, keeping the
  // printer that was not changed.
  EXPECT_TRUE(dialog.run(v, reinterpret_cast<std::uintptr_t>(&owner)));
  EXPECT_EQ(parentSeen, &owner);
  EXPECT_EQ(v.printerName, "Office Laser");
  EXPECT_EQ(v.orientation, printing::kLandscape);
  EXPECT_EQ(v.paperSize, printing::kPaperA3);
}

TEST(PageSetupDialog, CancelledDialogChangesNothingAndUnknownOwnersAreIgnored) {
  printing::QtPageSetupDialog dialog(kPrinters);
  dialog.requireDisplay = false;
  // Starts as a non-null marker, so the check below proves that onShown ran and saw no parent.
  QWidget* parentSeen = reinterpret_cast<QWidget*>(1);
  dialog.onShown = [&](printing::PageSetupWindow& w) {
    parentSeen = w.parentWidget();
    w.landscapeButton()->setChecked(true);
    w.reject();
  };
  PageSetupValues v{"Office Laser", printing::kPortrait, printing::kPaperA4};
  // 0x1234 is an address where no widget lives, so the window must get no parent rather than a
  // bogus one.
  EXPECT_FALSE(dialog.run(v, 0x1234));  // no widget lives there
  EXPECT_EQ(parentSeen, nullptr);
  EXPECT_EQ(v.orientation, printing::kPortrait);
  EXPECT_EQ(v.paperSize, printing::kPaperA4);
}

TEST(PageSetupDialog, WithoutADisplayItIsConfirmedWithTheCurrentValuesAndLogged) {
  // requireDisplay stays at its default here, so run checks for windows, finds none, and returns
  // true with v untouched and onShown never called.
  ASSERT_FALSE(printing::canShowWindows());  // offscreen
  printing::QtPageSetupDialog dialog(kPrinters);
  bool shown = false;
  dialog.onShown = [&](printing::PageSetupWindow& w) {
    shown = true;
    w.reject();
  };
  PageSetupValues v{"Office Laser", printing::kLandscape, printing::kPaperLetter};
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(dialog.run(v, 0));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(shown);
  EXPECT_NE(log.find("page setup"), std::string::npos) << log;
  EXPECT_EQ(v.orientation, printing::kLandscape);
  EXPECT_EQ(v.paperSize, printing::kPaperLetter);

  auto ps = printing::makeTestPrinterSystem("/nonexistent");
  auto chosen = printing::makePageSetupDialog(*ps);
  // With windows unavailable, makePageSetupDialog hands back the headless dialog.
  EXPECT_NE(dynamic_cast<printing::HeadlessPageSetupDialog*>(chosen.get()), nullptr);
}

TEST(PageSetupDialog, TestBackendOffersItsOnePrinter) {
  testsupport::TempDir dir;
  ::setenv(printing::kTestBackendVariable, dir.path().c_str(), 1);
  auto ps = printing::makePrinterSystem();
  EXPECT_EQ(printing::installedPrinterNames(*ps), std::vector<std::string>{ps->defaultPrinterName()});
  ::setenv(printing::kTestPrinterCountVariable, "0", 1);
  auto none = printing::makePrinterSystem();
  EXPECT_TRUE(printing::installedPrinterNames(*none).empty());
  ::unsetenv(printing::kTestPrinterCountVariable);
  ::unsetenv(printing::kTestBackendVariable);
}

TEST(ReportPageSetup, ConfirmedChoiceGoesIntoTheReportPrinter) {
  auto ps = printing::makeTestPrinterSystem("/nonexistent");
  const std::string testPrinter = ps->defaultPrinterName();
  struct Case {
    bool accept;
    int printerIndex;  // in kPrinters; -1 leaves the printer
    int orientation;
    int paper;
    // Expected orientation 1 goes with kPortrait and 2 with kLandscape.
    int expectOrientation, expectPaper;
    std::string expectDevice;
  } cases[] = {
      {true, -1, printing::kLandscape, printing::kPaperA3, 2, printing::kPaperA3, ""},
      {true, 0, printing::kPortrait, printing::kPaperA4, 1, printing::kPaperA4, "Office Laser"},
      {false, 0, printing::kLandscape, printing::kPaperA3, 1, printing::kPaperA4, ""},
  };
  for (const Case& c : cases) {
    report::PrinterSettings printer;
    printing::QtPageSetupDialog dialog(kPrinters);
    dialog.requireDisplay = false;
    // Starts true so the check fails if onShown never ran.
    bool offersUnknownPaper = true;
    int papersOffered = 0;
    std::string shownPrinter;
    dialog.onShown = [&](printing::PageSetupWindow& w) {
      // A fresh PrinterSettings has an empty device name, which the window must show as the test
      // system's default printer.
      shownPrinter = w.printerBox()->currentText().toStdString();
      // Only papers the report engine lays out.
      offersUnknownPaper = false;
      papersOffered = w.paperBox()->count();
      for (int i = 0; i < papersOffered; ++i) {
        report::Twips pw = 0, ph = 0;
        // paperDimensions fails for a paper code the report engine has no size for.
        if (!report::PrinterSettings::paperDimensions(w.paperBox()->itemData(i).toInt(), &pw, &ph))
          offersUnknownPaper = true;
      }
      if (c.printerIndex >= 0) w.printerBox()->setCurrentIndex(c.printerIndex);
      (c.orientation == printing::kPortrait ? w.portraitButton() : w.landscapeButton())->setChecked(true);
      w.paperBox()->setCurrentIndex(w.paperBox()->findData(c.paper));
      if (c.accept)
        w.accept();
      else
        w.reject();
    };
    // Only an accepted window changes the printer. The rejected case keeps orientation 1, A4 and
    // an empty device, and leaving the default printer chosen also keeps the device name empty.
    EXPECT_EQ(printing::runReportPageSetup(printer, dialog, *ps, 0), c.accept);
    EXPECT_EQ(shownPrinter, testPrinter) << "an empty device is the default printer";
    EXPECT_FALSE(offersUnknownPaper);
    EXPECT_GT(papersOffered, 5);
    EXPECT_EQ(printer.orientation(), c.expectOrientation);
    EXPECT_EQ(printer.paperSize(), c.expectPaper);
    EXPECT_EQ(printer.deviceName(), c.expectDevice);
    report::Twips w = 0, h = 0;
    ASSERT_TRUE(report::PrinterSettings::paperDimensions(c.expectPaper, &w, &h));
    // Paper width follows orientation: in portrait it is the paper's width, in landscape its
    // height.
    EXPECT_EQ(printer.paperWidth(), c.expectOrientation == 1 ? w : h);
  }
}

// The headless dialog confirms without asking, so the orientation, paper and device set beforehand
// all survive; stderr is captured only to keep its log out of the test output.
TEST(ReportPageSetup, HeadlessDialogKeepsTheReportPrinter) {
  auto ps = printing::makeTestPrinterSystem("/nonexistent");
  report::PrinterSettings printer;
  printer.setOrientation(2);
  printer.setPaperSize(printing::kPaperLegal);
  printer.setDeviceName("Elsewhere");
  printing::HeadlessPageSetupDialog headless;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(printing::runReportPageSetup(printer, headless, *ps, 0));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printer.orientation(), 2);
  EXPECT_EQ(printer.paperSize(), printing::kPaperLegal);
  EXPECT_EQ(printer.deviceName(), "Elsewhere");
}

}  // namespace
