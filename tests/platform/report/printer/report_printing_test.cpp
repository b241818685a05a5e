#include "platform/report/printer/report_printing.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPageSize>
#include <QPrintDialog>
#include <QRadioButton>
#include <QSizeF>
#include <QSpinBox>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <variant>

#include "platform/printing/paper_sizes.h"
#include "platform/printing/printer_output.h"
#include "platform/printing/printer_system.h"
#include "tests/platform/report/sample_report.h"
#include "tests/support/child_processes.h"
#include "tests/support/command_output.h"
#include "tests/support/cups_scheduler.h"
#include "tests/support/private_env.h"

namespace {

// Words of a text, blanks and line breaks removed, for comparing what was printed with what was laid out.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\f' && c != '\r') out += c;
  }
  return out;
}

// A page of `doc` on the given sheet, as laid out, holding one line of text.
void addPage(platform::report::Document& doc, int paper, int orientation, platform::report::Twips w,
             platform::report::Twips h, const std::string& text) {
  platform::report::Page page;
  page.paperSize = paper;
  page.orientation = orientation;
  page.width = w;
  page.height = h;
  platform::report::TextItem t;
  t.box = {1440, 1440, 6000, 300};
  t.text = text;
  t.lineHeight = 300;
  page.items.emplace_back(t);
  doc.pages.push_back(page);
}

// A paper code the printer side reports (a default printer's paper goes into the page setup and from there
// into every report's printer) must be one the report engine lays out, on the same sheet.
TEST(PaperSizes, EveryPrinterPaperCodeIsKnownToTheReportEngineWithTheSameSheet) {
  for (const platform::printing::PaperSize& paper : platform::printing::paperSizes()) {
    platform::report::Twips w = 0, h = 0;
    ASSERT_TRUE(platform::report::PrinterSettings::paperDimensions(paper.code, &w, &h)) << paper.name;
    EXPECT_NEAR(w, paper.widthMm * platform::printing::kTwipsPerMm, 0.51) << paper.name;
    EXPECT_NEAR(h, paper.heightMm * platform::printing::kTwipsPerMm, 0.51) << paper.name;
    platform::report::PrinterSettings settings;
    settings.setPaperSize(paper.code);
    EXPECT_EQ(settings.paperSize(), paper.code);
  }
}

// The code the printer side reads off a printer's paper is the sheet's Windows code wherever Qt knows one.
TEST(PaperSizes, EveryWindowsCodeAPrinterCanReportIsKnownToTheReportEngine) {
  for (int id = 0; id <= QPageSize::LastPageSize; ++id) {
    QPageSize size(static_cast<QPageSize::PageSizeId>(id));
    int code = size.windowsId();
    if (code <= 0 || code == platform::printing::kPaperUser) continue;
    platform::report::Twips w = 0, h = 0;
    ASSERT_TRUE(platform::report::PrinterSettings::paperDimensions(code, &w, &h))
        << size.name().toStdString();
    // The common codes keep their own sheets (checked above); the others take Qt's, which it gives in
    // millimetres to a tenth.
    if (platform::printing::paperForCode(code)) continue;
    QSizeF mm = QPageSize(QPageSize::id(code)).size(QPageSize::Millimeter);
    EXPECT_NEAR(w, mm.width() * platform::printing::kTwipsPerMm, platform::printing::kTwipsPerMm / 2) << code;
    EXPECT_NEAR(h, mm.height() * platform::printing::kTwipsPerMm, platform::printing::kTwipsPerMm / 2)
        << code;
  }
}

// The test back end in a private folder for each test.
class ReportPrinting : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(platform::printing::kTestBackendVariable, dir_.path().c_str(), 1);
    ::unsetenv(platform::printing::kTestPrinterCountVariable);
  }
  void TearDown() override {
    ::unsetenv(platform::printing::kTestBackendVariable);
    ::unsetenv(platform::printing::kTestPrinterCountVariable);
    ::unsetenv(platform::printing::kTestPaperVariable);
  }

  std::vector<std::filesystem::path> printed() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path());
    return out;
  }

  testsupport::TempDir dir_;
};

