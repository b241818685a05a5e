/*
 * Tests the file guards used for output targets and the job's picture file, and the picture
 * handling built on them. isSafeTargetPath accepts a regular file or a path that does not yet
 * exist. openRegularFile refuses links and FIFOs, and removeRegularFile deletes only regular
 * files. The picture tests load a print file that names a picture, read it through ImageData and
 * ImagePicture, then call DeleteImageFile. That call removes the file only when it deciphered to a
 * picture; otherwise it sets imageLeftInPlace in the shared print-file context. That context
 * persists across tests, so each test sets keyNumber and clears the flag itself.
 */
#include "print/printfile/safe_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImageReader>
#include <filesystem>

#include "platform/decipher/decipher.h"
#include "print/printfile/print_file_context.h"
#include "tests/print/printfile/printfile_fixture.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace talvik {
namespace {

namespace fs = std::filesystem;

// Loads a print file that names `path` as its picture file.
void loadJobWithPicture(const std::string& path) {
  // The reader takes the picture path from the IMAGEFILE entry of the METADATA section.
  testing::loadPrintText("<METADATA>\r\nIMAGEFILE=" + path + "\r\n</METADATA>\r\n");
}

// A picture file the job names, and the reason the preview gives for not showing it.
struct PictureCase {
  // File name inside the test folder.
  const char* name;
  // Exact bytes written; the refusal test compares the file against them after DeleteImageFile.
  std::string bytes;
  // Reason text that the preview error must carry after the path.
  std::string why;
};

// Keeps the full path with the picture read back, so callers can match the path in the error and
// check the file afterwards.
struct RefusedPicture {
  std::string path;
  JobPicture picture;
};

// Writes the case's file into `dir`, loads a job naming it and reads its picture, which must be empty.
RefusedPicture loadRefusedPicture(const testsupport::TempDir& dir, const PictureCase& c) {
  // Cleared first because an earlier case may have set the flag, and each caller checks it after
  // DeleteImageFile.
  printFileContext().imageLeftInPlace = false;
  RefusedPicture r{(dir / c.name).string(), {}};
  testsupport::writeFile(r.path, c.bytes);
  loadJobWithPicture(r.path);
  r.picture = fileProcessor().ImagePicture();
  EXPECT_TRUE(r.picture.image.isNull()) << c.name;
  return r;
}

// Each case also tries removal. The missing path is a valid target with nothing to remove. Links,
// folders and FIFOs are neither targets nor removed. A false result must come with a reason and a
// true one without.
TEST(SafeFiles, OnlyRegularFilesOrNewPathsAreTargets) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "regular", "x");
  fs::create_symlink(dir / "regular", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool target;
    bool removed;
  } cases[] = {{"regular", true, true},    {"missing", true, false}, {"link", false, false},
               {"dangling", false, false}, {"folder", false, false}, {"fifo", false, false}};
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(isSafeTargetPath(dir / c.name, &why), c.target) << c.name;
    EXPECT_EQ(why.empty(), c.target) << c.name;
    EXPECT_EQ(removeRegularFile(dir / c.name), c.removed) << c.name;
  }
  // By now the regular file is gone, so exists is false through the dangling link; is_symlink
  // shows the link itself survived.
  EXPECT_TRUE(fs::exists(dir / "link") || fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "fifo"));
  // An empty path is neither a target nor removable.
  EXPECT_FALSE(isSafeTargetPath(""));
  EXPECT_FALSE(removeRegularFile(""));
}

TEST(SafeFiles, OpenRefusesSymlinksAndFifosWithoutBlocking) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "regular", "x");
  fs::create_symlink(dir / "regular", dir / "link");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  int fd = openRegularFile(dir / "regular", O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(openRegularFile(dir / "link", O_RDONLY), -1);
  // Opening a FIFO read-only would wait for a writer, so getting -1 here also shows the open does
  // not block.
  EXPECT_EQ(openRegularFile(dir / "fifo", O_RDONLY), -1);
  EXPECT_EQ(openRegularFile(dir / "link", O_WRONLY | O_CREAT), -1);
  // The refused create-and-write open through the link left the regular file's content untouched.
  EXPECT_EQ(testsupport::readFile(dir / "regular"), "x");
}

