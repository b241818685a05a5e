// The catalogue notes report and the comments and fax form end to end: enciphered print files run by
// talvik -dp without a display, read back from the PDF they print or write.

#include <regex>

#include "tests/support/talvik_job_runner.h"

namespace talvik::testing {
namespace {

using TalvikNotes = TalvikJob;

TEST_F(TalvikNotes, NotesPrintEveryNoteOnceUnderItsCatalogue) {
  // printOne runs the fixture job through the program and returns the text it printed.
  std::string t = printOne(fixture("notes_job.txt"));
  // In order: each band, its blocks and their notes.
  const char* order[] = {"Catalogue notes",
                         "Alpha",
                         "Catalogue Notes:",
                         "CA-1",
                         "Line one",
                         "Line two",
                         "CA-2",
                         "Pipe | here",
                         "Section Notes:",
                         "SA-1",
                         "SA-2",
                         "Bravo",
                         "SB-1",
                         "PB-1",
                         "Charlie",
                         "CC-1",
                         "Charlie VIN",
                         "Printed for Harbour Motors"};
  std::size_t last = 0;
  for (const char* s : order) {
    // Each text is searched from where the previous one was found, so texts may have others
    // between them, but not come earlier.
    std::size_t at = t.find(s, last);
    EXPECT_NE(at, std::string::npos) << s << "\n" << t;
    // A missing text leaves last unchanged, so the next text is searched from the previous hit.
    if (at != std::string::npos) last = at;
  }
  // Each note reference prints exactly once, so no note repeats under another band or block.
  for (const char* s : {"CA-1", "CA-2", "SA-1", "SA-2", "SB-1", "PB-1", "CC-1"})
    EXPECT_EQ(occurrences(t, s), 1u) << s << "\n" << t;
  EXPECT_EQ(occurrences(t, "Catalogue Notes:"), 2u) << t;  // Bravo's only CATNOTES record is blank
  EXPECT_FALSE(has(t, "Delta")) << t;                      // only in PARTNOTES
  EXPECT_FALSE(has(t, "<PIPE>") || has(t, "<CRLF>")) << t;
}

std::string commentsJob(const std::string& pdf, bool version) {
  // Captions are CRLF-separated key=value lines. 1634 and 1636 give the fax and catalogue titles,
  // and From0 the sender checked below.
  std::string captions =
      "1634=Fax Message\r\n1636=Parts Catalogue\r\nFrameDetails=Vehicle Details\r\n"
      "FrameErrors=Errors Found\r\nComments=Note:\r\nFrom0=Harbour Motors\r\n";
  // Only this case adds the version block's caption and application version.
  if (version) captions += "685=Version Details\r\nAppVersion=4.2.1\r\nAppVersionCaption=Application\r\n";
  // PRINTPREVIEW=0 with PDFFILE sends the form to the file pdf. The sections follow in tagged
  // blocks, and END closes the job.
  return "<METADATA>\r\nPRINTTYPE=COMMENTS\r\nPRINTPREVIEW=0\r\nPDFFILE=" + pdf + "\r\n</METADATA>\r\n" +
         "<REPORTCAPTIONS>\r\n" + captions + "</REPORTCAPTIONS>\r\n" +
         "<VEHICLEDETAILS>\r\nCAPTION=VIN|DETAIL=JT1234567890ABCDE|\r\n</VEHICLEDETAILS>\r\n"
         "<ERRORS>\r\nERROR=Part 4711 has no price|\r\n</ERRORS>\r\n"
         "<COMMENTS>\r\nPlease check the price\r\nand call back\r\n</COMMENTS>\r\nEND\r\n";
}

TEST_F(TalvikNotes, CommentsFormToPdfFile) {
  for (bool version : {false, true}) {
    const std::string pdf = (dir / "fax.pdf").string();
    // Removing an earlier file ensures pdfText reads only this run's output.
    std::filesystem::remove(pdf);
    testsupport::ProgramRun r = run(commentsJob(pdf, version), {{"PRINTING_TEST_PRINTERS", "0"}});
    // A nonzero exit fails at once, with the program's error output shown.
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::string t = pdfText(pdf);
    for (const char* s : {"Fax Message", "Parts Catalogue", "Vehicle Details", "JT1234567890ABCDE",
                          "Errors Found", "Part 4711 has no price", "Harbour Motors"})
      EXPECT_TRUE(has(t, s)) << s << "\n" << t;
    // The form runs twice on this route; each comment line prints once.
    EXPECT_EQ(occurrences(t, "Please check the price"), 1u) << t;
    EXPECT_EQ(occurrences(t, "and call back"), 1u) << t;
    EXPECT_EQ(has(t, "Version Details"), version) << t;
    EXPECT_EQ(has(t, "4.2.1"), version) << t;
    // The printed date and time must read as dd/dd/dddd then hh:mm:ss, e.g. 03/04/2025 14:05:09.
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(\d\d/\d\d/\d{4}\s+\d\d:\d\d:\d\d)"))) << t;
  }
}

TEST_F(TalvikNotes, UnwritablePdfFileEndsWithItsReason) {
  // The missing directory is never created, so the program cannot write the file.
  const std::string pdf = (dir / "missing" / "fax.pdf").string();
  testsupport::ProgramRun r = run(commentsJob(pdf, false), {{"PRINTING_TEST_PRINTERS", "0"}});
  EXPECT_NE(r.exitStatus, 0);
  // The error output must name the file it could not write.
  EXPECT_TRUE(has(r.err, "fax.pdf")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(pdf));
}

}  // namespace
}  // namespace talvik::testing