TEST_F(ReportPrinting, PrintedPdfHoldsEveryPageAndText) {
  sample::SampleReport r(sample::rows(3, 8));
  platform::report::RunResult res = r.run();
  ASSERT_TRUE(res.ok) << res.errorText;
  ASSERT_GT(res.pageCount, 1);
  auto ps = platform::printing::makePrinterSystem();
  std::string error;
  ASSERT_TRUE(platform::report::printReport(r.document(), ps->defaultPrinterName(), &error)) << error;
  auto files = printed();
  ASSERT_EQ(files.size(), 1u);
  std::string pdf = files[0].string();
  std::string info = testsupport::commandOutput("pdfinfo '" + pdf + "'");
  EXPECT_NE(info.find("Pages:           " + std::to_string(res.pageCount)), std::string::npos) << info;
  // The sample's sheet is 12240 x 7200 twips: 612 x 360 points.
  EXPECT_NE(info.find("Page size:       612 x 360 pts"), std::string::npos) << info;
  for (int p = 0; p < res.pageCount; ++p) {
    std::string page = squeeze(testsupport::commandOutput("pdftotext -f " + std::to_string(p + 1) + " -l " +
                                                          std::to_string(p + 1) + " '" + pdf + "' -"));
    for (const platform::report::TextItem* t : r.document().texts(p)) {
      EXPECT_NE(page.find(squeeze(t->text)), std::string::npos) << "page " << p + 1 << ": " << t->text;
    }
  }
}

TEST_F(ReportPrinting, EachPageKeepsItsPaperAndOrientation) {
  platform::report::Document doc;
  doc.name = "Sheets";
  doc.fonts.emplace_back();
  const struct {
    int paper, orientation;
    platform::report::Twips w, h;
    const char* size;
  } sheets[] = {{9, 1, 11906, 16838, "595(\\.\\d+)? x 842(\\.\\d+)? pts \\(A4\\)"},
                {9, 2, 16838, 11906, "842(\\.\\d+)? x 595(\\.\\d+)? pts \\(A4\\)"},
                {1, 1, 12240, 15840, "612 x 792 pts \\(letter\\)"}};
  for (const auto& s : sheets)
    addPage(doc, s.paper, s.orientation, s.w, s.h, "Sheet " + std::to_string(doc.pages.size() + 1));
  std::string error;
  ASSERT_TRUE(platform::report::printReport(doc, "", &error)) << error;
  auto files = printed();
  ASSERT_EQ(files.size(), 1u);
  std::string info = testsupport::commandOutput("pdfinfo -f 1 -l 3 '" + files[0].string() + "'");
  for (int i = 0; i < 3; ++i) {
    std::regex line("Page +" + std::to_string(i + 1) + " size: +" + sheets[i].size);
    EXPECT_TRUE(std::regex_search(info, line)) << info;
  }
  std::string text = testsupport::commandOutput("pdftotext '" + files[0].string() + "' -");
  EXPECT_NE(text.find("Sheet 1"), std::string::npos);
  EXPECT_NE(text.find("Sheet 3"), std::string::npos);
}