// A folder link of another user in a folder like /tmp leads neither the check, the open nor the removal
// elsewhere, and the reason names the link; the shared folder owner's link is followed.
TEST(SafeFiles, AnotherUsersFolderLinkInASharedFolderIsRefusedByName) {
  testsupport::TempDir dir;
  fs::create_directory(dir / "real");
  testsupport::writeFile(dir / "real" / "file", "keep");
  // Runs once with another user's link and once with the folder owner's link, using fresh shared
  // folders but the same real folder.
  for (const bool ownersLink : {false, true}) {
    SCOPED_TRACE(ownersLink ? "the folder owner's link" : "another user's link");
    const fs::path shared = dir / (ownersLink ? "owners" : "shared");
    if (!testsupport::makeSharedFolder(shared, ownersLink) ||
        !testsupport::plantLinkAsNobody(shared / "linked", dir / "real"))
      GTEST_SKIP() << "needs root to give a link to another user";
    const std::string path = (shared / "linked" / "file").string();
    std::string why;
    EXPECT_EQ(isSafeTargetPath(path, &why), ownersLink);
    EXPECT_EQ(why, ownersLink ? ""
                              : (shared / "linked").string() +
                                    " is a link another user made in a shared folder (sticky and writable "
                                    "by all); it is not followed");
    const int fd = openRegularFile(path, O_RDWR);
    // A refused open must fail with EACCES. A successful one maps to 0, which is what the owner's
    // case expects.
    EXPECT_EQ(fd >= 0 ? 0 : errno, ownersLink ? 0 : EACCES);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(testsupport::readFile(dir / "real" / "file"), "keep");
    EXPECT_EQ(removeRegularFile(path), ownersLink);
    // Only a followed link lets the removal reach real/file, so on the second pass the file is
    // gone and on the first it is kept.
    EXPECT_EQ(fs::exists(dir / "real" / "file"), !ownersLink);
  }
}

// Runs three stages on one context. A picture enciphered with key 99 reads back as the original
// PNG and is deleted. A link named as the picture fails to read, is kept and sets
// imageLeftInPlace. A job naming no picture reports that, and deleting does nothing.
TEST(PictureFile, DecipheredIntoMemoryAndDeletedOnlyAsARegularFile) {
  testsupport::TempDir dir;
  // keyNumber must match the key the file is enciphered with below.
  printFileContext().keyNumber = 99;
  const std::string png = testing::pngPicture(3, 2);
  testsupport::writeFile(dir / "pic.enc", platform::decipher::encipherBuffer(png, 99));
  loadJobWithPicture((dir / "pic.enc").string());
  platform::decipher::Result r = fileProcessor().ImageData();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, png);
  EXPECT_EQ(testsupport::readFile(dir / "pic.enc").substr(0, 4), "TVKC")
      << "the file on disk stays enciphered";
  JobPicture picture = fileProcessor().ImagePicture();
  EXPECT_EQ(picture.image.size(), QSize(3, 2));
  EXPECT_EQ(picture.error, "");
  fileProcessor().DeleteImageFile();
  EXPECT_FALSE(fs::exists(dir / "pic.enc"));
  EXPECT_FALSE(printFileContext().imageLeftInPlace);

  testsupport::writeFile(dir / "victim", "keep");
  // The link points at an ordinary file. Neither reading nor deleting may follow it, so the victim
  // keeps its text.
  fs::create_symlink(dir / "victim", dir / "pic.lnk");
  loadJobWithPicture((dir / "pic.lnk").string());
  EXPECT_FALSE(fileProcessor().ImageData().ok);
  fileProcessor().DeleteImageFile();
  EXPECT_TRUE(fs::is_symlink(dir / "pic.lnk"));
  EXPECT_EQ(testsupport::readFile(dir / "victim"), "keep");
  EXPECT_TRUE(printFileContext().imageLeftInPlace);

  // Reset so the last stage can show that a job without a picture leaves the flag false.
  printFileContext().imageLeftInPlace = false;
  testing::loadPrintText("<METADATA>\r\n</METADATA>\r\n");
  EXPECT_FALSE(fileProcessor().ImageData().ok);
  EXPECT_EQ(fileProcessor().ImagePicture().error, "The print file names no picture file.");
  EXPECT_NO_THROW(fileProcessor().DeleteImageFile());
  EXPECT_FALSE(printFileContext().imageLeftInPlace);
}

