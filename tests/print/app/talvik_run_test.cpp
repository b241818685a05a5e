// The talvik program run as the catalogue runs it: enciphered print file, -dp, exit code and stderr.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/decipher/decipher.h"
#include "tests/support/command_output.h"
#include "tests/support/private_env.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int rc;
  std::string err;
};

using testsupport::commandStatus;
using testsupport::shellQuoted;

RunResult talvik(const testsupport::TempDir& dir, const std::string& args, const std::string& env = "") {
  std::string errFile = dir / "stderr.txt";
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY PRINTING_TEST_BACKEND=" + shellQuoted(dir.path()) +
                    " " + env + " " + shellQuoted(std::getenv("TALVIK_BIN")) + " " + args + " 2>" +
                    shellQuoted(errFile);
  const int rc = commandStatus(cmd);
  return {rc, testsupport::readFile(errFile)};
}

std::string makeJob(const testsupport::TempDir& dir, const std::string& name, const std::string& text) {
  testsupport::writeFile(dir / "plain.txt", text);
  std::string out = dir / name;
  RunResult r = talvik(dir, "--encipher " + shellQuoted(dir / "plain.txt") + " " + shellQuoted(out));
  EXPECT_EQ(r.rc, 0) << r.err;
  fs::remove(dir / "plain.txt");
  return out;
}