// The default printer's paper code goes into every report's printer. A sheet without a code of its own
// (user-defined, 256) is laid out and printed on the sheet the printer holds instead of failing the report.
TEST_F(ReportPrinting, DefaultPaperWithoutACodeOfItsOwnIsThePrintersSheet) {
  const struct {
    const char* paper;  // PRINTING_TEST_PAPER
    int code;
    platform::report::Twips w, h;  // portrait
    const char* size;              // as pdfinfo gives it
  } cases[] = {
      {"100x150", platform::printing::kPaperUser, 5669, 8504, "283(\\.\\d+)? x 425(\\.\\d+)? pts"},
      {"148x210", platform::printing::kPaperA5, 8391, 11906, "(419|420)(\\.\\d+)? x 595(\\.\\d+)? pts"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paper);
    ::setenv(platform::printing::kTestPaperVariable, c.paper, 1);
    auto ps = platform::printing::makePrinterSystem();
    ASSERT_EQ(ps->defaultPaperSize(), c.code);
    sample::SampleReport r(sample::rows(1, 3));
    r.printer().setPrinters(ps.get());
    r.printer().setPaperSize(ps->defaultPaperSize());
    EXPECT_EQ(r.printer().paperSize(), c.code);
    EXPECT_EQ(r.printer().paperWidth(), c.w);
    EXPECT_EQ(r.printer().paperHeight(), c.h);
    platform::report::RunResult res = r.run();
    ASSERT_TRUE(res.ok) << res.errorText;
    EXPECT_EQ(r.document().pages.front().width, c.w);
    EXPECT_EQ(r.document().pages.front().height, c.h);
    std::string error;
    ASSERT_TRUE(platform::report::printReport(r.document(), ps->defaultPrinterName(), &error)) << error;
    auto files = printed();
    ASSERT_EQ(files.size(), 1u);
    std::string info = testsupport::commandOutput("pdfinfo '" + files[0].string() + "'");
    EXPECT_TRUE(std::regex_search(info, std::regex(std::string("Page size: +") + c.size))) << info;
    std::filesystem::remove(files[0]);

    platform::report::PrinterSettings turned;
    turned.setPrinters(ps.get());
    turned.setOrientation(platform::printing::kLandscape);
    turned.setPaperSize(c.code);
    EXPECT_EQ(turned.paperWidth(), c.h);
    EXPECT_EQ(turned.paperHeight(), c.w);
  }
  // Without a printer there is no sheet to take: the code is refused and the paper stays.
  ::setenv(platform::printing::kTestPrinterCountVariable, "0", 1);
  auto noPrinter = platform::printing::makePrinterSystem();
  platform::report::PrinterSettings none;
  none.setPrinters(noPrinter.get());
  EXPECT_THROW(none.setPaperSize(platform::printing::kPaperUser), platform::report::ReportError);
  EXPECT_EQ(none.paperSize(), platform::printing::kPaperA4);
}

TEST_F(ReportPrinting, FailuresAreReportedAndPrintNothing) {
  platform::report::Document empty;
  sample::SampleReport r(sample::rows(1, 2));
  ASSERT_TRUE(r.run().ok);
  struct Case {
    const platform::report::Document* doc;
    std::string printer;
    const char* printers;  // PRINTING_TEST_PRINTERS
  } cases[] = {{&empty, "", nullptr}, {&r.document(), "No Such Printer", nullptr}, {&r.document(), "", "0"}};
  for (const Case& c : cases) {
    if (c.printers) ::setenv(platform::printing::kTestPrinterCountVariable, c.printers, 1);
    std::string error;
    EXPECT_FALSE(platform::report::printReport(*c.doc, c.printer, &error)) << c.printer;
    EXPECT_FALSE(error.empty());
    ::unsetenv(platform::printing::kTestPrinterCountVariable);
  }
  EXPECT_TRUE(printed().empty());
}

