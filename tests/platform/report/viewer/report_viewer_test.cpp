/*
 * Tests the ReportViewer: setting a report runs it and shows page 0, while setting null clears it.
 * Paging and zoom are clamped, refresh reruns the report and keeps the page where it still exists,
 * and Ctrl with the wheel or keys only signals a zoom step. Printing goes through a test backend
 * pointed at a temporary directory, where each successful print leaves one PDF that the tests read
 * with pdftotext and pdfinfo. Events records the viewer's signals, and inked measures how much of
 * a grabbed page is drawn.
 */
#include "platform/report/viewer/report_viewer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QScrollArea>
#include <QWheelEvent>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/printing/printer_system.h"
#include "platform/report/testing/recording_report.h"
#include "tests/platform/report/sample_report.h"
#include "tests/support/command_output.h"
#include "tests/support/private_env.h"

namespace {

using platform::report::ReportViewer;

// Counts the viewer's signals.
struct Events {
  // Connected before any setReport, so the signals of the first load are counted.
  explicit Events(ReportViewer& v) {
    QObject::connect(&v, &ReportViewer::loadFinished, [this] { ++loads; });
    QObject::connect(&v, &ReportViewer::zoomStep, [this](int code) { steps.push_back(code); });
    QObject::connect(&v, &ReportViewer::currentPageChanged, [this](int page) { pages.push_back(page); });
  }
  int loads = 0;
  std::vector<int> steps;
  std::vector<int> pages;
};

// Share of the image's pixels that are not white.
double inked(const QImage& img) {
  // A pixel counts as ink when its grey level is below 200; for example, 2400 dark pixels in a
  // 600x400 grab give 0.01.
  long dark = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (qGray(img.pixel(x, y)) < 200) ++dark;
    }
  }
  return static_cast<double>(dark) / (img.width() * img.height());
}

TEST(ReportViewer, RunsTheReportItIsGivenAndClearsOnNone) {
  ReportViewer viewer;
  Events events(viewer);
  EXPECT_EQ(viewer.pageCount(), 0);
  EXPECT_EQ(viewer.currentPage(), -1);
  EXPECT_EQ(viewer.zoom(), 100);

  sample::SampleReport r(sample::rows(3, 8));
  // Setting null on an empty viewer reports failure and emits no loadFinished.
  EXPECT_TRUE(viewer.setReport(nullptr).ok == false);
  EXPECT_EQ(events.loads, 0);
  platform::report::RunResult res = viewer.setReport(&r);
  ASSERT_TRUE(res.ok) << res.errorText;
  EXPECT_EQ(events.loads, 1);
  EXPECT_EQ(viewer.report(), &r);
  EXPECT_EQ(viewer.pageCount(), res.pageCount);
  EXPECT_GT(viewer.pageCount(), 1);
  EXPECT_EQ(viewer.currentPage(), 0);
  // Loading moves to page 0 and signals it once.
  EXPECT_EQ(events.pages, std::vector<int>{0});
  EXPECT_EQ(r.log.front(), "ReportStart");

  // Clearing resets pages and the current page but emits no loadFinished.
  viewer.setReport(nullptr);
  EXPECT_EQ(viewer.report(), nullptr);
  EXPECT_EQ(viewer.pageCount(), 0);
  EXPECT_EQ(viewer.currentPage(), -1);
  EXPECT_EQ(events.loads, 1);
}

TEST(ReportViewer, PagingIsClampedAndSignalled) {
  ReportViewer viewer;
  Events events(viewer);
  viewer.setCurrentPage(2);  // no pages: nothing happens
  EXPECT_EQ(viewer.currentPage(), -1);
  EXPECT_TRUE(events.pages.empty());

  platform::report::testing::RecordingReport r("Three", {"one", "two", "three"});
  viewer.setReport(&r);
  // Out-of-range pages clamp to the last page (99 to 2) or the first (-5 to 0).
  const struct { int set, expected; } cases[] = {{1, 1}, {2, 2}, {99, 2}, {-5, 0}, {0, 0}};
  for (const auto& c : cases) {
    viewer.setCurrentPage(c.set);
    EXPECT_EQ(viewer.currentPage(), c.expected) << c.set;
  }
  // The load signals 0, then 1 and 2; 99 clamps to 2 and -5 to 0, and the final 0 equals the
  // current page, so neither adds an entry.
  EXPECT_EQ(events.pages, (std::vector<int>{0, 1, 2, 0}));  // unchanged pages are not signalled
}

TEST(ReportViewer, RefreshRerunsAndStaysOnThePage) {
  ReportViewer viewer;
  Events events(viewer);
  platform::report::testing::RecordingReport r("Pages", {"a", "b", "c"});
  viewer.setReport(&r);
  viewer.setCurrentPage(2);
  viewer.refresh();
  // One run on load plus one for refresh.
  EXPECT_EQ(r.runCount(), 2);
  EXPECT_EQ(viewer.currentPage(), 2);
  // The rerun now yields two pages, so page 2 no longer exists.
  r.setPageTexts({"a", "b"});
  viewer.refresh();
  EXPECT_EQ(viewer.currentPage(), 1) << "the page that went is replaced by the last one";
  // One load from setReport and one from each refresh.
  EXPECT_EQ(events.loads, 3);
}