TEST(TalvikProgram, PageSetupJobRunsHeadlessAndRemovesItsFiles) {
  testsupport::TempDir dir;
  std::string picture = makeJob(dir, "pic.enc", "BM picture");
  std::string job = makeJob(dir, "print job.txt",
                            "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\nIMAGEFILE=" + picture + "\r\n</METADATA>");
  RunResult r = talvik(dir, "-dp " + shellQuoted(job));
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("page setup taken as confirmed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(job));
  EXPECT_FALSE(fs::exists(picture));
}

TEST(TalvikProgram, PictureFileThatDoesNotDecipherIsLeftWithItsReason) {
  testsupport::TempDir dir;
  // A user's own file, and a picture enciphered under another key (its tag does not verify).
  const std::string plain = dir / "notes\x1b[2J.txt";
  testsupport::writeFile(plain, "my notes");
  const std::string otherKey = dir / "other.enc";
  testsupport::writeFile(otherKey, decipher::encipherBuffer("BM picture", 12345));
  for (const std::string& picture : {plain, otherKey}) {
    std::string job = makeJob(
        dir, "job.txt", "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\nIMAGEFILE=" + picture + "\r\n</METADATA>");
    RunResult r = talvik(dir, "-dp " + shellQuoted(job));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(fs::exists(picture)) << picture;
    EXPECT_NE(r.err.find("left in place"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "escape sequences stay off the terminal";
  }
  EXPECT_NE(testsupport::readFile(plain).find("my notes"), std::string::npos);
}

TEST(TalvikProgram, UnreachableDisplayFallsBackToHeadless) {
  // A stale DISPLAY (an old remote session, say) must not abort the job: the offscreen platform stands in.
  testsupport::TempDir dir;
  std::string job = makeJob(dir, "job.txt", "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\n</METADATA>\r\n");
  RunResult r = talvik(dir, "-dp " + shellQuoted(job), "DISPLAY=:7777 env -u QT_QPA_PLATFORM");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("page setup taken as confirmed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(job));
}

TEST(TalvikProgram, WindowJobWithoutDisplayEndsWithOneLineReason) {
  testsupport::TempDir dir;
  // Without XDG_RUNTIME_DIR too (a service or a CI shell): nothing else reaches stderr.
  for (const char* env : {"", "env -u XDG_RUNTIME_DIR"}) {
    std::string job =
        makeJob(dir, "job.txt", "<METADATA>\r\nPRINTTYPE=ORDER\r\nPRINTPREVIEW=1\r\n</METADATA>\r\n");
    RunResult r = talvik(dir, "-dp " + shellQuoted(job), env);
    EXPECT_EQ(r.rc, 1) << env;
    EXPECT_EQ(r.err, "talvik: print type ORDER needs a window and there is no display\n") << env;
    EXPECT_FALSE(fs::exists(job)) << env;
  }
}

TEST(TalvikProgram, TamperedOrForeignFilesAreRefusedAndLeft) {
  testsupport::TempDir dir;
  std::string job = makeJob(dir, "job.txt", "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\n</METADATA>\r\n");
  std::string bytes = testsupport::readFile(job);
  bytes[bytes.size() / 2] ^= 0x20;
  testsupport::writeFile(job, bytes);
  RunResult r = talvik(dir, "-dp " + shellQuoted(job));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("does not decipher"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(job));

  // A key number from the user's settings file replaces the compiled one.
  std::string other = makeJob(dir, "other.txt", "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\n</METADATA>\r\n");
  fs::create_directories(dir / "cfg" / "talvik");
  testsupport::writeFile(dir / "cfg" / "talvik" / "talvik.conf", "key_number=12345\n");
  fs::permissions(dir / "cfg" / "talvik" / "talvik.conf", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  RunResult foreign = talvik(dir, "-dp " + shellQuoted(other), "XDG_CONFIG_HOME=" + shellQuoted(dir / "cfg"));
  EXPECT_EQ(foreign.rc, 1);
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(foreign.err.find("12345"), std::string::npos) << "the key is never shown";
}

TEST(TalvikProgram, PdfOnlyOrderRunsWithoutPrinterOrDisplay) {
  testsupport::TempDir dir;
  const std::string pdf = dir / "Order Out.pdf";
  std::string job = makeJob(
      dir, "job.txt",
      "<METADATA>\r\nPRINTTYPE=ORDER\r\nPRINTPREVIEW=0\r\nDISPLAYPAGESETUP=TRUE\r\nPDFFILE=" + pdf +
          "\r\n</METADATA>\r\n<PRINTTYPES>\r\nPRINTTYPE=ORDER|DESCRIPTION=Order|\r\n</PRINTTYPES>\r\n"
          "<ORDERRECORDS>\r\nQTY=2|DESCRIPTION=BRAKE PAD|FINISCODE=123|TYPE=0|\r\n</ORDERRECORDS>\r\n");
  RunResult r = talvik(dir, "-dp " + shellQuoted(job), "PRINTING_TEST_PRINTERS=0");
  EXPECT_EQ(r.rc, 0) << r.err;
  ASSERT_TRUE(fs::exists(pdf)) << r.err;
  std::string text = dir / "pdf.txt";
  ASSERT_EQ(commandStatus("pdftotext " + shellQuoted(pdf) + " " + shellQuoted(text)), 0);
  EXPECT_NE(testsupport::readFile(text).find("BRAKE PAD"), std::string::npos);
  EXPECT_FALSE(fs::exists(job));
}

TEST(TalvikProgram, HeadlessMessageBoxesTakeOneLineOfStderr) {
  // The preview's error box breaks its lines with bare carriage returns, and box texts come from the print
  // file: on stderr each box is one line that a terminal shows whole.
  testsupport::TempDir dir;
  struct Case {
    std::string metadata, env, line;
  } cases[] = {
      {"PRINTTYPE=ORDER\r\nPRINTPREVIEW=0\r\nMARKETREGION=north\r\n", "",
       "talvik: Print Preview Error: An Error Has Occured While Trying To Preview Report / Error No: 91 / "
       "MARKETREGION or FRANCHISE is not a number\n"},
      {"PRINTTYPE=ORDER\r\nPRINTERERROR=No printer\x1b]0;owned\x07 here<CRLF>\r\n",
       "PRINTING_TEST_PRINTERS=0", "talvik: Veltrane: No printer ]0;owned  here<CRLF>\n"},
  };
  for (const Case& c : cases) {
    std::string job =
        makeJob(dir, "job.txt",
                "<METADATA>\r\n" + c.metadata +
                    "</METADATA>\r\n<PRINTTYPES>\r\nPRINTTYPE=ORDER|DESCRIPTION=Order|\r\n</PRINTTYPES>\r\n");
    RunResult r = talvik(dir, "-dp " + shellQuoted(job), c.env);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find_first_of("\r\x1b\x07"), std::string::npos) << r.err;
  }
}

TEST(TalvikProgram, NoPrinterAndUsageErrors) {
  testsupport::TempDir dir;
  std::string job =
      makeJob(dir, "job.txt",
              "<METADATA>\r\nPRINTTYPE=COMMENTS\r\nPRINTERERROR=Please install a printer\r\n</METADATA>\r\n");
  RunResult r = talvik(dir, "-dp " + shellQuoted(job), "PRINTING_TEST_PRINTERS=0");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("Please install a printer"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(job));

  EXPECT_EQ(talvik(dir, "").rc, 0) << "an empty command line does nothing";
  RunResult noPath = talvik(dir, "-dp");
  EXPECT_EQ(noPath.rc, 1);
  EXPECT_NE(noPath.err.find("-dp"), std::string::npos);
  EXPECT_EQ(talvik(dir, "--encipher onlyone").rc, 2);
}

}  // namespace
