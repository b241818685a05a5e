// The talvik program run as the catalogue runs it: enciphered print file, -dp, exit code and stderr.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "platform/decipher/decipher.h"
#include "tests/support/child_processes.h"
#include "tests/support/command_output.h"
#include "tests/support/cups_scheduler.h"
#include "tests/support/illustration_job.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int rc;
  std::string err;
  std::string out;
};

using testsupport::commandStatus;
using testsupport::occurrences;
using testsupport::shellQuoted;

RunResult talvik(const testsupport::TempDir& dir, const std::string& args, const std::string& env = "") {
  std::string errFile = dir / "stderr.txt", outFile = dir / "stdout.txt";
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY PRINTING_TEST_BACKEND=" + shellQuoted(dir.path()) +
                    " " + env + " " + shellQuoted(testsupport::talvikProgram()) + " " + args + " 2>" +
                    shellQuoted(errFile) + " >" + shellQuoted(outFile);
  const int rc = commandStatus(cmd);
  return {rc, testsupport::readFile(errFile), testsupport::readFile(outFile)};
}

std::string makeJob(const testsupport::TempDir& dir, const std::string& name, const std::string& text) {
  testsupport::writeFile(dir / "plain.txt", text);
  std::string out = dir / name;
  RunResult r = talvik(dir, "--encipher " + shellQuoted(dir / "plain.txt") + " " + shellQuoted(out));
  EXPECT_EQ(r.rc, 0) << r.err;
  fs::remove(dir / "plain.txt");
  return out;
}

// A file enciphered under a key of its own.
std::string enciphered(const testsupport::TempDir& dir, const std::string& name, const std::string& text,
                       int key) {
  testsupport::writeFile(dir / name, platform::decipher::encipherBuffer(text, key));
  return dir / name;
}

TEST(TalvikProgram, PageSetupJobRunsHeadlessAndRemovesItsFiles) {
  testsupport::TempDir dir;
  const std::string picture = dir / "pic.enc";
  std::string error;
  ASSERT_TRUE(testsupport::writeEncipheredPicture(testsupport::talvikProgram(), picture, 4, 3, &error))
      << error;
  std::string job = makeJob(dir, "print job.txt",
                            "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\nIMAGEFILE=" + picture + "\r\n</METADATA>");
  RunResult r = talvik(dir, "-dp " + shellQuoted(job));
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("page setup taken as confirmed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(job));
  EXPECT_FALSE(fs::exists(picture));
}

// Only the catalogue's picture is deleted: a file that does not decipher, or deciphers to anything but a
// picture (another print job waiting in the same folder, say), stays where it is and the job fails.
TEST(TalvikProgram, PictureFileThatIsNoPictureIsLeftWithItsReason) {
  testsupport::TempDir dir;
  const std::string plain = dir / "notes\x1b[2J.txt";
  testsupport::writeFile(plain, "my notes");
  const struct {
    std::string picture, why;
  } cases[] = {
      {plain, "does not decipher (not an enciphered print file)"},
      {enciphered(dir, "other.enc", "BM picture", 12345), "does not decipher (the file does not decipher"},
      {makeJob(dir, "text.enc", "just some text, no picture"), "is not a picture"},
      {makeJob(dir, "queued job.txt", "<METADATA>\r\nPRINTTYPE=ORDER\r\n</METADATA>\r\n"),
       "is not a picture"},
  };
  for (const auto& c : cases) {
    const std::string before = testsupport::readFile(c.picture);
    std::string job = makeJob(
        dir, "job.txt", "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\nIMAGEFILE=" + c.picture + "\r\n</METADATA>");
    RunResult r = talvik(dir, "-dp " + shellQuoted(job));
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(testsupport::readFile(c.picture), before) << c.picture;
    EXPECT_NE(r.err.find("left in place: it " + c.why), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("left in place", r.err.find("left in place") + 1), std::string::npos)
        << "said once: " << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "escape sequences stay off the terminal";
    EXPECT_FALSE(fs::exists(job));
  }
}

// A picture path read from a UTF-8 print file reaches stderr with the controls that would reorder the line
// after them (U+202E shows "exe.txt" as "txt.exe") or break it written out, and a backslash doubled, so the
// path reads back exactly.
TEST(TalvikProgram, PicturePathLeftInPlaceIsQuotedOnStderr) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "config" / "talvik");
  testsupport::writeFile(dir / "config" / "talvik" / "talvik.conf", "code_page = UTF-8\n");
  fs::permissions(dir / "config" / "talvik" / "talvik.conf", fs::perms::owner_read | fs::perms::owner_write);
  const std::string env = "XDG_CONFIG_HOME=" + shellQuoted(dir / "config");
  const struct {
    std::string name, shown;
  } cases[] = {
      {"notes\u202Etxt.exe", "notes\\u202Etxt.exe"},
      {"line\u2028break \u2066isolate\u2069", "line\\u2028break \\u2066isolate\\u2069"},
      {"back\\slash\ttab", "back\\\\slash\\x09tab"},
  };
  for (const auto& c : cases) {
    const std::string picture = dir / c.name;
    testsupport::writeFile(picture, "my notes");
    std::string job = makeJob(
        dir, "job.txt", "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\nIMAGEFILE=" + picture + "\r\n</METADATA>");
    RunResult r = talvik(dir, "-dp " + shellQuoted(job), env);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(testsupport::readFile(picture), "my notes") << c.name;
    EXPECT_NE(r.err.find("talvik: picture file " + (dir / c.shown).string() +
                         " left in place: it does not decipher"),
              std::string::npos)
        << r.err;
    for (const char* raw : {"\u202E", "\u2028", "\u2066", "\u2069", "\t"})
      EXPECT_EQ(r.err.find(raw), std::string::npos) << "raw in: " << r.err;
  }
}