TEST(ReportViewer, FailedRunShowsNoPagesAndStillFinishesLoading) {
  ReportViewer viewer;
  Events events(viewer);
  platform::report::testing::RecordingReport good("Good", {"x", "y"});
  viewer.setReport(&good);
  platform::report::testing::RecordingReport bad("Bad");
  platform::report::RunResult failure;
  failure.errorNumber = platform::report::errors::kPageTooSmall;
  failure.errorText = "does not fit";
  bad.setRunResult(failure);
  // loads becomes 2: one for the good report and one for the failed run, with none for the clear.
  viewer.setReport(nullptr);
  platform::report::RunResult res = viewer.setReport(&bad);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(viewer.lastRun().errorNumber, platform::report::errors::kPageTooSmall);
  EXPECT_EQ(viewer.pageCount(), 0);
  EXPECT_EQ(viewer.currentPage(), -1);
  EXPECT_EQ(events.loads, 2);
  std::string error;
  // With no pages, print fails and fills in the error text.
  EXPECT_FALSE(viewer.print(false, &error));
  EXPECT_FALSE(error.empty());
}

TEST(ReportViewer, ZoomIsClampedAndScalesThePage) {
  ReportViewer viewer;
  platform::report::testing::RecordingReport r("A4", {"page"});
  viewer.setReport(&r);
  const platform::report::Page& page = viewer.document().pages.at(0);
  double dpi = viewer.pageWidget()->logicalDpiX();
  const struct {
    int set, expected;
  } cases[] = {{100, 100}, {35, 35}, {10, 35}, {75, 75}, {200, 200}, {500, 200}, {150, 150}};
  for (const auto& c : cases) {
    viewer.setZoom(c.set);
    EXPECT_EQ(viewer.zoom(), c.expected) << c.set;
    // Twips to pixels: 1440 twips per inch. At 96 dpi and zoom 150 the scale is 0.1, so a
    // 12240-twip page is about 1224 pixels.
    double scale = dpi / 1440.0 * c.expected / 100.0;
    EXPECT_NEAR(viewer.pageWidget()->width(), page.width * scale, 1.0) << c.set;
    EXPECT_NEAR(viewer.pageWidget()->height(), page.height * scale, 1.0) << c.set;
  }
}

TEST(ReportViewer, CtrlWheelAndCtrlKeysAskForAZoomStep) {
  ReportViewer viewer;
  Events events(viewer);
  viewer.resize(600, 400);
  viewer.show();
  QWidget* viewport = viewer.scrollArea()->viewport();
  auto wheel = [&](int dy, Qt::KeyboardModifiers mods) {
    QWheelEvent e(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, dy),
                  Qt::NoButton, mods, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &e);
  };
  // A full notch of 120 up asks for a larger step and 120 down for a smaller one.
  wheel(120, Qt::ControlModifier);
  wheel(-120, Qt::ControlModifier);
  // Without Ctrl the wheel scrolls and no step is asked for.
  wheel(-120, Qt::NoModifier);  // plain scrolling
  auto key = [&](int k, Qt::KeyboardModifiers mods) {
    QKeyEvent e(QEvent::KeyPress, k, mods);
    QApplication::sendEvent(&viewer, &e);
  };
  key(Qt::Key_Minus, Qt::ControlModifier);
  key(Qt::Key_Plus, Qt::ControlModifier);
  // Minus without Ctrl asks for nothing.
  key(Qt::Key_Minus, Qt::NoModifier);
  EXPECT_EQ(events.steps, (std::vector<int>{ReportViewer::kZoomLarger, ReportViewer::kZoomSmaller,
                                            ReportViewer::kZoomSmaller, ReportViewer::kZoomLarger}));
  EXPECT_EQ(viewer.zoom(), 100) << "the owner decides the new zoom";
}

// A fine-resolution wheel or a touchpad sends a notch in parts: one notch is one step, whatever its parts.
TEST(ReportViewer, CtrlWheelStepsOncePerNotch) {
  ReportViewer viewer;
  Events events(viewer);
  viewer.resize(600, 400);
  viewer.show();
  QWidget* viewport = viewer.scrollArea()->viewport();
  auto turn = [&](std::initializer_list<int> parts) {
    events.steps.clear();
    for (int dy : parts) {
      QWheelEvent e(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, dy),
                    Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(viewport, &e);
    }
    return events.steps;
  };
  using Steps = std::vector<int>;
  const int larger = ReportViewer::kZoomLarger, smaller = ReportViewer::kZoomSmaller;
  // Eight parts of 15 add up to one notch of 120 and make one step.
  EXPECT_EQ(turn({15, 15, 15, 15, 15, 15, 15, 15}), Steps{larger});
  // Three parts reach -120 for one step; the fourth part alone does not make a second one.
  EXPECT_EQ(turn({-40, -40, -40, -40}), Steps{smaller});  // the last part starts the next notch
  EXPECT_EQ(turn({-80}), Steps{smaller});
  // The 60 makes no step; the turn back to -60, -60 makes one smaller step.
  EXPECT_EQ(turn({60, -60, -60}), Steps{smaller});  // a turn back starts afresh
  // A single event of two notches makes two steps.
  EXPECT_EQ(turn({240}), (Steps{larger, larger}));
}

