/*
 * Tests the paper size table in both directions and the test printer back end. The back end's
 * sheet geometry and margins are checked in each orientation, and it is selected by environment
 * variable, printing to a PDF in its folder. The headless page setup dialog is checked last,
 * confirming without changes.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cmath>
#include <filesystem>

#include "platform/printing/paper_sizes.h"
#include "platform/printing/printer_output.h"
#include "platform/printing/printer_system.h"
#include "tests/support/private_env.h"

namespace {

TEST(PaperSizes, CommonCodesAndReverseLookup) {
  struct Case {
    int code;
    double w, h;
  } cases[] = {{1, 215.9, 279.4}, {5, 215.9, 355.6}, {8, 297, 420}, {9, 210, 297}, {11, 148, 210}};
  for (const auto& c : cases) {
    auto p = platform::printing::paperForCode(c.code);
    ASSERT_TRUE(p) << c.code;
    EXPECT_NEAR(p->widthMm, c.w, 0.01);
    EXPECT_NEAR(p->heightMm, c.h, 0.01);
    EXPECT_EQ(platform::printing::paperCodeForSize(c.w, c.h), c.code);
    // The reverse lookup matches either order of sides, so a landscape sheet finds the same code.
    EXPECT_EQ(platform::printing::paperCodeForSize(c.h, c.w), c.code) << "landscape sheet";
  }
  EXPECT_FALSE(platform::printing::paperForCode(999));
  // A size with no entry, such as 100 by 100 mm, maps to the user-defined code.
  EXPECT_EQ(platform::printing::paperCodeForSize(100, 100), platform::printing::kPaperUser);
}

TEST(TestBackend, OnePrinterWithKnownBorderInBothOrientations) {
  // The test back end is built directly here, with a folder path that does not exist.
  auto ps = platform::printing::makeTestPrinterSystem("/nonexistent");
  EXPECT_EQ(ps->installedPrinterCount(), 1);
  EXPECT_FALSE(ps->defaultPrinterName().empty());
  EXPECT_EQ(ps->defaultPaperSize(), platform::printing::kPaperA4);
  auto p = ps->defaultGeometry(platform::printing::kPortrait);
  EXPECT_NEAR(p.pageWidthTwips, 210 * platform::printing::kTwipsPerMm, 0.5);
  // Half the difference between page and printable height, in millimetres, is the top and bottom
  // margin, 4.2; the side margin is 3.4, so the printable width of A4 is 210 - 6.8 = 203.2 mm.
  EXPECT_NEAR((p.pageHeightTwips - p.printableHeightTwips) / 2 / platform::printing::kTwipsPerMm, 4.2, 1e-6);
  EXPECT_NEAR((p.pageWidthTwips - p.printableWidthTwips) / 2 / platform::printing::kTwipsPerMm, 3.4, 1e-6);
  auto l = ps->defaultGeometry(platform::printing::kLandscape);
  EXPECT_EQ(l.orientation, platform::printing::kLandscape);
  EXPECT_NEAR(l.pageWidthTwips, p.pageHeightTwips, 0.01);
  // In landscape, width and height swap, so the 4.2 mm margin moves to the sides.
  EXPECT_NEAR((l.pageWidthTwips - l.printableWidthTwips) / 2 / platform::printing::kTwipsPerMm, 4.2, 1e-6);
  // Any orientation other than 1 is landscape.
  EXPECT_EQ(ps->defaultGeometry(0).orientation, platform::printing::kLandscape);
  EXPECT_EQ(ps->defaultGeometry(3).orientation, platform::printing::kLandscape);

  // The second argument sets the printer count, here none.
  auto none = platform::printing::makeTestPrinterSystem("/nonexistent", 0);
  EXPECT_EQ(none->installedPrinterCount(), 0);
  EXPECT_EQ(none->defaultPrinterName(), "");
  auto bare = none->defaultGeometry(platform::printing::kPortrait);
  // With no printer there is no border, so the printable width equals the page width.
  EXPECT_EQ(bare.printableWidthTwips, bare.pageWidthTwips);
}

TEST(TestBackend, SelectedByTheEnvironmentAndPrintsToPdfInItsFolder) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  // QPrinter needs an application object, so one is created before any printer is opened.
  QGuiApplication app(argc, argv);
  testsupport::TempDir dir;
  setenv(platform::printing::kTestBackendVariable, dir.path().c_str(), 1);
  auto ps = platform::printing::makePrinterSystem();
  EXPECT_EQ(ps->installedPrinterCount(), 1);
  // An empty name opens the default printer, which the test back end makes a PDF writer in its
  // folder.
  auto printer = platform::printing::openPrinter("");
  ASSERT_TRUE(printer);
  EXPECT_EQ(printer->outputFormat(), QPrinter::PdfFormat);
  EXPECT_EQ(std::filesystem::path(printer->outputFileName().toStdString()).parent_path(), dir.path());
  // A name the test back end does not have yields no printer.
  EXPECT_FALSE(platform::printing::openPrinter("Another Printer"));
  unsetenv(platform::printing::kTestBackendVariable);

  // The system back end answers without a CUPS server too, and its geometry is a sane sheet.
  auto sys = platform::printing::makePrinterSystem();
  // This only checks that the system back end answers without failing.
  EXPECT_GE(sys->installedPrinterCount(), 0);
  auto g = sys->defaultGeometry(platform::printing::kPortrait);
  EXPECT_GT(g.pageWidthTwips, 0);
  EXPECT_LE(g.printableWidthTwips, g.pageWidthTwips);
}

TEST(HeadlessPageSetup, ConfirmsWithCurrentValues) {
  platform::printing::HeadlessPageSetupDialog dlg;
  platform::printing::PageSetupValues v{"P", platform::printing::kLandscape, platform::printing::kPaperA3};
  // The headless dialog returns true and leaves every value as it was passed.
  EXPECT_TRUE(dlg.run(v, 0));
  EXPECT_EQ(v.orientation, platform::printing::kLandscape);
  EXPECT_EQ(v.paperSize, platform::printing::kPaperA3);
}

}  // namespace
