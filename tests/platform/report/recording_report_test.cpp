/*
 * Tests a report that records its calls, and the printer settings it carries. The report is driven
 * through its ReportObject base. The tests check its call log, the printer settings it copied at
 * each run, and the run result it was set up to return. The PrinterSettings tests set the test
 * back end's environment variables before building settings, so that codes which need a printer
 * resolve against a known printer count and sheet. Each of those tests clears the variables again
 * at its end.
 */
#include "platform/report/testing/recording_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/printing/printer_system.h"
#include "platform/report/report.h"
#include "tests/support/private_env.h"

namespace {

TEST(RecordingReport, RecordsRunsAndExportsInOrder) {
  testsupport::TempDir dir;
  platform::report::testing::RecordingReport r("Order", {"one", "two"});
  // The report is used through its ReportObject base, as callers of the engine use it.
  platform::report::ReportObject& obj = r;
  std::string error;
  // Exporting before any run fails because there are no pages yet, but the attempt still goes into
  // the call log, as the expected list below shows.
  EXPECT_FALSE(obj.exportTo(platform::report::ExportFormat::Pdf, dir / "early.pdf", &error));
  EXPECT_EQ(error, "the report has no pages");
  // Orientation 2 is set before the run, so the first page comes out 16838 twips wide (A4's long
  // side), and the settings copied at the run keep it.
  obj.printer().setOrientation(2);
  platform::report::RunResult res = obj.run();
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(res.pageCount, 2);
  EXPECT_EQ(obj.document().pages.size(), 2u);
  EXPECT_EQ(obj.document().pages[0].width, 16838);  // A4 landscape
  ASSERT_TRUE(obj.exportTo(platform::report::ExportFormat::Text, dir / "out.txt", &error));
  // The text export is a fixed heading line followed by one line for each string given to the
  // constructor.
  EXPECT_EQ(testsupport::readFile(dir / "out.txt"), "RecordingReport text\none\ntwo\n");
  std::vector<std::string> expected = {"export pdf " + (dir / "early.pdf").string(), "run",
                                       "export text " + (dir / "out.txt").string()};
  EXPECT_EQ(r.calls(), expected);
  EXPECT_EQ(r.printersAtRun().at(0).orientation(), 2);
}

TEST(RecordingReport, ReportsConfiguredFailure) {
  platform::report::testing::RecordingReport r;
  platform::report::RunResult failed;
  // Only number and text are set; ok keeps its default, which the run reports as false.
  failed.errorNumber = platform::report::errors::kPageTooSmall;
  failed.errorText = "too tall";
  r.setRunResult(failed);
  platform::report::RunResult res = r.run();
  EXPECT_FALSE(res.ok);
  // kPageTooSmall is number 2019.
  EXPECT_EQ(res.errorNumber, 2019);
  EXPECT_TRUE(r.document().pages.empty());
}

TEST(PrinterSettings, PaperFollowsCodeAndOrientation) {
  platform::report::PrinterSettings p;
  // Code 1 is the letter sheet, 12240 twips wide in portrait.
  p.setPaperSize(1);
  EXPECT_EQ(p.paperWidth(), 12240);
  p.setOrientation(0);  // anything but 1 is landscape
  EXPECT_EQ(p.orientation(), 2);
  // In landscape the width takes the sheet's long side, 15840 twips.
  EXPECT_EQ(p.paperWidth(), 15840);
  // An unknown code throws and leaves the earlier paper in place.
  EXPECT_THROW(p.setPaperSize(4242), platform::report::ReportError);
  EXPECT_EQ(p.paperSize(), 1);
}

TEST(PrinterSettings, LessCommonPrinterPapersAndRefusedCodes) {
  // No printer: a user-defined size has no sheet to take.
  testsupport::TempDir dir;
  ::setenv(platform::printing::kTestBackendVariable, dir.path().c_str(), 1);
  ::setenv(platform::printing::kTestPrinterCountVariable, "0", 1);
  struct Case {
    int code;
    bool known;
    platform::report::Twips width, height;  // portrait
  } cases[] = {
      {43, true, 5669, 8391},    // Japanese postcard, 100 x 148 mm
      {33, true, 14173, 20013},  // envelope B4, 250 x 353 mm
      {12, true, 14570, 20636},  // B4 (JIS), 257 x 364 mm
      {256, false, 0, 0},        // a user-defined size without a printer
      {0, false, 0, 0},         {-9, false, 0, 0},
  };
  for (const Case& c : cases) {
    platform::report::PrinterSettings p;
    if (!c.known) {
      EXPECT_THROW(p.setPaperSize(c.code), platform::report::ReportError) << c.code;
      // A refused code keeps the default paper, code 9 (A4).
      EXPECT_EQ(p.paperSize(), 9) << c.code;
      continue;
    }
    p.setPaperSize(c.code);
    EXPECT_EQ(p.paperSize(), c.code);
    EXPECT_EQ(p.paperWidth(), c.width) << c.code;
    EXPECT_EQ(p.paperHeight(), c.height) << c.code;
  }
  ::unsetenv(platform::printing::kTestPrinterCountVariable);
  ::unsetenv(platform::printing::kTestBackendVariable);
}

// A user-defined size is the sheet held by the default printer of the printers handed in, never of printers
// the settings find for themselves: here the environment names a printer holding A4.
TEST(PrinterSettings, UserDefinedPaperIsTheSheetOfThePrintersHandedIn) {
  testsupport::TempDir dir;
  ::setenv(platform::printing::kTestPaperVariable, "100x150", 1);
  // The systems are made while the variable names a 100 x 150 mm sheet. Afterwards it is cleared,
  // so printers found from the environment alone hold A4.
  const auto holding = platform::printing::makeTestPrinterSystem(dir.path().string());
  // The second argument gives this system no printers, so it has no default printer.
  const auto noPrinter = platform::printing::makeTestPrinterSystem(dir.path().string(), 0);
  ::unsetenv(platform::printing::kTestPaperVariable);
  ::setenv(platform::printing::kTestBackendVariable, dir.path().c_str(), 1);
  struct Case {
    const char* name;
    const platform::printing::PrinterSystem* printers;
    int orientation;
    bool known;
    platform::report::Twips width, height;
  } cases[] = {
      {"portrait", holding.get(), 1, true, 5669, 8504},
      {"landscape", holding.get(), 2, true, 8504, 5669},
      {"printers without a default printer", noPrinter.get(), 1, false, 0, 0},
      {"no printers handed in", nullptr, 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::report::PrinterSettings p;
    p.setPrinters(c.printers);
    p.setOrientation(c.orientation);
    platform::report::Twips w = 0, h = 0;
    // paperDimensions is asked with the printers handed in, and succeeds only where those printers
    // have a default printer holding a sheet.
    EXPECT_EQ(platform::report::PrinterSettings::paperDimensions(platform::report::kUserPaperSize, &w, &h,
                                                                 c.printers),
              c.known);
    if (!c.known) {
      EXPECT_THROW(p.setPaperSize(platform::report::kUserPaperSize), platform::report::ReportError);
      EXPECT_EQ(p.paperSize(), 9);
      // The refused code leaves A4, which is 16838 twips tall in portrait and 11906 in landscape.
      EXPECT_EQ(p.paperHeight(), c.orientation == 1 ? 16838 : 11906);
      continue;
    }
    p.setPaperSize(platform::report::kUserPaperSize);
    EXPECT_EQ(p.paperSize(), platform::report::kUserPaperSize);
    EXPECT_EQ(p.paperWidth(), c.width);
    EXPECT_EQ(p.paperHeight(), c.height);
    // A copy (the settings a run records) keeps the printers.
    platform::report::PrinterSettings copy = p;
    // Switching to letter and back makes the copy resolve the user size again, which needs the
    // printers it copied.
    copy.setPaperSize(1);
    copy.setPaperSize(platform::report::kUserPaperSize);
    EXPECT_EQ(copy.paperWidth(), c.width);
  }
  ::unsetenv(platform::printing::kTestBackendVariable);
}

}  // namespace