// A job that cannot be spooled whole is never reported as printed: the spool folder (the test back end's)
// on a disk that fills part way or that is read-only ends the job with the system's reason, and nothing
// appears in the folder, not even part of a job.
TEST_F(ReportPrinting, AJobThatCannotBeSpooledWholeFailsWithItsReasonAndLeavesNothing) {
  sample::SampleReport r(sample::rows(3, 8));
  ASSERT_TRUE(r.run().ok);
  std::string error;
  ASSERT_TRUE(platform::report::printReport(r.document(), "", &error)) << error;
  ASSERT_EQ(printed().size(), 1u);
  const std::uintmax_t size = std::filesystem::file_size(printed()[0]);
  ASSERT_GT(size, 8192u) << "the job must need more than the room the rows leave";
  std::filesystem::remove(printed()[0]);
  const struct {
    const char* what;
    long room;  // bytes left free; -1: the file system is read-only
    const char* reason;
  } rows[] = {{"a spool disk with 4 KB free", 4096, "No space left on device"},
              {"a spool disk that fills in the job's last 4 KB", static_cast<long>((size - 1) / 4096 * 4096),
               "No space left on device"},
              {"a read-only spool disk", -1, "Read-only file system"}};
  testsupport::SkippedRows skipped;
  const std::string spool = (dir_.path() / "spool").string();
  std::filesystem::create_directory(spool);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string answer = testsupport::textOfChild([&]() -> std::string {
      if (std::string why = testsupport::enterPrivateMountNamespace(); !why.empty())
        return testsupport::SkippedRows::skipAnswer(why);
      if (::mount("tmpfs", spool.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
        return testsupport::SkippedRows::skipAnswer(std::string("no tmpfs: ") + std::strerror(errno));
      if (row.room >= 0) {
        testsupport::writeFile(spool + "/room", std::string(static_cast<std::size_t>(row.room), 'r'));
        const int fd = ::open((spool + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        ::unlink((spool + "/room").c_str());
      } else if (::mount(nullptr, spool.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return std::string("cannot make the disk read-only: ") + std::strerror(errno);
      }
      ::setenv(platform::printing::kTestBackendVariable, spool.c_str(), 1);
      std::string wrong, why;
      if (platform::report::printReport(r.document(), "", &why)) wrong += "reported as printed; ";
      if (why.find(row.reason) == std::string::npos)
        wrong += "the reason is not the cause: \"" + why + "\"; ";
      for (const auto& e : std::filesystem::directory_iterator(spool)) {
        if (e.path().filename() != "fill") wrong += "left " + e.path().filename().string() + "; ";
      }
      return wrong;
    });
    if (skipped.skippedBy(row.what, answer)) continue;
    EXPECT_EQ(answer, "");
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped.list();
}

// A job for a real printer (a private scheduler reached through CUPS_SERVER) goes to the queue the printer
// names as one PDF with the job's sheet, orientation, copies and title, and the temporary it was written to
// is gone afterwards, whether the queue took the job or refused it.
class ReportPrintingOnARealPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler.start();
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    ::setenv("CUPS_SERVER", scheduler.server().c_str(), 1);
    cupsSetServer(nullptr);  // read CUPS_SERVER anew
  }
  void TearDown() override {
    ::unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
    ::setenv("TMPDIR", (testsupport::setUpPrivateEnvironment() / "tmp").c_str(), 1);
  }

  testsupport::CupsScheduler scheduler{{{"accepting", true, ""}, {"refusing", false, "Cover open"}}};
  testsupport::TempDir temporary;
};

TEST_F(ReportPrintingOnARealPrinter, TheQueueGetsTheJobWithItsSettingsAndNoTemporaryStays) {
  const struct {
    const char* queue;
    int paper, orientation;
    platform::report::Twips w, h;  // the page as laid out
    int copies;
    const char* media;
    int orientationRequested;
    const char* reason;  // empty: taken
  } rows[] = {
      {"accepting", platform::printing::kPaperA4, 1, 11906, 16838, 1, "iso_a4_210x297mm", 3, ""},
      {"accepting", platform::printing::kPaperA4, 2, 16838, 11906, 2, "iso_a4_210x297mm", 4, ""},
      {"accepting", platform::printing::kPaperLetter, 1, 12240, 15840, 3, "na_letter_8.5x11in", 3, ""},
      {"accepting", platform::printing::kPaperUser, 1, 6973, 10602, 1, "custom_123x187mm_123x187mm", 3, ""},
      {"refusing", platform::printing::kPaperA4, 1, 11906, 16838, 1, "", 0, "not accepting jobs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.queue) + " " + row.media);
    platform::report::Document doc;
    doc.name = std::string("Job on ") + row.media;
    doc.fonts.emplace_back();
    addPage(doc, row.paper, row.orientation, row.w, row.h, doc.name);
    const std::size_t before = scheduler.jobs().size();
    std::unique_ptr<QPrinter> printer = platform::printing::openPrinter(row.queue);
    ASSERT_TRUE(printer);
    printer->setCopyCount(row.copies);
    std::string error;
    const bool printed = platform::report::printReport(doc, *printer, &error);
    const auto jobs = scheduler.jobs();
    if (*row.reason) {
      EXPECT_FALSE(printed);
      EXPECT_NE(error.find(row.reason), std::string::npos) << error;
      EXPECT_EQ(jobs.size(), before);
    } else {
      ASSERT_TRUE(printed) << error;
      ASSERT_EQ(jobs.size(), before + 1) << scheduler.log();
      const auto& job = jobs.back();
      EXPECT_EQ(job.queue, row.queue);
      EXPECT_EQ(job.title, doc.name);
      EXPECT_EQ(job.media, row.media);
      EXPECT_EQ(job.orientation, row.orientationRequested);
      EXPECT_EQ(job.copies, row.copies);
      testsupport::writeFile(temporary / "received.pdf", job.document);
      const std::string pdf = (temporary / "received.pdf").string();
      EXPECT_NE(testsupport::commandOutput("pdftotext '" + pdf + "' -").find(doc.name), std::string::npos);
      std::filesystem::remove(pdf);
    }
    for (const auto& e : std::filesystem::directory_iterator(temporary.path()))
      ADD_FAILURE() << "left " << e.path();
  }
}

// What the user chooses in the print dialog beyond sheet and copies goes with the job, as Qt's own print
// engine sent it: a range of pages, odd or even pages, uncollated copies (the raw queues here offer no
// two-sided printing).
TEST_F(ReportPrintingOnARealPrinter, WhatThePrintDialogChoseGoesWithTheJob) {
  platform::report::Document doc;
  doc.name = "Chosen";
  doc.fonts.emplace_back();
  for (int i = 0; i < 4; ++i)
    addPage(doc, platform::printing::kPaperA4, 1, 11906, 16838, "Page " + std::to_string(i + 1));
  const struct {
    const char* what;
    std::function<void(QPrintDialog&)> choose;
    const char* attribute;
    const char* value;
  } rows[] = {
      {"pages 2 to 3",
       [](QPrintDialog& d) {
         d.findChild<QRadioButton*>("printRange")->setChecked(true);
         d.findChild<QSpinBox*>("from")->setValue(2);
         d.findChild<QSpinBox*>("to")->setValue(3);
       },
       "page-ranges", "2-3"},
      {"odd pages", [](QPrintDialog& d) { d.findChild<QComboBox*>("pageSetCombo")->setCurrentIndex(1); },
       "page-set", "odd"},
      {"two copies uncollated",
       [](QPrintDialog& d) {
         d.findChild<QSpinBox*>("copies")->setValue(2);
         d.findChild<QCheckBox*>("collate")->setChecked(false);
       },
       "multiple-document-handling", "separate-documents-uncollated-copies"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<QPrinter> printer = platform::printing::openPrinter("accepting");
    ASSERT_TRUE(printer);
    QPrintDialog dialog(printer.get());
    row.choose(dialog);
    dialog.accept();
    const std::size_t before = scheduler.jobs().size();
    std::string error;
    ASSERT_TRUE(platform::report::printReport(doc, *printer, &error)) << error;
    const auto jobs = scheduler.jobs();
    ASSERT_EQ(jobs.size(), before + 1) << scheduler.log();
    const auto& attributes = jobs.back().attributes;
    const auto found = attributes.find(row.attribute);
    ASSERT_NE(found, attributes.end()) << ::testing::PrintToString(attributes);
    EXPECT_EQ(found->second, row.value);
  }
}

}  // namespace
