#include "report/testing/recording_report.h"

#include <gtest/gtest.h>

#include "private_env.h"
#include "report/report.h"

namespace {

TEST(RecordingReport, RecordsRunsAndExportsInOrder) {
  testsupport::TempDir dir;
  report::testing::RecordingReport r("Order", {"one", "two"});
  report::ReportObject& obj = r;
  std::string error;
  EXPECT_FALSE(obj.exportTo(report::ExportFormat::Pdf, dir / "early.pdf", &error));
  EXPECT_EQ(error, "the report has no pages");
  obj.printer().setOrientation(2);
  report::RunResult res = obj.run();
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(res.pageCount, 2);
  EXPECT_EQ(obj.document().pages.size(), 2u);
  EXPECT_EQ(obj.document().pages[0].width, 16838);  // A4 landscape
  ASSERT_TRUE(obj.exportTo(report::ExportFormat::Text, dir / "out.txt", &error));
  EXPECT_EQ(testsupport::readFile(dir / "out.txt"), "RecordingReport text\none\ntwo\n");
  std::vector<std::string> expected = {"export pdf " + (dir / "early.pdf").string(), "run",
                                       "export text " + (dir / "out.txt").string()};
  EXPECT_EQ(r.calls(), expected);
  EXPECT_EQ(r.printersAtRun().at(0).orientation(), 2);
}

TEST(RecordingReport, ReportsConfiguredFailure) {
  report::testing::RecordingReport r;
  report::RunResult failed;
  failed.errorNumber = report::errors::kPageTooSmall;
  failed.errorText = "too tall";
  r.setRunResult(failed);
  report::RunResult res = r.run();
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.errorNumber, 2019);
  EXPECT_TRUE(r.document().pages.empty());
}

TEST(PrinterSettings, PaperFollowsCodeAndOrientation) {
  report::PrinterSettings p;
  p.setPaperSize(1);
  EXPECT_EQ(p.paperWidth(), 12240);
  p.setOrientation(0);  // anything but 1 is landscape
  EXPECT_EQ(p.orientation(), 2);
  EXPECT_EQ(p.paperWidth(), 15840);
  EXPECT_THROW(p.setPaperSize(4242), report::ReportError);
  EXPECT_EQ(p.paperSize(), 1);
}

}  // namespace