// A print file is refused by its header before the rest is read, and one larger than the line store takes
// is refused unread: neither costs the memory of its size.
TEST(TalvikProgram, ForeignOrOversizedPrintFilesAreRefusedUnread) {
  testsupport::TempDir dir;
  const struct {
    std::string name, head;
    std::uintmax_t size;
    std::string why;
  } cases[] = {
      {"junk.txt", "junk", std::uintmax_t{1} << 30, "not an enciphered print file"},
      {"huge.txt", std::string("TVKC\x01\0\0\0", 8), std::uintmax_t{3} << 29, "too large"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    testsupport::writeFile(file, c.head);
    fs::resize_file(file, c.size);  // sparse: nothing is written but the head
    testsupport::ProgramOptions o;
    o.environment = {
        {"PRINTING_TEST_BACKEND", dir.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    testsupport::ProgramRun r = testsupport::runProgram({testsupport::talvikProgram(), "-dp", file}, o);
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_LT(r.maxRssKiB, 512 * 1024) << c.name << ": the file was read into memory";
    EXPECT_EQ(fs::file_size(file), c.size) << "left in place";
    fs::remove(file);
  }
}

// An illustration that cannot print says why in one box, not again from the direct print, and the job's
// failure names its print type.
TEST(TalvikProgram, IllustrationFailuresSayWhyOnce) {
  testsupport::TempDir dir;
  const std::string bin = testsupport::talvikProgram();
  std::string error;
  // 600 x 600 pixels take more than the 1 MiB the large case allows the decoder.
  for (const char* name : {"large.enc", "titled.enc"})
    ASSERT_TRUE(testsupport::writeEncipheredPicture(bin, dir / name, 600, 600, &error)) << error;
  std::string tallTitle = "TITLE=";
  for (int i = 1; i <= 80; ++i) tallTitle += "Title line " + std::to_string(i) + "<CR>";
  const std::vector<std::string> direct = {"PRINTPREVIEW=0", "PDFFILE=" + (dir / "out.pdf").string()};
  auto titled = [&](std::string job) {
    const std::string from = "TITLE=Front suspension<CR>Left side";
    return job.replace(job.find(from), from.size(), tallTitle);
  };
  // A print-type list without the job's own type: nothing is chosen, so the job's type is the one named.
  auto unlisted = [](std::string job) {
    const std::string from = "PRINTTYPE=IMAGE|";
    return job.replace(job.find(from), from.size(), "PRINTTYPE=ORDER|");
  };
  const std::string loadImage = "Veltrane Print Error: An Error Has Occured While Trying To Load Image. / ";
  const struct {
    std::string job, env, box;
    std::string deleted = {};  // the catalogue's picture, gone with the job though it could not be shown
  } cases[] = {
      {testsupport::illustrationJob(dir / "missing.enc", direct), "",
       loadImage + "The picture file " + (dir / "missing.enc").string() + " is missing."},
      {testsupport::illustrationJob(makeJob(dir, "text.enc", "no picture here"), direct), "",
       loadImage + "The picture file " + (dir / "text.enc").string() + " is not a picture."},
      {testsupport::illustrationJob(dir / "large.enc", direct), "QT_IMAGEIO_MAXALLOC=1",
       loadImage + "The picture file " + (dir / "large.enc").string() +
           " is too large to show (600 x 600 pixels).",
       dir / "large.enc"},
      {titled(testsupport::illustrationJob(dir / "titled.enc", direct)), "",
       "Veltrane Print Error: The Title Is Too Tall For The Page."},
      {unlisted(testsupport::illustrationJob(dir / "none.enc", direct)), "",
       "Error No: 91 / There is no report for print type IMAGE"},
  };
  for (const auto& c : cases) {
    const std::string job = makeJob(dir, "job.txt", c.job);
    RunResult r = talvik(dir, "-dp " + shellQuoted(job), c.env);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(occurrences(r.err, c.box), 1u) << r.err;
    EXPECT_EQ(occurrences(r.err, "the report for print type IMAGE could not be run"), 1u) << r.err;
    EXPECT_EQ(occurrences(r.err, "Error No: 0"), 0u) << r.err;
    EXPECT_EQ(occurrences(r.err, "Note May Be Too Long"), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    if (!c.deleted.empty()) {
      EXPECT_FALSE(fs::exists(c.deleted)) << c.deleted;
    }
  }
}

// A PNG whose header reads as a picture (4 x 3 pixels) and whose pixel data is no compressed data.
std::string damagedPng() {
  auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  const std::string header = be32(4) + be32(3) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", "no compressed data") +
         chunk("IEND", "");
}

// A damaged picture is decoded once a job: the decoder's complaint reaches stderr once (it was decoded
// again to decide its deletion, and said so twice), and the catalogue's picture is deleted all the same.
TEST(TalvikProgram, DamagedPictureIsDecodedOnce) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "damaged.png", damagedPng());
  const std::string picture = dir / "damaged.enc";
  RunResult e = talvik(dir, "--encipher " + shellQuoted(dir / "damaged.png") + " " + shellQuoted(picture));
  ASSERT_EQ(e.rc, 0) << e.err;
  const std::string job = makeJob(
      dir, "job.txt",
      testsupport::illustrationJob(picture, {"PRINTPREVIEW=0", "PDFFILE=" + (dir / "out.pdf").string()}));
  RunResult r = talvik(dir, "-dp " + shellQuoted(job));
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(occurrences(r.err, "is damaged (its pixels cannot be read)"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "libpng error"), 1u) << r.err;
  EXPECT_FALSE(fs::exists(picture));
}

// The catalogue's picture in a folder the run may not write to is left in place, and the run says so with the
// reason and fails, as for a file that is no picture. Run as root, the program runs in a user namespace of
// its own, where the folder's permissions hold for it too.
TEST(TalvikProgram, PictureThatCannotBeDeletedIsSaidLeftInPlace) {
  std::string wrap;
  if (::geteuid() == 0) {
    if (commandStatus("unshare --user true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "running as root, and no user namespace can be made to run as another user";
    wrap = "unshare --user ";
  }
  testsupport::TempDir dir;
  // Under /tmp, where a user namespace's nobody reaches the files; the folder goes with the test.
  std::string shared = "/tmp/talvik-left-XXXXXX";
  ASSERT_NE(::mkdtemp(shared.data()), nullptr);
  const fs::path folder = shared, locked = folder / "locked";
  fs::create_directories(locked);
  std::string error;
  const std::string picture = locked / "picture.enc";
  ASSERT_TRUE(testsupport::writeEncipheredPicture(testsupport::talvikProgram(), picture, 4, 3, &error))
      << error;
  const std::string job = folder / "job.txt";
  testsupport::writeFile(
      job,
      testsupport::readFile(makeJob(
          dir, "job.txt", "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\nIMAGEFILE=" + picture + "\r\n</METADATA>")));
  fs::permissions(folder, fs::perms::all);
  fs::permissions(
      job, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(picture, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string before = testsupport::readFile(picture);
  RunResult r = talvik(dir, "-dp " + shellQuoted(job), wrap);
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(testsupport::readFile(picture), before);
  EXPECT_EQ(occurrences(r.err, "picture file " + picture +
                                   " left in place: it cannot be deleted (Permission denied)"),
            1u)
      << r.err;
  fs::remove_all(folder);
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

// An order's PDF file, and the same order printed, on a disk that fills in the output's last 4 KB: the
// run fails with one line that names the file and the system's reason, the old PDF stays byte for byte,
// and the printer's folder gets no part of a job.
TEST(TalvikProgram, ACutPdfOrPrintJobIsNeverReportedAsWritten) {
  testsupport::TempDir dir;
  const std::string disk = dir / "disk";
  fs::create_directory(disk);
  const std::string order =
      "<PRINTTYPES>\r\nPRINTTYPE=ORDER|DESCRIPTION=Order|\r\n</PRINTTYPES>\r\n"
      "<ORDERRECORDS>\r\nQTY=2|DESCRIPTION=BRAKE PAD|FINISCODE=123|TYPE=0|\r\n</ORDERRECORDS>\r\n";
  const auto pdfJob = [&](const std::string& pdf) {
    return makeJob(
        dir, "job.txt",
        "<METADATA>\r\nPRINTTYPE=ORDER\r\nPRINTPREVIEW=0\r\nPDFFILE=" + pdf + "\r\n</METADATA>\r\n" + order);
  };
  const std::string printJob = "<METADATA>\r\nPRINTTYPE=ORDER\r\nPRINTPREVIEW=0\r\n</METADATA>\r\n" + order;
  // The size the PDF takes, from a run with room.
  RunResult sized = talvik(dir, "-dp " + shellQuoted(pdfJob(dir / "sized.pdf")), "PRINTING_TEST_PRINTERS=0");
  ASSERT_EQ(sized.rc, 0) << sized.err;
  const std::uintmax_t size = fs::file_size(dir / "sized.pdf");
  const std::string old = "%PDF-1.4 the old file, byte for byte\n";
  testsupport::SkippedRows skipped;
  for (const bool printing : {false, true}) {
    const char* what = printing ? "a print job" : "a PDF file";
    SCOPED_TRACE(what);
    const std::string answer = testsupport::textOfChild([&]() -> std::string {
      if (std::string why = testsupport::enterPrivateMountNamespace(); !why.empty())
        return testsupport::SkippedRows::skipAnswer(why);
      if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
        return testsupport::SkippedRows::skipAnswer(std::string("no tmpfs: ") + std::strerror(errno));
      const std::string pdf = disk + "/Order Out.pdf";
      testsupport::writeFile(pdf, old);
      const std::string job = printing ? makeJob(dir, "job.txt", printJob) : pdfJob(pdf);
      testsupport::writeFile(disk + "/room", std::string((size - 1) / 4096 * 4096, 'r'));
      const int fd = ::open((disk + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
      ::unlink((disk + "/room").c_str());
      RunResult r =
          talvik(dir, "-dp " + shellQuoted(job),
                 printing ? "PRINTING_TEST_BACKEND=" + shellQuoted(disk) : "PRINTING_TEST_PRINTERS=0");
      std::string wrong;
      if (r.rc != 1) wrong += "exit " + std::to_string(r.rc) + "; ";
      if (occurrences(r.err, "No space left on device") != 1 || occurrences(r.err, "\n") != 1)
        wrong += "not one line with the reason: " + r.err + "; ";
      if (!printing && r.err.find(pdf) == std::string::npos)
        wrong += "the file is not named: " + r.err + "; ";
      if (testsupport::readFile(pdf) != old) wrong += "the old PDF changed; ";
      for (const auto& e : fs::directory_iterator(disk)) {
        const std::string name = e.path().filename().string();
        if (name != "fill" && name != "Order Out.pdf") wrong += "left " + name + "; ";
      }
      return wrong;
    });
    if (skipped.skippedBy(what, answer)) continue;
    EXPECT_EQ(answer, "");
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped.list();
}

// An order's PDF file named in a folder like /tmp: a link at the PDF's name is refused (as any link there is)
// and another user's folder link on the way is refused, each with one line naming it and why; the link of
// the shared folder's owner is followed. The file another user's link leads to stays byte for byte.
TEST(TalvikProgram, AnotherUsersLinksOnTheWayToThePdfAreNeverWrittenThrough) {
  enum class Plant { LinkAtTheName, FolderLinkOnTheWay, OwnersFolderLink };
  const struct {
    const char* what;
    Plant plant;
    const char* reason;  // empty: written
  } rows[] = {
      {"another user's link at the PDF's name", Plant::LinkAtTheName, " is a symbolic link"},
      {"another user's folder link on the way", Plant::FolderLinkOnTheWay,
       " is a link another user made in a shared folder"},
      {"the shared folder owner's folder link on the way", Plant::OwnersFolderLink, ""},
  };
  const std::string order =
      "<PRINTTYPES>\r\nPRINTTYPE=ORDER|DESCRIPTION=Order|\r\n</PRINTTYPES>\r\n"
      "<ORDERRECORDS>\r\nQTY=2|DESCRIPTION=BRAKE PAD|FINISCODE=123|TYPE=0|\r\n</ORDERRECORDS>\r\n";
  const std::string old = "%PDF-1.4 another user's file, byte for byte\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempDir dir;
    const fs::path shared = dir / "shared", real = dir / "real";
    fs::create_directory(real);
    if (!testsupport::makeSharedFolder(shared, row.plant == Plant::OwnersFolderLink))
      GTEST_SKIP() << "needs root to give a link to another user";
    const fs::path victim = real / "Order Out.pdf";
    testsupport::writeFile(victim, old);
    const fs::path link = row.plant == Plant::LinkAtTheName ? shared / "Order Out.pdf" : shared / "linked";
    ASSERT_TRUE(testsupport::plantLinkAsNobody(link, row.plant == Plant::LinkAtTheName ? victim : real));
    const std::string pdf =
        row.plant == Plant::LinkAtTheName ? link.string() : (link / "Order Out.pdf").string();
    const std::string job = makeJob(
        dir, "job.txt",
        "<METADATA>\r\nPRINTTYPE=ORDER\r\nPRINTPREVIEW=0\r\nPDFFILE=" + pdf + "\r\n</METADATA>\r\n" + order);
    const RunResult r = talvik(dir, "-dp " + shellQuoted(job), "PRINTING_TEST_PRINTERS=0");
    if (*row.reason == 0) {
      EXPECT_EQ(r.rc, 0) << r.err;
      EXPECT_NE(testsupport::commandOutput("pdftotext " + shellQuoted(victim) + " - 2>&1").find("BRAKE PAD"),
                std::string::npos);
    } else {
      EXPECT_NE(r.rc, 0);
      EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
      EXPECT_NE(r.err.find(link.string() + row.reason), std::string::npos) << r.err;
      EXPECT_TRUE(fs::is_symlink(link));
    }
    if (row.plant != Plant::OwnersFolderLink) {
      EXPECT_EQ(testsupport::readFile(victim), old);
    }
    for (const fs::path& folder : {shared, real}) {
      for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "Order Out.pdf" || name == "linked") << "left " << e.path();
      }
    }
  }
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

  // A machine without printers and a print file without its own text for it: the line still says what.
  job = makeJob(dir, "job.txt", "<METADATA>\r\nPRINTTYPE=COMMENTS\r\n</METADATA>\r\n");
  r = talvik(dir, "-dp " + shellQuoted(job), "PRINTING_TEST_PRINTERS=0");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("Veltrane: No printer is installed on this computer: install one and print again"),
            std::string::npos)
      << r.err;
}

// What the program answers on its command line before any job runs: the usage names both forms, and a
// command line it cannot take gets one line naming what is wrong (an argument as given, its controls
// escaped), with the usage, and exit 2.
TEST(TalvikProgram, ArgumentTable) {
  testsupport::TempDir dir;
  const std::string usage = "usage: talvik -dp <print file> | talvik --encipher IN OUT\n";
  const auto unknown = [&](const std::string& option) {
    return "talvik: unknown option \"" + option + "\"; " + usage;
  };
  const auto stray = [&](const std::string& argument) {
    return "talvik: unexpected argument \"" + argument + "\"; " + usage;
  };
  const struct {
    const char* args;
    int rc;
    std::string err;  // the whole of stderr
    std::string out;  // the whole of stdout
  } cases[] = {
      {"", 2, "talvik: no print job given; " + usage, ""},
      {"' '", 2, "talvik: no print job given; " + usage, ""},
      {"--help", 0, "", usage},
      {"-h", 0, "", usage},
      {"/?", 0, "", usage},
      {"--help ''", 0, "", usage},
      {"'' --help", 0, "", usage},
      {"' -h ' ''", 0, "", usage},
      {"'' /? extra", 2, stray("extra"), ""},
      {"-dp", 2, "talvik: no print file given; " + usage, ""},
      {"-dp ''", 2, "talvik: no print file given; " + usage, ""},
      {"--encipher onlyone", 2, "talvik: " + usage, ""},
      {"--encipher", 2, "talvik: " + usage, ""},
      {"--encipher in out extra", 2, stray("extra"), ""},
      {"-x", 2, unknown("-x"), ""},
      {"--", 2, unknown("--"), ""},
      {"--verbose -dp job.txt", 2, unknown("--verbose"), ""},
      {"-dp job.txt -x", 2, unknown("-x"), ""},
      {"--help extra", 2, stray("extra"), ""},
      {"-h -dp job.txt", 2, stray("-dp"), ""},
      {"-dp job.txt extra", 2, stray("extra"), ""},
      {"-dp job.txt '' extra", 2, stray("extra"), ""},
      {"job.txt", 2, stray("job.txt"), ""},
      {"/tmp", 2, stray("/tmp"), ""},
      {"-", 2, stray("-"), ""},
      {"-dp job.txt --help", 2, stray("--help"), ""},
      {"-dp job.txt ' -h'", 2, stray(" -h"), ""},
      {"-dp job.txt --encipher in out", 2, stray("--encipher"), ""},
      {"-DP job.txt -dp job.txt", 2, "talvik: -dp given twice; " + usage, ""},
      {"\"$(printf '%s\\033]0;x\\007' -x)\"", 2, unknown("-x\\x1B]0;x\\x07"), ""},
      {"-dp job.txt \"$(printf 'a\\tb\\\\c')\"", 2, stray("a\\x09b\\\\c"), ""},
      // A quote inside a name is escaped, so the name cannot seem to end early.
      {"'x\" ; usage: -dp'", 2, stray("x\\x22 ; usage: -dp"), ""},
      // Paths in the cipher's own answers reach the terminal with their controls escaped too.
      {"--encipher \"$(printf '/nonexistent/\\033[31mX')\" out", 1,
       "talvik: cannot open /nonexistent/\\x1B[31mX: No such file or directory\n", ""},
  };
  for (const auto& c : cases) {
    const RunResult r = talvik(dir, c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
}

// Jobs for a real printer, against a private print scheduler reached through CUPS_SERVER: a queue that takes
// the job receives one whole PDF holding what the PDF export of the same job holds, with the job's sheet,
// orientation, copies and title; a queue that refuses it, a temporary folder too full for the job and a
// file-size limit each end the run with one line giving the reason, and the queue receives nothing; a print
// system without queues keeps the print file's PRINTERERROR.
class TalvikRealPrinter : public ::testing::Test {
 protected:
  // One scheduler for the suite; where it cannot start, every test fails with the reason.
  static void SetUpTestSuite() {
    scheduler_ = new testsupport::CupsScheduler({{"accepting", true, ""},
                                                 {"refusing", false, "Out of toner, not taking jobs"},
                                                 {"a4", true, "", "A4"},
                                                 {"letter", true, "", "Letter"},
                                                 {"card", true, "", "Card"}});
    try {
      scheduler_->start();
    } catch (const std::exception& e) {
      startFailure_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete scheduler_;
    scheduler_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(startFailure_, "") << "the print scheduler did not start"; }

  // The real print system, not the test back end, with `queue` as the user's default printer.
  static std::string printerEnv(const std::string& queue) {
    return "PRINTING_TEST_BACKEND= CUPS_SERVER=" + scheduler_->server() + " LPDEST=" + queue;
  }
  std::string orderJob(const std::string& pdf = "") {
    return makeJob(
        dir, "job.txt",
        "<METADATA>\r\nPRINTTYPE=ORDER\r\nPRINTPREVIEW=0\r\n" +
            (pdf.empty() ? std::string() : "PDFFILE=" + pdf + "\r\n") +
            "</METADATA>\r\n<PRINTTYPES>\r\nPRINTTYPE=ORDER|DESCRIPTION=Order|\r\n</PRINTTYPES>\r\n"
            "<ORDERRECORDS>\r\nQTY=2|DESCRIPTION=BRAKE PAD|FINISCODE=123|TYPE=0|\r\n"
            "QTY=1|DESCRIPTION=WIPER BLADE|FINISCODE=456|TYPE=0|\r\n</ORDERRECORDS>\r\n");
  }
  static std::string pdfText(const std::string& pdf) {
    // The clock's minute may turn between two runs: times are left out of the comparison.
    return std::regex_replace(testsupport::commandOutput("pdftotext " + shellQuoted(pdf) + " -"),
                              std::regex("[0-9]{1,2}:[0-9]{2}(:[0-9]{2})?( ?[AP]M)?"), "<time>");
  }

  static testsupport::CupsScheduler* scheduler_;
  static std::string startFailure_;
  testsupport::TempDir dir;
};

testsupport::CupsScheduler* TalvikRealPrinter::scheduler_ = nullptr;
std::string TalvikRealPrinter::startFailure_;

TEST_F(TalvikRealPrinter, AnAcceptingQueueReceivesTheWholeJob) {
  const std::size_t before = scheduler_->jobs().size();
  RunResult r = talvik(dir, "-dp " + shellQuoted(orderJob()), printerEnv("accepting"));
  ASSERT_EQ(r.rc, 0) << r.err;
  const auto jobs = scheduler_->jobs();
  ASSERT_EQ(jobs.size(), before + 1) << scheduler_->log();
  const auto& job = jobs.back();
  EXPECT_EQ(job.queue, "accepting");
  EXPECT_EQ(job.media, "iso_a4_210x297mm");
  EXPECT_EQ(job.copies, 1);
  EXPECT_EQ(job.orientation, 3);
  EXPECT_FALSE(job.title.empty());
  ASSERT_EQ(job.document.rfind("%PDF-", 0), 0u);
  EXPECT_NE(job.document.find("%%EOF", job.document.size() - 16), std::string::npos) << "a cut PDF";
  testsupport::writeFile(dir / "received.pdf", job.document);
  // The same job exported to a PDF file.
  const std::string exported = dir / "exported.pdf";
  RunResult e = talvik(dir, "-dp " + shellQuoted(orderJob(exported)), "PRINTING_TEST_PRINTERS=0");
  ASSERT_EQ(e.rc, 0) << e.err;
  const std::string text = pdfText(dir / "received.pdf");
  EXPECT_NE(text.find("BRAKE PAD"), std::string::npos) << text;
  EXPECT_NE(text.find("WIPER BLADE"), std::string::npos) << text;
  EXPECT_EQ(text, pdfText(exported));
  const auto pages = [&](const std::string& pdf) {
    std::smatch m;
    const std::string info = testsupport::commandOutput("pdfinfo " + shellQuoted(pdf));
    return std::regex_search(info, m, std::regex("Pages: +([0-9]+)")) ? m[1].str() : info;
  };
  EXPECT_EQ(pages(dir / "received.pdf"), pages(exported));
}

// The default printer's own sheet is the page setup's paper on every road: the page-setup dialog offers it by
// its code, before a report has run as well as for the page-setup-only job, and a print goes out on it. A raw
// queue, which lists no sheets, takes the sheet a printer object on it holds; a sheet without a code of its
// own stays user-defined (256), its size kept.
TEST_F(TalvikRealPrinter, EveryJobTakesTheDefaultPrintersOwnSheet) {
  const struct {
    const char* queue;
    int code;
    const char* media;
  } rows[] = {
      {"accepting", 9, "iso_a4_210x297mm"},
      {"a4", 9, "iso_a4_210x297mm"},
      {"letter", 1, "na_letter_8.5x11in"},
      {"card", 256, "custom_123.1x187mm_123.1x187mm"},
  };
  for (const auto& row : rows) {
    const std::string shown = "(orientation 1, paper " + std::to_string(row.code) + ")\n";
    const auto metadata = [&](const char* type) {
      return makeJob(dir, "job.txt", std::string("<METADATA>\r\nPRINTTYPE=") + type + "\r\n</METADATA>\r\n");
    };
    const struct {
      const char* type;
      bool dialog, prints;
    } jobs[] = {
        {"PAGESETUP", true, false},
        {"COMMENTS", true, true},
        {"SETUPINFO", true, true},
        {"ORDER", false, true},
    };
    for (const auto& job : jobs) {
      SCOPED_TRACE(std::string(row.queue) + ", " + job.type);
      const std::string file = std::string(job.type) == "ORDER" ? orderJob() : metadata(job.type);
      const std::size_t before = scheduler_->jobs().size();
      const RunResult r = talvik(dir, "-dp " + shellQuoted(file), printerEnv(row.queue));
      ASSERT_EQ(r.rc, 0) << r.err;
      EXPECT_EQ(occurrences(r.err, shown), job.dialog ? 1u : 0u) << r.err;
      const auto taken = scheduler_->jobs();
      ASSERT_EQ(taken.size(), before + (job.prints ? 1 : 0)) << scheduler_->log();
      if (!job.prints) continue;
      EXPECT_EQ(taken.back().queue, row.queue);
      EXPECT_EQ(taken.back().media, row.media);
    }
  }
}

// A user's own options file that holds a line for their default printer (as "lpoptions -p" writes it) but
// names no default of its own leaves that printer the default, as it is for the print system's own commands:
// the page setup offers its sheet and the job goes to it.
TEST_F(TalvikRealPrinter, TheUsersOwnPrinterOptionsKeepTheDefaultPrinter) {
  const fs::path home = dir / "home";
  fs::create_directories(home / ".cups");
  for (const char* options :
       {"Dest letter orientation-requested=3\n", "Dest letter\nDest a4 number-up=1\n"}) {
    SCOPED_TRACE(options);
    testsupport::writeFile(home / ".cups" / "lpoptions", options);
    const std::string env = printerEnv("letter") + " HOME=" + shellQuoted(home);
    ASSERT_EQ(testsupport::commandOutput("env " + env + " lpstat -d"),
              "system default destination: letter\n");
    const std::string setup = makeJob(dir, "job.txt", "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\n</METADATA>\r\n");
    RunResult r = talvik(dir, "-dp " + shellQuoted(setup), env);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(occurrences(r.err, "(orientation 1, paper 1)\n"), 1u) << r.err;
    const std::size_t before = scheduler_->jobs().size();
    r = talvik(dir, "-dp " + shellQuoted(orderJob()), env);
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto jobs = scheduler_->jobs();
    ASSERT_EQ(jobs.size(), before + 1) << scheduler_->log();
    EXPECT_EQ(jobs.back().queue, "letter");
    EXPECT_EQ(jobs.back().media, "na_letter_8.5x11in");
  }
}

// A default printer the user (in their options file) or the queue itself sets to landscape is a landscape
// printer: the page setup starts in landscape and a direct print goes out so; portrait or no orientation
// stays portrait.
TEST_F(TalvikRealPrinter, TheDefaultPrintersOwnOrientationIsThePageSetups) {
  const fs::path home = dir / "home";
  fs::create_directories(home / ".cups");
  const struct {
    const char* options;
    int orientation;
  } rows[] = {
      {"Default a4 orientation-requested=4\n", 2},
      {"Default a4 orientation-requested=5\n", 2},
      {"Default a4 orientation-requested=3\n", 1},
      {"Default a4\n", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.options);
    testsupport::writeFile(home / ".cups" / "lpoptions", row.options);
    const std::string env = printerEnv("a4") + " HOME=" + shellQuoted(home);
    const std::string setup = makeJob(dir, "job.txt", "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\n</METADATA>\r\n");
    RunResult r = talvik(dir, "-dp " + shellQuoted(setup), env);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(occurrences(r.err, "(orientation " + std::to_string(row.orientation) + ", paper 9)\n"), 1u)
        << r.err;
    const std::size_t before = scheduler_->jobs().size();
    r = talvik(dir, "-dp " + shellQuoted(orderJob()), env);
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto jobs = scheduler_->jobs();
    ASSERT_EQ(jobs.size(), before + 1) << scheduler_->log();
    EXPECT_EQ(jobs.back().queue, "a4");
    EXPECT_EQ(jobs.back().orientation, row.orientation == 2 ? 4 : 3);
  }
}

TEST_F(TalvikRealPrinter, AJobThePrintSystemRefusesOrThatCannotBeWrittenWholeIsAFailureWithItsReason) {
  const std::size_t before = scheduler_->jobs().size();
  const struct {
    const char* what;
    const char* queue;
    long limit;  // a file-size limit in bytes, or 0
    bool fullTemporary;
    const char* reason;
  } rows[] = {
      {"a queue that refuses jobs", "refusing", 0, false, "not accepting jobs"},
      {"a file-size limit of 4 KB", "accepting", 4096, false, "File too large"},
      {"a temporary folder with 8 KB free", "accepting", 0, true, "No space left on device"},
  };
  testsupport::SkippedRows skipped;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string job = orderJob();
    const std::string disk = dir / "disk";
    fs::create_directories(disk);
    const std::string answer = testsupport::textOfChild([&]() -> std::string {
      std::string env = printerEnv(row.queue);
      if (row.fullTemporary) {
        if (std::string why = testsupport::enterPrivateMountNamespace(); !why.empty())
          return testsupport::SkippedRows::skipAnswer(why);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
          return testsupport::SkippedRows::skipAnswer(std::string("no tmpfs: ") + std::strerror(errno));
        testsupport::writeFile(disk + "/room", std::string(8192, 'r'));
        const int fd = ::open((disk + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        ::unlink((disk + "/room").c_str());
        env += " TMPDIR=" + shellQuoted(disk);
      }
      if (row.limit > 0) {
        const struct rlimit limit = {static_cast<rlim_t>(row.limit), static_cast<rlim_t>(row.limit)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no file-size limit");
        env += " TMPDIR=" + shellQuoted(disk);
      }
      RunResult r = talvik(dir, "-dp " + shellQuoted(job), env);
      std::string wrong;
      if (r.rc != 1) wrong += "exit " + std::to_string(r.rc) + "; ";
      if (occurrences(r.err, row.reason) != 1 || occurrences(r.err, "\n") != 1)
        wrong += "not one line with the reason: " + r.err + "; ";
      for (const auto& e : fs::directory_iterator(disk)) {
        const std::string name = e.path().filename().string();
        if (name != "fill") wrong += "left " + name + "; ";
      }
      return wrong;
    });
    if (skipped.skippedBy(row.what, answer)) continue;
    EXPECT_EQ(answer, "");
  }
  EXPECT_EQ(scheduler_->jobs().size(), before) << "a queue received a job";
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped.list();
}

TEST_F(TalvikRealPrinter, APrintSystemWithoutQueuesKeepsThePrintFilesPrinterError) {
  testsupport::CupsScheduler empty({});
  empty.start();
  std::string job =
      makeJob(dir, "job.txt",
              "<METADATA>\r\nPRINTTYPE=ORDER\r\nPRINTPREVIEW=0\r\nPRINTERERROR=Please install a printer\r\n"
              "</METADATA>\r\n<PRINTTYPES>\r\nPRINTTYPE=ORDER|DESCRIPTION=Order|\r\n</PRINTTYPES>\r\n");
  RunResult r =
      talvik(dir, "-dp " + shellQuoted(job), "PRINTING_TEST_BACKEND= CUPS_SERVER=" + empty.server());
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("Please install a printer"), std::string::npos) << r.err;
  EXPECT_TRUE(empty.jobs().empty());
}

}  // namespace
