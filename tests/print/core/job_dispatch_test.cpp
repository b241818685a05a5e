/*
 * Tests the print-job entry point end to end. Each case writes an enciphered print file, whose
 * METADATA names the enciphered picture beside it, and runs Main on it. It then compares the call
 * log from the test doubles, the exit code and reason, the keepRunning flag and which files
 * remain. The Doubles object is rebuilt for every case, and UnloadAll runs between cases so that
 * the file processor, page setup and picture never carry over. Startup cases cover arguments,
 * deciphering, the line limit, quoted paths and code pages; other cases cover page setup, PDF
 * export, missing printers or display, and UnloadAll re-entry.
 */
#include "print/core/job_dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/decipher/decipher.h"
#include "print/core/page_setup.h"
#include "print/core/testing/job_doubles.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file_context.h"
#include "tests/print/printfile/printfile_fixture.h"
#include "tests/support/private_env.h"

namespace talvik {
namespace {

using testing::Doubles;
using testing::Log;

// Both files are enciphered with this key and the same key is put in the job settings, so Main can
// read them; a different key makes the file unreadable.
constexpr std::int32_t kKey = 7331;

// A print job on disk: an enciphered print file and, optionally, a picture file beside it.
struct Job {
  // Declared first because printFile and picture are built from it, and members are initialised in
  // declaration order.
  testsupport::TempDir dir;
  std::string printFile = dir / "job.txt";
  std::string picture = dir / "picture.enc";