TEST(ReportViewer, PaintsTheCurrentPage) {
  ReportViewer viewer;
  sample::SampleReport r(sample::rows(3, 8));
  viewer.setReport(&r);
  viewer.setZoom(100);
  QImage first = viewer.pageWidget()->grab().toImage();
  EXPECT_GT(inked(first), 0.005);
  viewer.setCurrentPage(1);
  QImage second = viewer.pageWidget()->grab().toImage();
  EXPECT_GT(inked(second), 0.002);
  EXPECT_NE(first, second);
  viewer.setReport(nullptr);
  // With no report the widget is nearly blank.
  EXPECT_LT(inked(viewer.pageWidget()->grab().toImage()), 0.01);
}

class ViewerPrinting : public ::testing::Test {
 protected:
  // The test backend variable points printing at this directory, so each print job shows up as a
  // file there.
  void SetUp() override { ::setenv(platform::printing::kTestBackendVariable, dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv(platform::printing::kTestBackendVariable); }
  std::vector<std::filesystem::path> printed() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path());
    return out;
  }
  testsupport::TempDir dir_;
};

TEST_F(ViewerPrinting, PrintsTheShownPagesWithoutADialog) {
  ReportViewer viewer;
  platform::report::testing::RecordingReport r("Printed", {"first page text", "second page text"});
  viewer.setReport(&r);
  std::string error;
  ASSERT_TRUE(viewer.print(false, &error)) << error;
  // Asking for the dialog without a display prints directly, and says so.
  ::testing::internal::CaptureStderr();
  // The dialog is asked for, but with no display the print goes ahead anyway and stderr mentions
  // the print dialog.
  ASSERT_TRUE(viewer.print(true, &error)) << error;
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("print dialog"), std::string::npos);
  auto files = printed();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    // Each file must hold both pages' texts and report exactly two pages.
    std::string text = testsupport::commandOutput("pdftotext '" + f.string() + "' -");
    EXPECT_NE(text.find("first page text"), std::string::npos) << text;
    EXPECT_NE(text.find("second page text"), std::string::npos) << text;
    EXPECT_NE(testsupport::commandOutput("pdfinfo '" + f.string() + "'").find("Pages:           2"),
              std::string::npos);
  }
  // Printing reuses the pages already shown instead of rerunning the report.
  EXPECT_EQ(r.runCount(), 1) << "printing prints what is shown";
}

TEST_F(ViewerPrinting, PrinterComesFromTheReportThenTheViewer) {
  ReportViewer viewer;
  platform::report::testing::RecordingReport r("Printed", {"text"});
  viewer.setReport(&r);
  auto ps = platform::printing::makePrinterSystem();
  // A device set on the report is used even when the viewer's is missing, and a missing report
  // device fails. An empty report device falls back to the viewer's, and both empty prints.
  const struct {
    std::string reportDevice, viewerDevice;
    bool ok;
  } cases[] = {{"", "", true},
               {ps->defaultPrinterName(), "Missing", true},
               {"Missing", ps->defaultPrinterName(), false},
               {"", ps->defaultPrinterName(), true},
               {"", "Missing", false}};
  std::size_t expectedFiles = 0;
  for (const auto& c : cases) {
    r.printer().setDeviceName(c.reportDevice);
    viewer.printer().setDeviceName(c.viewerDevice);
    std::string error;
    EXPECT_EQ(viewer.print(false, &error), c.ok)
        << c.reportDevice << " / " << c.viewerDevice << ": " << error;
    if (c.ok) ++expectedFiles;
    // A failed print leaves no new file.
    EXPECT_EQ(printed().size(), expectedFiles);
  }
}

TEST(ReportViewer, InstallsTheRtfAndSpreadsheetExports) {
  ReportViewer viewer;
  sample::SampleReport r(sample::rows(1, 3));
  viewer.setReport(&r);
  testsupport::TempDir dir;
  for (auto [format, name] : {std::pair{platform::report::ExportFormat::Rtf, "out.rtf"},
                              std::pair{platform::report::ExportFormat::Spreadsheet, "out.xlsx"}}) {
    std::string error;
    // The exports are called on the report itself after the viewer has loaded it.
    EXPECT_TRUE(r.exportTo(format, dir / name, &error)) << error;
    EXPECT_TRUE(std::filesystem::exists(dir / name));
  }
  // rfind with position 0 checks for a prefix: the RTF header and the "PK" signature at the start
  // of the xlsx zip.
  EXPECT_EQ(testsupport::readFile(dir / "out.rtf").rfind("{\\rtf1", 0), 0u);
  EXPECT_EQ(testsupport::readFile(dir / "out.xlsx").rfind("PK", 0), 0u);
}

}  // namespace