// A genuine picture whose pixels are refused is still the catalogue's picture file: it deciphers and its
// header reads as a picture, so it goes with the job, and the preview says why it cannot show it.
TEST(PictureFile, AGenuinePictureWhosePixelsAreRefusedIsDeleted) {
  testsupport::TempDir dir;
  printFileContext().keyNumber = 99;
  // The allocation limit is process-wide, so it is saved here and restored at the end of the test.
  const int limitBefore = QImageReader::allocationLimit();
  QImageReader::setAllocationLimit(1);  // MiB: 600 x 600 pixels take more
  const std::string png = testing::pngPicture(600, 600);
  // Cut inside the pixel data: the header (up to the first IDAT chunk) reads, the pixels do not.
  const std::string small = testing::pngPicture(60, 40);
  // Offset just past the first "IDAT" tag. Keeping 8 more bytes gives a file whose header decodes
  // but whose pixel data breaks off.
  const std::size_t pixels = small.find("IDAT") + 4;
  const PictureCase cases[] = {
      {"large.enc", platform::decipher::encipherBuffer(png, 99), "is too large to show (600 x 600 pixels)"},
      {"cut.enc", platform::decipher::encipherBuffer(small.substr(0, pixels + 8), 99),
       "is damaged (its pixels cannot be read)"},
  };
  // Both files decipher and read as pictures, so DeleteImageFile removes them and writes no "left
  // in place" message to stderr, although neither image can be shown.
  for (const auto& c : cases) {
    const auto [path, picture] = loadRefusedPicture(dir, c);
    EXPECT_EQ(picture.error, "The picture file " + path + " " + c.why + ".");
    ::testing::internal::CaptureStderr();
    fileProcessor().DeleteImageFile();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("left in place"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path)) << c.name;
    EXPECT_FALSE(printFileContext().imageLeftInPlace) << c.name;
  }
  QImageReader::setAllocationLimit(limitBefore);
}

// Deciphering is not enough: only bytes that decode as a picture make the file the job's picture.
TEST(PictureFile, WhatIsNoPictureStaysAndSaysWhy) {
  testsupport::TempDir dir;
  printFileContext().keyNumber = 99;
  const std::string png = testing::pngPicture(3, 2);
  // Refused cases: text that deciphers, a PNG cut to 8 bytes, a plain unenciphered PNG, and a PNG
  // enciphered with key 98 while the context holds 99.
  const PictureCase cases[] = {
      {"text.enc", platform::decipher::encipherBuffer("<METADATA>\r\nPRINTTYPE=ORDER\r\n</METADATA>\r\n", 99),
       "is not a picture"},
      {"cut.enc", platform::decipher::encipherBuffer(png.substr(0, 8), 99), "is not a picture"},
      {"plain.png", png, "does not decipher (not an enciphered print file)"},
      {"other.enc", platform::decipher::encipherBuffer(png, 98),
       "does not decipher (the file does not decipher"},
  };
  for (const auto& c : cases) {
    const auto [path, picture] = loadRefusedPicture(dir, c);
    // rfind at position 0 tests for a prefix, so a reason may run on past the expected text, as
    // the wrong-key reason does.
    EXPECT_EQ(picture.error.rfind("The picture file " + path + " " + c.why, 0), 0u) << picture.error;
    fileProcessor().DeleteImageFile();
    // Each refused file must stay byte for byte as written and set imageLeftInPlace.
    EXPECT_EQ(testsupport::readFile(path), c.bytes) << c.name << " is left in place";
    EXPECT_TRUE(printFileContext().imageLeftInPlace) << c.name;
  }
  // Cleared so the missing-file case can show that a picture that is not there sets no flag.
  printFileContext().imageLeftInPlace = false;
  loadJobWithPicture((dir / "gone.enc").string());
  EXPECT_EQ(fileProcessor().ImagePicture().error,
            "The picture file " + (dir / "gone.enc").string() + " is missing.");
  fileProcessor().DeleteImageFile();
  EXPECT_FALSE(printFileContext().imageLeftInPlace) << "nothing there, nothing left";
}

}  // namespace
}  // namespace talvik