  explicit Job(const std::string& metadata, const std::string& more = "") {
    // IMAGEFILE holds the picture's full path so the run can find and later delete it; any extra
    // sections passed in go after LEXICON.
    std::string text = "<METADATA>\r\nIMAGEFILE=" + picture + "\r\n" + metadata + "</METADATA>\r\n" +
                       "<LEXICON>\r\n504=Print Preview\r\n</LEXICON>\r\n" + more;
    testsupport::writeFile(printFile, platform::decipher::encipherBuffer(text, kKey));
    testsupport::writeFile(picture, platform::decipher::encipherBuffer(testing::pngPicture(2, 2), kKey));
    // The constructor overwrites the global key, so a test that wants a wrong key must change it
    // after building the Job.
    jobContext().settings.keyNumber = kKey;
  }
  MainResult run() { return Main({"-dp", printFile}); }
  bool printFileLeft() const { return std::filesystem::exists(printFile); }
  bool pictureLeft() const { return std::filesystem::exists(picture); }
};

// The calls after the stale-window handshake.
Log afterStart(const Log& log) {
  Log out;
  for (const auto& l : log) {
    // rfind with position 0 only matches at the start, so this drops every closeStale line; the
    // table test checks that line on its own as the first log entry.
    if (l.rfind("closeStale", 0) != 0) out.push_back(l);
  }
  return out;
}

// Print-type names are matched whatever their case (vidbox, setupimage, Email). A missing
// PRINTPREVIEW prints at once, while PRINTPREVIEW=3, an unknown type or no PRINTTYPE at all ends
// with exit code 1.
TEST(Dispatch, TableOfPrintTypesAndPreviewModes) {
  struct Case {
    std::string metadata;
    Log want;
    int exitCode = 0;
    // Only the live preview (PRINTPREVIEW=1) keeps the run going after Main returns.
    bool keepRunning = false;
  } cases[] = {
      {"PRINTTYPE=ORDER\r\nPRINTPREVIEW=1\r\n", {"preview.load runs rptOrder", "preview.show"}, 0, true},
      {"PRINTTYPE=vidbox\r\nPRINTPREVIEW=2\r\n",
       {"preview.load runs rptOrder", "preview.EmailDirect", "email.showModal to=t@x port=25 type=vidbox",
        "preview.unload", "unload rptOrder"}},
      {"PRINTTYPE=GROUP\r\n",  // no PRINTPREVIEW: print at once
       {"preview.load runs rptOrder", "preview.PrintDirect", "preview.unload", "unload rptOrder"}},
      {"PRINTTYPE=GROUP\r\nPRINTPREVIEW=0\r\nDISPLAYPAGESETUP=true\r\n",
       {"preview.load runs rptOrder", "preview.visible=0", "pageSetup on rptOrder apply owner=42",
        "preview.PrintDirect", "preview.unload", "unload rptOrder"}},
      {"PRINTTYPE=BROADCAST\r\nPRINTPREVIEW=3\r\n", {}, 1},
      {"PRINTTYPE=SETUPORDER\r\n", {"docsetup.endOnUnload=1", "docsetup.printType=0", "docsetup.showModal"}},
      {"PRINTTYPE=setupimage\r\n", {"docsetup.endOnUnload=1", "docsetup.printType=1", "docsetup.showModal"}},
      {"PRINTTYPE=SETUPINFO\r\n",
       {"preview.visible=0", "pageSetup on rptSetupInfo apply owner=42", "preview.visible=0",
        "viewer.report=rptSetupInfo", "events", "viewer.run", "events", "viewer.print(0)", "events",
        "unload rptSetupInfo", "preview.unload"}},
      {"PRINTTYPE=NOTES\r\n",
       {"preview.visible=0", "pageSetup on rptNotes apply owner=42", "preview.visible=0",
        "viewer.report=rptNotes", "events", "viewer.run", "events", "viewer.print(0)", "events",
        "unload rptNotes", "preview.unload"}},
      {"PRINTTYPE=COMMENTS\r\n",
       {"preview.visible=0", "pageSetup on rptComments apply owner=42", "preview.PrintDirect",
        "preview.unload", "unload rptComments"}},
      {"PRINTTYPE=RPOS\r\n",
       {"preview.visible=0", "pageSetup on rptRPOS apply owner=42", "preview.PrintDirect", "preview.unload",
        "unload rptRPOS"}},
      {"PRINTTYPE=PAGESETUP\r\n",
       {"blank report", "preview.visible=0", "pageSetup on blank apply owner=42", "preview.unload"}},
      {"PRINTTYPE=Email\r\n", {"email.showModal to=t@x port=25 type=Email"}},
      {"PRINTTYPE=WHATEVER\r\n", {}, 1},
      {"", {}, 1},
  };
  for (const auto& c : cases) {
    Doubles d;
    // REPORTCAPTIONS supplies the address and port seen in the email lines; without them the email
    // line shows an empty address and port 0.
    Job job(c.metadata, "<REPORTCAPTIONS>\r\nToEmail=t@x\r\nEmailServerPort=25\r\n</REPORTCAPTIONS>\r\n");
    MainResult r = job.run();
    EXPECT_EQ(afterStart(d.log), c.want) << c.metadata;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.metadata << r.reason;
    // A nonzero exit always comes with a reason, and a zero exit never has one.
    EXPECT_EQ(r.exitCode != 0, !r.reason.empty()) << c.metadata;
    EXPECT_EQ(r.keepRunning, c.keepRunning) << c.metadata;
    // The print file is removed whatever the outcome, even on error.
    EXPECT_FALSE(job.printFileLeft()) << c.metadata;
    EXPECT_EQ(job.pictureLeft(), c.keepRunning)
        << c.metadata << ": only a live preview still needs the picture";
    EXPECT_EQ(d.log.front(), "closeStale 'Print Preview' 'Page Setup' 'Print Setup'");
    // A finished run must have released the file processor and the page setup.
    if (!c.keepRunning) {
      EXPECT_FALSE(fileProcessorExists()) << c.metadata;
      EXPECT_FALSE(pageSetupExists()) << c.metadata;
    }
    UnloadAll();
  }
}

// The dispatch sets the job's print type once, as the print file spells it, before any window or report
// reads it; the reports it prints are made for that type.
TEST(Dispatch, TheJobsTypeIsActiveAndItsReportIsMadeForIt) {
  const struct {
    const char* printType;
    // Empty for types that serve no report, so their served map is not checked.
    std::optional<ReportId> report;
    PrintType type;
  } cases[] = {{"comments", ReportId::rptComments, PrintType::Comments},
               {"RPOS", ReportId::rptRPOS, PrintType::Rpos},
               {"SetupInfo", ReportId::rptSetupInfo, PrintType::SetupInfo},
               {"NOTES", ReportId::rptNotes, PrintType::Notes},
               {"searchresults", std::nullopt, PrintType::SearchResults},
               {"setuporder", std::nullopt, PrintType::SetupOrder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printType);
    Doubles d;
    Job job(std::string("PRINTTYPE=") + c.printType + "\r\nPRINTPREVIEW=0\r\n");
    EXPECT_EQ(job.run().exitCode, 0);
    // name() keeps the spelling from the file, for example lowercase "comments", while is()
    // compares the enum.
    EXPECT_EQ(ActivePrintType.name(), c.printType);
    EXPECT_TRUE(ActivePrintType.is(c.type));
    if (c.report) {
      // served maps each report that was built to the print type it was made for.
      ASSERT_EQ(d.reports.served.count(*c.report), 1u);
      EXPECT_EQ(d.reports.served.at(*c.report), c.type);
    }
    UnloadAll();
  }
}

TEST(Dispatch, CancelledPageSetupPrintsNothing) {
  // With the dialog cancelled the run still exits 0, but neither the direct print nor the viewer
  // print is called.
  for (const char* type : {"SETUPINFO", "COMMENTS", "PAGESETUP"}) {
    Doubles d;
    d.pageSetupDialog.confirm = false;
    Job job(std::string("PRINTTYPE=") + type + "\r\n");
    EXPECT_EQ(job.run().exitCode, 0);
    for (const auto& l : d.log) {
      EXPECT_NE(l, "preview.PrintDirect") << type;
      EXPECT_NE(l, "viewer.print(0)") << type;
    }
  }
}

// No printers and DISPLAYPAGESETUP=TRUE, yet with PDFFILE the log has neither a page-setup call
// nor a printer warning.
TEST(Dispatch, PreviewPrintWithPdfFileSkipsPageSetupAndNeedsNoPrinter) {
  Doubles d;
  d.printers.count = 0;
  testsupport::TempDir out;
  Job job("PRINTTYPE=ORDER\r\nPRINTPREVIEW=0\r\nDISPLAYPAGESETUP=TRUE\r\nPDFFILE=" +
          (out / "Out.pdf").string() + "\r\n");
  MainResult r = job.run();
  EXPECT_EQ(afterStart(d.log),
            (Log{"preview.load runs rptOrder", "preview.PrintDirect", "preview.unload", "unload rptOrder"}));
  EXPECT_EQ(r.exitCode, 1) << "the fake preview wrote no PDF, and that is reported";
  EXPECT_NE(r.reason.find("Out.pdf"), std::string::npos);
}

TEST(Dispatch, PdfExportSucceedsOnlyWhenTheFileWasWritten) {
  testsupport::TempDir out;
  const std::string pdf = out / "Order.pdf";
  // A file already at the path must not count as a successful export.
  testsupport::writeFile(pdf, "stale export of an earlier job");
  {
    Doubles d;
    Job job("PRINTTYPE=ORDER\r\nPDFFILE=" + pdf + "\r\n");
    EXPECT_EQ(job.run().exitCode, 1) << "a stale file is no proof of an export";
  }
  {
    Doubles d;
    // The fake preview writes a real PDF only when told a path, so here the file starts with
    // "%PDF-" and the exit is 0.
    d.windows.preview_.pdfToWrite = pdf;
    Job job("PRINTTYPE=ORDER\r\nPDFFILE=" + pdf + "\r\n");
    MainResult r = job.run();
    EXPECT_EQ(r.exitCode, 0) << r.reason;
    EXPECT_EQ(testsupport::readFile(pdf).substr(0, 5), "%PDF-");
  }
}

TEST(Dispatch, PdfFileThatIsASymlinkIsRefused) {
  Doubles d;
  testsupport::TempDir other;
  Job job("PRINTTYPE=ORDER\r\nPDFFILE=" + (other / "link.pdf").string() + "\r\n");
  // The link is made after the Job exists and points at a file that does not exist; it is refused
  // before any window or report call is logged.
  std::filesystem::create_symlink(other / "victim", other / "link.pdf");
  MainResult r = job.run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.reason.find("symbolic link"), std::string::npos);
  EXPECT_EQ(afterStart(d.log), Log{});
}

TEST(Dispatch, NoPrinterWarnsForPrintingJobsButNotForEmailInAnyCase) {
  {
    Doubles d;
    d.printers.count = 0;
    // Even with a preview requested, a missing printer only shows the PRINTERERROR text in a box,
    // exits 1 and removes both files.
    Job job("PRINTTYPE=ORDER\r\nPRINTPREVIEW=1\r\nPRINTERERROR=Install a printer\r\n");
    MainResult r = job.run();
    EXPECT_EQ(afterStart(d.log), Log{"box[Veltrane] Install a printer"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(job.printFileLeft());
    EXPECT_FALSE(job.pictureLeft());
  }
  {
    Doubles d;
    d.printers.count = 0;
    Job job("PRINTTYPE=email\r\n");
    EXPECT_EQ(job.run().exitCode, 0);
    EXPECT_EQ(afterStart(d.log), Log{"email.showModal to= port=0 type=email"});
  }
}

TEST(Dispatch, WithoutADisplayWindowJobsEndWithAReason) {
  for (const char* meta : {"PRINTTYPE=ORDER\r\nPRINTPREVIEW=1\r\n", "PRINTTYPE=ORDER\r\nPRINTPREVIEW=2\r\n",
                           "PRINTTYPE=SETUPORDER\r\n", "PRINTTYPE=SETUPIMAGE\r\n", "PRINTTYPE=EMAIL\r\n"}) {
    Doubles d;
    // Without a display, the preview, setup and email jobs end with a "no display" reason, log
    // nothing and still remove both files.
    d.windows.display = false;
    Job job(meta);
    MainResult r = job.run();
    EXPECT_EQ(r.exitCode, 1) << meta;
    EXPECT_NE(r.reason.find("no display"), std::string::npos) << meta;
    EXPECT_EQ(afterStart(d.log), Log{}) << meta;
    EXPECT_FALSE(job.printFileLeft());
    EXPECT_FALSE(job.pictureLeft());
  }
  Doubles d;
  d.windows.display = false;
  // TESSIL needs no display and still exits 0.
  Job job("PRINTTYPE=TESSIL\r\n");
  EXPECT_EQ(job.run().exitCode, 0) << "silent prints run headless";
}

TEST(Startup, EmptyCommandLineDoesNothing) {
  Doubles d;
  // No arguments, or one blank argument, exits 0 before even the stale-window handshake is logged.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"   "}}) {
    MainResult r = Main(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(d.log.empty());
  }
}

TEST(Startup, PrintFileThatDoesNotDecipherIsRefusedAndLeftInPlace) {
  Doubles d;
  Job job("PRINTTYPE=ORDER\r\n");
  // Set after the Job's constructor so the file cannot be deciphered; such a file is kept, unlike
  // a file over the line limit.
  jobContext().settings.keyNumber = kKey + 1;
  MainResult r = job.run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.reason.find("refused"), std::string::npos);
  EXPECT_TRUE(job.printFileLeft());
  EXPECT_TRUE(d.log.empty());

  jobContext().settings.keyNumber = kKey;
  // A bare -dp with no path names the switch in its reason, and a path that does not exist also
  // gives exit 1.
  MainResult none = Main({"-dp"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.reason.find("-dp"), std::string::npos);
  MainResult missing = Main({"-dp", (job.dir / "missing.txt").string()});
  EXPECT_EQ(missing.exitCode, 1);
}

TEST(Startup, PrintFileOverTheLineLimitEndsClearlyAndIsRemoved) {
  Doubles d;
  std::string many;
  // 33,000 lines is more than the 32,767-line limit that the reason quotes, so the file is refused
  // and removed.
  for (int i = 0; i < 33000; ++i) many += "x\r\n";
  Job job("PRINTTYPE=ORDER\r\n", many);
  MainResult r = job.run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.reason.find("32,767"), std::string::npos) << r.reason;
  EXPECT_FALSE(job.printFileLeft());
}

TEST(Startup, QuotedPathWithBlanks) {
  Doubles d;
  Job job("PRINTTYPE=SETUPORDER\r\n");
  std::string spaced = job.dir / "print job 1.txt";
  // The path with blanks is passed as a single argument and must still be found and deleted.
  std::filesystem::rename(job.printFile, spaced);
  EXPECT_EQ(Main({"-dp", spaced}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(spaced));
}

TEST(Startup, PrintFileTextIsReadInTheCodePageTheSettingsName) {
  // "日本" in Shift-JIS is 93 FA 96 7B; 0xA5 is "¥" in windows-1252 and "Ą" in windows-1250.
  struct Case {
    std::string settingsCodePage;  // empty: not in the settings file
    std::string metadata;
    std::string want, wantCodePage;
  } cases[] = {
      {"", "LANGUAGE=JP\r\nFONTNAME=\x93\xfa\x96\x7b\r\n", "日本", "CP932"},
      {"", "FONTNAME=\xa5\r\n", "¥", "WINDOWS-1252"},
      {"UTF-8", "LANGUAGE=JP\r\nFONTNAME=日本\r\n", "日本", "UTF-8"},
      {"CP1250", "FONTNAME=\xa5\r\n", "Ą", "CP1250"},
  };
  // Each case replaces the settings with the defaults, so the original settings are restored after
  // the loop.
  const TalvikSettings saved = jobContext().settings;
  for (const Case& c : cases) {
    Doubles d;
    Job job(c.metadata);
    // The defaults drop the key the Job set, so it is put back on the next line.
    jobContext().settings = defaultSettings();
    jobContext().settings.keyNumber = kKey;
    // With no code page in the settings, LANGUAGE=JP selects CP932 and anything else selects
    // WINDOWS-1252; a named code page, such as CP1250, takes precedence.
    if (!c.settingsCodePage.empty()) {
      jobContext().settings.codePage = c.settingsCodePage;
      jobContext().settings.codePageSet = true;
    }
    // LoadPrintFile takes the path from the program arguments, so only loading runs here and no
    // dispatch.
    setProgramArguments({"-dp", job.printFile});
    std::string reason;
    ASSERT_TRUE(LoadPrintFile(&reason)) << reason;
    EXPECT_EQ(fileProcessor().FontName(), c.want) << c.settingsCodePage << " " << c.metadata;
    EXPECT_EQ(printFileContext().codePage, c.wantCodePage) << c.settingsCodePage << " " << c.metadata;
    UnloadAll();
  }
  jobContext().settings = saved;
}

TEST(Startup, SavedPrinterNameIsTheDefaultPrinter) {
  Doubles d;
  Job job("PRINTTYPE=ORDER\r\nPRINTPREVIEW=1\r\n");
  job.run();
  // The saved printer name is that of the default printer in the doubles.
  EXPECT_EQ(SavedPrinterName, "Office Laser");
  // Closing the live preview unloads its report and, through UnloadAll, deletes the picture.
  d.windows.preview_.unload();
  EXPECT_EQ(d.log.back(), "unload rptOrder");
  EXPECT_FALSE(job.pictureLeft()) << "closing the preview ends the run through UnloadAll";
}

TEST(UnloadAllTest, TwiceAndReEnteredIsSilent) {
  Doubles d;
  Job job("PRINTTYPE=ORDER\r\nPRINTPREVIEW=1\r\n");
  job.run();
  // Cleared so only the calls made by UnloadAll are counted.
  d.log.clear();
  UnloadAll();  // closes the preview, whose closing runs UnloadAll again
  UnloadAll();
  EXPECT_EQ(d.log, (Log{"unload rptOrder", "preview.unload"}));
  // Three CloseAll calls (two explicit, one from the preview closing again), yet the report and
  // preview unload are each logged only once.
  EXPECT_EQ(d.windows.closeAllCalls, 3);
  EXPECT_FALSE(fileProcessorExists());
  EXPECT_FALSE(pageSetupExists());
  EXPECT_FALSE(job.pictureLeft());
}

TEST(PreviewError, BoxTextAndTitle) {
  Doubles d;
  // The box is titled "Print Preview Error" and joins the message, "Error No: " with the number,
  // and the description, with two \r between each part.
  ShowPreviewError("An Error Has Occured While Trying To Preview Report", 5, "Invalid procedure call");
  EXPECT_EQ(d.log,
            Log{"box[Print Preview Error] An Error Has Occured While Trying To Preview Report\r\rError No: "
                "5\r\rInvalid procedure call"});
}

}  // namespace
}  // namespace talvik
