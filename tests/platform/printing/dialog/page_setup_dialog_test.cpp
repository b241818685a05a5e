/*
 * Tests the page setup window and the dialog that wraps it. The window is built from a list of
 * printer names and a PageSetupValues of printer, orientation and paper code. It shows them in its
 * combo boxes and radio buttons, and values() reads the widgets back. QtPageSetupDialog::run takes
 * the owner as an integer handle and opens the window modally over it. The onShown hook acts as
 * the user, and run copies the choice into the caller's values only on accept. The headless path
 * and the environment-selected test printer back end are checked too.
 */
#include "platform/printing/dialog/page_setup_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QComboBox>
#include <QRadioButton>
#include <QWidget>

#include "platform/printing/paper_sizes.h"
#include "tests/support/private_env.h"

namespace {

using platform::printing::PageSetupValues;

// Index 1 is the printer the first test preselects, and index 2 is the one it switches to.
const std::vector<std::string> kPrinters = {"Office Laser", "Talvik Test Printer", "Label Printer"};

TEST(PageSetupWindow, ShowsTheCurrentValuesAndReturnsTheUsersChoice) {
  // The brace list is printer name, orientation and paper code, in that order.
  platform::printing::PageSetupWindow w(
      kPrinters, {"Talvik Test Printer", platform::printing::kLandscape, platform::printing::kPaperA5});
  EXPECT_EQ(w.windowTitle(), "Page Setup");
  EXPECT_EQ(w.printerBox()->count(), 3);
  EXPECT_EQ(w.printerBox()->currentText(), "Talvik Test Printer");
  EXPECT_TRUE(w.landscapeButton()->isChecked());
  EXPECT_FALSE(w.portraitButton()->isChecked());
  EXPECT_EQ(w.paperBox()->currentData().toInt(), platform::printing::kPaperA5);
  // Before any widget is touched, values() must give back exactly what the window was built with.
  PageSetupValues v = w.values();
  EXPECT_EQ(v.printerName, "Talvik Test Printer");
  EXPECT_EQ(v.orientation, platform::printing::kLandscape);
  EXPECT_EQ(v.paperSize, platform::printing::kPaperA5);

  // Row 2 of kPrinters is "Label Printer", the name expected below.
  w.printerBox()->setCurrentIndex(2);
  w.portraitButton()->setChecked(true);
  // Paper rows carry their code as item data, so findData turns a code into the row to select.
  w.paperBox()->setCurrentIndex(w.paperBox()->findData(platform::printing::kPaperLegal));
  v = w.values();
  EXPECT_EQ(v.printerName, "Label Printer");
  EXPECT_EQ(v.orientation, platform::printing::kPortrait);
  EXPECT_EQ(v.paperSize, platform::printing::kPaperLegal);
}

TEST(PageSetupWindow, KeepsAPrinterOrPaperItDoesNotList) {
  // A printer that has gone and a paper code without a table entry survive an unchanged confirmation.
  platform::printing::PageSetupWindow w(kPrinters, {"Gone Printer", platform::printing::kPortrait, 4242});
  PageSetupValues v = w.values();
  EXPECT_EQ(v.printerName, "Gone Printer");
  EXPECT_EQ(v.paperSize, 4242);
  EXPECT_EQ(v.orientation, platform::printing::kPortrait);
  // A code with no table entry gets a generated row labelled "Paper" plus the number, so 4242
  // becomes "Paper 4242".
  EXPECT_EQ(w.paperBox()->currentText(), "Paper 4242");
  // A sheet of its own size is offered by name and kept by its code.
  platform::printing::PageSetupWindow user(
      kPrinters, {"", platform::printing::kPortrait, platform::printing::kPaperUser});
  EXPECT_EQ(user.paperBox()->currentText(), "User-defined");
  EXPECT_EQ(user.values().paperSize, platform::printing::kPaperUser);
  // With no printers the box is disabled, and the empty name passes through unchanged.
  platform::printing::PageSetupWindow none({},
                                           {"", platform::printing::kPortrait, platform::printing::kPaperA4});
  EXPECT_FALSE(none.printerBox()->isEnabled());
  EXPECT_EQ(none.values().printerName, "");
  EXPECT_EQ(none.values().paperSize, platform::printing::kPaperA4);
  // Every orientation other than portrait is shown as landscape.
  platform::printing::PageSetupWindow odd(kPrinters, {"", 3, platform::printing::kPaperA4});
  EXPECT_EQ(odd.values().orientation, platform::printing::kLandscape);
}

TEST(PageSetupDialog, ConfirmedDialogHandsBackTheChoiceOverItsOwner) {
  QWidget owner;
  owner.show();
  platform::printing::QtPageSetupDialog dialog(kPrinters);
  // Clearing this lets the window be shown even on the offscreen platform, so onShown runs.
  dialog.requireDisplay = false;
  QWidget* parentSeen = nullptr;
  // The hook runs while the modal window is up and plays the user: it changes orientation and
  // paper, then accepts.
  dialog.onShown = [&](platform::printing::PageSetupWindow& w) {
    parentSeen = w.parentWidget();
    EXPECT_TRUE(w.isModal());
    w.landscapeButton()->setChecked(true);
    w.paperBox()->setCurrentIndex(w.paperBox()->findData(platform::printing::kPaperA3));
    w.accept();
  };
  PageSetupValues v{"Office Laser", platform::printing::kPortrait, platform::printing::kPaperA4};
  // The owner's address is passed as an integer, and run returns true on accept.
  EXPECT_TRUE(dialog.run(v, reinterpret_cast<std::uintptr_t>(&owner)));
  EXPECT_EQ(parentSeen, &owner);
  // Only the fields the hook changed differ, so the printer is still the one passed in.
  EXPECT_EQ(v.printerName, "Office Laser");
  EXPECT_EQ(v.orientation, platform::printing::kLandscape);
  EXPECT_EQ(v.paperSize, platform::printing::kPaperA3);
}

TEST(PageSetupDialog, CancelledDialogChangesNothingAndUnknownOwnersAreIgnored) {
  platform::printing::QtPageSetupDialog dialog(kPrinters);
  dialog.requireDisplay = false;
  // Starting from a non-null sentinel proves that the hook ran and really saw a null parent.
  QWidget* parentSeen = reinterpret_cast<QWidget*>(1);
  dialog.onShown = [&](platform::printing::PageSetupWindow& w) {
    parentSeen = w.parentWidget();
    w.landscapeButton()->setChecked(true);
    w.reject();
  };
  PageSetupValues v{"Office Laser", platform::printing::kPortrait, platform::printing::kPaperA4};
  // An integer that is not a live widget is dropped, and the window opens with no parent.
  EXPECT_FALSE(dialog.run(v, 0x1234));  // no widget lives there
  EXPECT_EQ(parentSeen, nullptr);
  // After reject the landscape click is lost, and v keeps its portrait and A4.
  EXPECT_EQ(v.orientation, platform::printing::kPortrait);
  EXPECT_EQ(v.paperSize, platform::printing::kPaperA4);
}

TEST(PageSetupDialog, WithoutADisplayItIsConfirmedWithTheCurrentValuesAndLogged) {
  // Precondition: the tests run on the offscreen platform, where no window can be shown.
  ASSERT_FALSE(platform::printing::canShowWindows());  // offscreen
  platform::printing::QtPageSetupDialog dialog(kPrinters);
  // requireDisplay keeps its default here, so run must not show the window at all.
  bool shown = false;
  dialog.onShown = [&](platform::printing::PageSetupWindow& w) {
    shown = true;
    w.reject();
  };
  PageSetupValues v{"Office Laser", platform::printing::kLandscape, platform::printing::kPaperLetter};
  ::testing::internal::CaptureStderr();
  // With no display, run confirms at once, and the hook that would reject never runs.
  EXPECT_TRUE(dialog.run(v, 0));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(shown);
  // The skipped dialog is reported on stderr with the words "page setup".
  EXPECT_NE(log.find("page setup"), std::string::npos) << log;
  EXPECT_EQ(v.orientation, platform::printing::kLandscape);
  EXPECT_EQ(v.paperSize, platform::printing::kPaperLetter);

  // The factory picks the headless dialog for the test printer system when no window can be shown.
  auto ps = platform::printing::makeTestPrinterSystem("/nonexistent");
  auto chosen = platform::printing::makePageSetupDialog(*ps);
  EXPECT_NE(dynamic_cast<platform::printing::HeadlessPageSetupDialog*>(chosen.get()), nullptr);
}

TEST(PageSetupDialog, TestBackendOffersItsOnePrinter) {
  testsupport::TempDir dir;
  ::setenv(platform::printing::kTestBackendVariable, dir.path().c_str(), 1);
  auto ps = platform::printing::makePrinterSystem();
  EXPECT_EQ(platform::printing::installedPrinterNames(*ps),
            std::vector<std::string>{ps->defaultPrinterName()});
  ::setenv(platform::printing::kTestPrinterCountVariable, "0", 1);
  auto none = platform::printing::makePrinterSystem();
  EXPECT_TRUE(platform::printing::installedPrinterNames(*none).empty());
  ::unsetenv(platform::printing::kTestPrinterCountVariable);
  ::unsetenv(platform::printing::kTestBackendVariable);
}

}  // namespace
