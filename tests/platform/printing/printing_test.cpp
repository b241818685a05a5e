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
    auto p = printing::paperForCode(c.code);
    ASSERT_TRUE(p) << c.code;
    EXPECT_NEAR(p->widthMm, c.w, 0.01);
    EXPECT_NEAR(p->heightMm, c.h, 0.01);
    EXPECT_EQ(printing::paperCodeForSize(c.w, c.h), c.code);
    EXPECT_EQ(printing::paperCodeForSize(c.h, c.w), c.code) << "landscape sheet";
  }
  EXPECT_FALSE(printing::paperForCode(999));
  EXPECT_EQ(printing::paperCodeForSize(100, 100), printing::kPaperUser);
}

TEST(TestBackend, OnePrinterWithKnownBorderInBothOrientations) {
  auto ps = printing::makeTestPrinterSystem("/nonexistent");
  EXPECT_EQ(ps->installedPrinterCount(), 1);
  EXPECT_FALSE(ps->defaultPrinterName().empty());
  EXPECT_EQ(ps->defaultPaperSize(), printing::kPaperA4);
  auto p = ps->defaultGeometry(printing::kPortrait);
  EXPECT_NEAR(p.pageWidthTwips, 210 * printing::kTwipsPerMm, 0.5);
  EXPECT_NEAR((p.pageHeightTwips - p.printableHeightTwips) / 2 / printing::kTwipsPerMm, 4.2, 1e-6);
  EXPECT_NEAR((p.pageWidthTwips - p.printableWidthTwips) / 2 / printing::kTwipsPerMm, 3.4, 1e-6);
  auto l = ps->defaultGeometry(printing::kLandscape);
  EXPECT_EQ(l.orientation, printing::kLandscape);
  EXPECT_NEAR(l.pageWidthTwips, p.pageHeightTwips, 0.01);
  EXPECT_NEAR((l.pageWidthTwips - l.printableWidthTwips) / 2 / printing::kTwipsPerMm, 4.2, 1e-6);
  // Any orientation other than 1 is landscape.
  EXPECT_EQ(ps->defaultGeometry(0).orientation, printing::kLandscape);
  EXPECT_EQ(ps->defaultGeometry(3).orientation, printing::kLandscape);

  auto none = printing::makeTestPrinterSystem("/nonexistent", 0);
  EXPECT_EQ(none->installedPrinterCount(), 0);
  EXPECT_EQ(none->defaultPrinterName(), "");
  auto bare = none->defaultGeometry(printing::kPortrait);
  EXPECT_EQ(bare.printableWidthTwips, bare.pageWidthTwips);
}

TEST(TestBackend, SelectedByTheEnvironmentAndPrintsToPdfInItsFolder) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  testsupport::TempDir dir;
  setenv(printing::kTestBackendVariable, dir.path().c_str(), 1);
  auto ps = printing::makePrinterSystem();
  EXPECT_EQ(ps->installedPrinterCount(), 1);
  auto printer = printing::openPrinter("");
  ASSERT_TRUE(printer);
  EXPECT_EQ(printer->outputFormat(), QPrinter::PdfFormat);
  EXPECT_EQ(std::filesystem::path(printer->outputFileName().toStdString()).parent_path(), dir.path());
  EXPECT_FALSE(printing::openPrinter("Another Printer"));
  unsetenv(printing::kTestBackendVariable);

  // The system back end answers without a CUPS server too, and its geometry is a sane sheet.
  auto sys = printing::makePrinterSystem();
  EXPECT_GE(sys->installedPrinterCount(), 0);
  auto g = sys->defaultGeometry(printing::kPortrait);
  EXPECT_GT(g.pageWidthTwips, 0);
  EXPECT_LE(g.printableWidthTwips, g.pageWidthTwips);
}

TEST(HeadlessPageSetup, ConfirmsWithCurrentValues) {
  printing::HeadlessPageSetupDialog dlg;
  printing::PageSetupValues v{"P", printing::kLandscape, printing::kPaperA3};
  EXPECT_TRUE(dlg.run(v, 0));
  EXPECT_EQ(v.orientation, printing::kLandscape);
  EXPECT_EQ(v.paperSize, printing::kPaperA3);
}

}  // namespace
