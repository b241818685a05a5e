#include "print/core/doc_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace talvik {
namespace {

// Record bytes written straight at the record layout's fixed offsets, independently of the code under test.
struct Fixture {
  std::string bytes = std::string(2572, '\0');
  void i16(std::size_t at, int v) {
    bytes[at] = static_cast<char>(v & 0xFF);
    bytes[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  void text(std::size_t at, std::size_t width, const std::string& s) {
    std::string f = s.substr(0, width);
    f.resize(width, ' ');
    bytes.replace(at, width, f);
  }
};

Fixture defaultRecord(const std::string& header) {
  Fixture f;
  f.text(4, 255, "");
  f.text(259, 40, "Arial");
  f.i16(303, 18);
  f.text(309, 255, "");
  f.text(564, 40, "Arial");
  f.i16(604, 1);
  f.i16(606, 1);
  f.i16(608, 9);
  f.i16(612, 1);
  f.text(614, 255, header);
  f.text(869, 40, "Arial");
  f.i16(909, 1);
  f.i16(913, 10);
  f.text(919, 255, "");
  f.text(1174, 40, "Arial");
  f.i16(1214, 1);
  f.i16(1218, 12);
  f.i16(1222, 1);
  return f;
}

const std::string kCp = "WINDOWS-1252";

TEST(PrintPrefs, MissingFileIsCreatedWithTheDefaultRecord) {
  testsupport::TempDir dir;
  std::string path = dir / "PRINTPRF.DAT";
  clsDocSetup order(path, kCp, "  Parts Illustration  ");
  EXPECT_TRUE(order.ReadOrderPrintPref());
  EXPECT_EQ(testsupport::readFile(path), defaultRecord("Parts Illustration").bytes);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(order.ShowHeader(), 0);
  EXPECT_EQ(order.HeaderFont(), "Arial");
  EXPECT_EQ(order.HeaderSize(), 18);
  EXPECT_EQ(order.HeaderLeftAlign(), -1);
  EXPECT_EQ(order.FooterBold(), 1);
  EXPECT_EQ(order.FooterItalic(), 1);
  EXPECT_EQ(order.FooterSize(), 9);

  clsDocSetup image(path, kCp, "ignored now");
  EXPECT_TRUE(image.ReadImagePrintPref());
  EXPECT_EQ(image.ShowHeader(), 1);
  EXPECT_EQ(image.HeaderText(), "Parts Illustration");
  EXPECT_EQ(image.HeaderBold(), 1);
  EXPECT_EQ(image.HeaderSize(), 10);
  EXPECT_EQ(image.FooterSize(), 12);
}

TEST(PrintPrefs, ReadsEveryFieldAtItsOffset) {
  testsupport::TempDir dir;
  Fixture f = defaultRecord("");
  f.i16(0, 1);
  f.i16(2, 1);
  f.text(4, 255, "Order Head");
  f.text(259, 40, "Times");
  f.i16(299, 1);
  f.i16(301, 1);
  f.i16(303, 14);
  f.i16(305, 2);
  f.i16(307, 1);
  f.text(309, 255, "Order Foot");
  f.i16(610, 7);
  f.i16(2532, 1);
  f.i16(2534, 1);
  f.i16(2536, -3);
  f.i16(2538, 5);
  for (std::size_t i = 1224; i < 2532; ++i) f.bytes[i] = static_cast<char>(i * 7);
  for (std::size_t i = 2540; i < 2572; ++i) f.bytes[i] = static_cast<char>(i);
  std::string path = dir / "prefs.dat";
  testsupport::writeFile(path, f.bytes);

  clsDocSetup d(path, kCp, "");
  ASSERT_TRUE(d.ReadOrderPrintPref());
  EXPECT_EQ(d.ShowUnitPrice(), 1);
  EXPECT_EQ(d.ShowHeader(), 1);
  EXPECT_EQ(d.HeaderText(), "Order Head");
  EXPECT_EQ(d.HeaderFont(), "Times");
  EXPECT_EQ(d.HeaderBold(), 1);
  EXPECT_EQ(d.HeaderItalic(), 1);
  EXPECT_EQ(d.HeaderSize(), 14);
  EXPECT_EQ(d.HeaderCenterAlign(), -1);
  EXPECT_EQ(d.HeaderLeftAlign() | d.HeaderRightAlign(), 0);
  EXPECT_EQ(d.FooterText(), "Order Foot");
  EXPECT_EQ(d.FooterLeftAlign() | d.FooterCenterAlign() | d.FooterRightAlign(), 0) << "code 7 sets no flag";
  EXPECT_EQ(d.HidePartNo(), 1);
  EXPECT_EQ(d.HideDealer(), 1);
  EXPECT_EQ(d.DetailFontAdjustment(), -3);
  EXPECT_EQ(d.DecodeFontAdjustment(), 5);

  // Saving what was read writes the same bytes back, reserved fields included.
  ASSERT_TRUE(d.SavePrintPref());
  EXPECT_EQ(testsupport::readFile(path), f.bytes);
}

TEST(PrintPrefs, SavingOneBlockKeepsTheOtherByteForByte) {
  testsupport::TempDir dir;
  std::string path = dir / "prefs.dat";
  Fixture f = defaultRecord("Head");
  f.text(4, 255, "Order header");
  testsupport::writeFile(path, f.bytes + "TRAILER");

  clsDocSetup image(path, kCp, "");
  ASSERT_TRUE(image.ReadImagePrintPref());
  image.setHeaderText(std::string(300, 'h'));
  image.setFooterFont("  A font name that is much longer than forty characters  ");
  image.setFooterLeftAlign(0);
  image.setFooterCenterAlign(-1);
  image.setFooterRightAlign(-1);
  image.setHeaderLeftAlign(0);
  image.setHeaderCenterAlign(0);
  image.setHeaderRightAlign(0);
  image.setShowUnitPrice(1);
  ASSERT_TRUE(image.SavePrintPref());

  std::string after = testsupport::readFile(path);
  ASSERT_EQ(after.size(), 2572u + 7);
  EXPECT_EQ(after.substr(2572), "TRAILER");
  EXPECT_EQ(after.substr(2, 610), f.bytes.substr(2, 610)) << "order block unchanged";
  EXPECT_EQ(after.substr(1222), f.bytes.substr(1222) + "TRAILER");
  EXPECT_EQ(after.substr(614, 255), std::string(255, 'h'));
  EXPECT_EQ(after.substr(1174, 40), std::string("  A font name that is much longer than f"))
      << "cut, not trimmed";
  EXPECT_EQ(after[1220], 2) << "centre wins over right";
  EXPECT_EQ(after.substr(915, 2), f.bytes.substr(915, 2)) << "no flag set keeps the stored code";
  EXPECT_EQ(after[0], 1);

  clsDocSetup again(path, kCp, "");
  ASSERT_TRUE(again.ReadImagePrintPref());
  EXPECT_EQ(again.FooterFont(), "A font name that is much longer than f") << "blanks do not survive a read";
  EXPECT_EQ(again.FooterCenterAlign(), -1);
}

TEST(PrintPrefs, TextsUseTheJobCodePage) {
  testsupport::TempDir dir;
  std::string path = dir / "prefs.dat";
  clsDocSetup d(path, kCp, "");
  d.ReadOrderPrintPref();
  d.setHeaderText("Café €");
  ASSERT_TRUE(d.SavePrintPref());
  EXPECT_EQ(testsupport::readFile(path).substr(4, 7), "Caf\xe9 \x80 ");

  std::string jp = dir / "jp.dat";
  clsDocSetup j(jp, "CP932", "");
  j.ReadOrderPrintPref();
  j.setHeaderFont(std::string(39, 'x') + "日");  // the double-byte character does not fit whole
  ASSERT_TRUE(j.SavePrintPref());
  EXPECT_EQ(testsupport::readFile(jp).substr(259, 40), std::string(39, 'x') + " ");
  j.setHeaderText("日本");
  ASSERT_TRUE(j.SavePrintPref());
  clsDocSetup back(jp, "CP932", "");
  back.ReadOrderPrintPref();
  EXPECT_EQ(back.HeaderText(), "日本");
}

TEST(PrintPrefs, ShortFileKeepsDefaultsPastItsEnd) {
  testsupport::TempDir dir;
  std::string path = dir / "short.dat";
  Fixture f = defaultRecord("");
  f.i16(0, 1);
  testsupport::writeFile(path, f.bytes.substr(0, 100));
  clsDocSetup d(path, kCp, "");
  EXPECT_TRUE(d.ReadOrderPrintPref());
  EXPECT_EQ(d.ShowUnitPrice(), 1);
  EXPECT_EQ(d.FooterSize(), 9);
}

TEST(PrintPrefs, FailedReadIsReportedAndSaveRefusesNamingTheFile) {
  testsupport::TempDir dir;
  // A folder where the file should be: unreadable as a record.
  std::string folder = dir / "prefs.dat";
  std::filesystem::create_directory(folder);
  clsDocSetup d(folder, kCp, "");
  EXPECT_TRUE(d.ReadOrderPrintPref()) << "the defaults stand in";
  EXPECT_NE(d.lastError(), "");
  EXPECT_EQ(d.HeaderSize(), 18) << "defaults stand in";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(d.SavePrintPref());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable To Save Changes To Print Preference File (" + folder + ")"), std::string::npos)
      << err;

  clsDocSetup none("", kCp, "");
  EXPECT_TRUE(none.ReadImagePrintPref());
  EXPECT_EQ(none.lastError(), "the print file names no preference file");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(none.SavePrintPref());
  ::testing::internal::GetCapturedStderr();
}

// In a test's child: a write past a third of a record fails with "File too large" (the signal that would
// end the child is ignored), as a disk that fills while the file is written. False when no limit can be set.
bool failWritesPastAThirdOfARecord() {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{kPrintPrefRecordSize / 3, kPrintPrefRecordSize / 3};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A save that cannot be written whole (here the file-size limit stops it a third of the way into the
// record, as a disk that fills would) fails with its reason and leaves the file byte for byte, and leaves
// no temporary; bytes past the record and the file's mode are kept by a save that works.
TEST(PrintPrefs, ASaveIsWholeOrTheFileStaysByteForByte) {
  testsupport::TempDir dir;
  const std::string path = dir / "prefs.dat";
  const std::string old(100, 'o');  // shorter than a record: the save must grow it
  testsupport::writeFile(path, old);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string answer = testsupport::textOfChild([&]() -> std::string {
    if (!failWritesPastAThirdOfARecord()) return "no file-size limit";
    clsDocSetup d(path, kCp, "");
    d.ReadOrderPrintPref();
    d.setHeaderSize(24);
    ::testing::internal::CaptureStderr();
    const bool saved = d.SavePrintPref();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string wrong;
    if (saved) wrong += "reported as saved; ";
    if (d.lastError().find("File too large") == std::string::npos ||
        d.lastError().find(path) == std::string::npos)
      wrong += "the reason is not the cause: " + d.lastError() + "; ";
    if (err.find("Unable To Save Changes To Print Preference File") == std::string::npos)
      wrong += "the user is not told; ";
    if (testsupport::readFile(path) != old) wrong += "the file changed; ";
    return wrong;
  });
  EXPECT_EQ(answer, "");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "a temporary was left";

  // Past the record: kept as it was, with the mode.
  const std::string tail = "tail bytes kept";
  testsupport::writeFile(path, std::string(kPrintPrefRecordSize, '\0') + tail);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  clsDocSetup d(path, kCp, "");
  d.ReadOrderPrintPref();
  d.setHeaderSize(24);
  ASSERT_TRUE(d.SavePrintPref()) << d.lastError();
  const std::string after = testsupport::readFile(path);
  ASSERT_EQ(after.size(), kPrintPrefRecordSize + tail.size());
  EXPECT_EQ(after.substr(kPrintPrefRecordSize), tail);
  clsDocSetup again(path, kCp, "");
  again.ReadOrderPrintPref();
  EXPECT_EQ(again.HeaderSize(), 24);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A missing preferences file is made whole or not at all, and only where its name leads without another
// user's link: a disk that fills while it is made leaves no cut record, and a folder link planted in a
// shared folder makes nothing in the folder it leads to.
TEST(PrintPrefs, AMissingFileIsMadeWholeAndNeverThroughAnotherUsersLink) {
  testsupport::TempDir dir;
  const std::string path = dir / "prefs.dat";
  const std::string answer = testsupport::textOfChild([&]() -> std::string {
    if (!failWritesPastAThirdOfARecord()) return "no file-size limit";
    clsDocSetup d(path, kCp, "");
    d.ReadOrderPrintPref();
    std::string wrong;
    if (std::filesystem::exists(path))
      wrong += "a cut file of " + std::to_string(std::filesystem::file_size(path)) + " bytes was left; ";
    if (d.lastError().find("File too large") == std::string::npos ||
        d.lastError().find(path) == std::string::npos)
      wrong += "the reason is not the cause: " + d.lastError() + "; ";
    return wrong;
  });
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a temporary was left";

  const auto shared = dir / "shared";
  const auto victimFolder = dir / "private";
  std::filesystem::create_directory(victimFolder);
  if (!testsupport::makeSharedFolder(shared) || !testsupport::plantLinkAsNobody(shared / "cfg", victimFolder))
    GTEST_SKIP() << "needs root to give a link to another user";
  clsDocSetup d((shared / "cfg" / "prefs.dat").string(), kCp, "");
  d.ReadOrderPrintPref();
  EXPECT_NE(d.lastError().find((shared / "cfg").string() + " is a link another user made"), std::string::npos)
      << d.lastError();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(d.SavePrintPref());
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::is_empty(victimFolder));
}

TEST(PrintPrefs, SymlinkedPreferenceFileIsRefused) {
  testsupport::TempDir dir;
  std::string target = dir / "other.txt";
  testsupport::writeFile(target, "keep me");
  std::filesystem::create_symlink(target, dir / "prefs.dat");
  clsDocSetup d(dir / "prefs.dat", kCp, "");
  EXPECT_TRUE(d.ReadOrderPrintPref());
  EXPECT_NE(d.lastError(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(d.SavePrintPref());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testsupport::readFile(target), "keep me");
}

TEST(PrintPrefs, SaveWithoutReadWritesTheOrderBlock) {
  testsupport::TempDir dir;
  std::string path = dir / "prefs.dat";
  clsDocSetup d(path, kCp, "Img");
  ASSERT_TRUE(d.SavePrintPref());
  std::string after = testsupport::readFile(path);
  Fixture f = defaultRecord("Img");
  f.text(259, 40, "");
  f.text(564, 40, "");
  f.i16(303, 0);
  f.i16(604, 0);
  f.i16(606, 0);
  f.i16(608, 0);
  EXPECT_EQ(after, f.bytes);
}

}  // namespace
}  // namespace talvik
