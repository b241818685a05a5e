#include "print/core/doc_setup.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "print/core/testing/job_doubles.h"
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

// Message boxes of the code under test, each with what the watched folder held while it was up.
class BoxWatcher : public testing::FakeWindows {
 public:
  BoxWatcher(testing::Log& log, std::filesystem::path folder)
      : FakeWindows(log), folder_(std::move(folder)) {}
  void messageBox(const std::string& text, const std::string&, MessageIcon) override {
    texts += text + "; ";
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    std::string listed;
    for (const auto& e : entries) listed += (listed.empty() ? "" : " ") + e;
    whileUp.push_back(listed);
  }
  std::string texts;
  std::vector<std::string> whileUp;

 private:
  std::filesystem::path folder_;
};

// In a test's child: a write past a third of a record fails with "File too large" (the signal that would
// end the child is ignored), as a disk that fills while the file is written. False when no limit can be set.
bool failWritesPastAThirdOfARecord() {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{kPrintPrefRecordSize / 3, kPrintPrefRecordSize / 3};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A save that cannot be written whole (here the file-size limit stops it a third of the way into the
// record, as a disk that fills would) fails with its reason and leaves the file byte for byte, and leaves
// no temporary, not even while its box is up; bytes past the record and the file's mode are kept by a save
// that works.
TEST(PrintPrefs, ASaveIsWholeOrTheFileStaysByteForByte) {
  testsupport::TempDir dir;
  const std::string path = dir / "prefs.dat";
  const std::string old(100, 'o');  // shorter than a record: the save must grow it
  testsupport::writeFile(path, old);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string answer = testsupport::textOfChild([&]() -> std::string {
    if (!failWritesPastAThirdOfARecord()) return "no file-size limit";
    testing::Log log;
    BoxWatcher windows(log, dir.path());
    services().windows = &windows;
    clsDocSetup d(path, kCp, "");
    d.ReadOrderPrintPref();
    d.setHeaderSize(24);
    const bool saved = d.SavePrintPref();
    services().windows = nullptr;
    std::string wrong;
    if (saved) wrong += "reported as saved; ";
    if (d.lastError().find("File too large") == std::string::npos ||
        d.lastError().find(path) == std::string::npos)
      wrong += "the reason is not the cause: " + d.lastError() + "; ";
    if (windows.texts.find("Unable To Save Changes To Print Preference File") == std::string::npos ||
        windows.texts.find("File too large") == std::string::npos)
      wrong += "the user is not told why: " + windows.texts + "; ";
    if (windows.whileUp != std::vector<std::string>{"prefs.dat"})
      wrong +=
          "a box came while the save's temporary stood: " + ::testing::PrintToString(windows.whileUp) + "; ";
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

// Where PRINTPREF leads decides how the file is read and saved: through the user's own link, where it leads
// (as the INI files are), never through another user's; a shared file the user may write in a folder the
// user may not, in place, keeping its owner, mode and links; and a failure names its reason once any
// temporary of the save is gone. Rows marked as nobody's run in a child that drops to that user.
TEST(PrintPrefs, TheFileIsReadAndSavedWhereTheUserMayWriteIt) {
  namespace fs = std::filesystem;
  enum class Link { None, Own, Nobodys };
  const struct {
    const char* what;
    bool asNobody;
    Link link;
    mode_t fileMode;
    std::size_t fileSize;  // of the stored record, before the save
    bool saved;
    const char* reason;  // in the box of a save that fails
  } rows[] = {
      {"the user's own link", false, Link::Own, 0600, kPrintPrefRecordSize, true, ""},
      {"another user's link", false, Link::Nobodys, 0600, kPrintPrefRecordSize, false,
       "a link another user made"},
      {"a shared file in a folder the user may not write", true, Link::None, 0666, kPrintPrefRecordSize, true,
       ""},
      {"a shared file shorter than a record", true, Link::None, 0666, 1000, true, ""},
      {"the user's own link to a shared file", true, Link::Nobodys, 0666, kPrintPrefRecordSize, true, ""},
      {"a shared file the user may only read", true, Link::None, 0644, kPrintPrefRecordSize, false,
       "Permission denied"},
  };
  testsupport::SkippedRows skipped;
  unsigned nobodyUid = 0, nobodyGid = 0;
  const bool root = testsupport::canRunAsNobody() && testsupport::nobodyIds(&nobodyUid, &nobodyGid);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if ((row.asNobody || row.link == Link::Nobodys) && !root) {
      skipped.add(row.what, "needs root to act as another user");
      continue;
    }
    testsupport::ReadableTempDir dir;
    const fs::path shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    const fs::path file = shared / "prefs.dat";
    const fs::path hardLink = shared / "also.dat";
    Fixture stored = defaultRecord("");
    stored.text(4, 255, "Shared head");
    const std::string before = stored.bytes.substr(0, row.fileSize);
    testsupport::writeFile(file, before);
    ASSERT_EQ(::chmod(file.c_str(), row.fileMode), 0);
    ASSERT_EQ(::link(file.c_str(), hardLink.c_str()), 0);
    std::string prefPath = file;
    if (row.link != Link::None) {
      prefPath = dir / "mine.dat";
      if (row.link == Link::Own && !row.asNobody) {
        fs::create_symlink(file, prefPath);
      } else {
        ASSERT_TRUE(testsupport::plantLinkAsNobody(prefPath, file));
      }
    }
    struct stat was {};
    ASSERT_EQ(::stat(file.c_str(), &was), 0);

    const std::string answer = testsupport::textOfChild([&]() -> std::string {
      if (row.asNobody &&
          (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGid) != 0 || ::setuid(nobodyUid) != 0))
        return "cannot become nobody";
      testing::Log log;
      BoxWatcher windows(log, shared);
      services().windows = &windows;
      clsDocSetup d(prefPath, kCp, "");
      d.ReadOrderPrintPref();
      std::string said;
      const bool readThrough = row.link != Link::Nobodys || row.asNobody;  // another user's link is not
      if ((d.HeaderText() == "Shared head") != readThrough)
        said += "read \"" + d.HeaderText() + "\" (" + d.lastError() + "); ";
      d.setHeaderText("Saved here");
      const bool saved = d.SavePrintPref();
      services().windows = nullptr;
      if (saved != row.saved) said += saved ? "saved; " : "not saved: " + windows.texts + "; ";
      if (!saved && windows.texts.find(row.reason) == std::string::npos)
        said += "the box names no reason: " + windows.texts + "; ";
      if (windows.whileUp != std::vector<std::string>(saved ? 0 : 1, "also.dat prefs.dat"))
        said += "boxes came while the folder held: " + ::testing::PrintToString(windows.whileUp) + "; ";
      return said;
    });
    if (skipped.skippedBy(row.what, answer)) continue;
    EXPECT_EQ(answer, "");
    const std::string after = testsupport::readFile(file);
    if (row.saved) {
      ASSERT_EQ(after.size(), kPrintPrefRecordSize);
      EXPECT_EQ(after.substr(4, 12), "Saved here  ");
      EXPECT_EQ(after.substr(259), stored.bytes.substr(259)) << "the rest of the record as it was";
    } else {
      EXPECT_EQ(after, before) << "the file changed";
    }
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, was.st_uid);
    EXPECT_EQ(now.st_mode & 07777, row.fileMode);
    if (row.asNobody) {
      EXPECT_EQ(now.st_ino, was.st_ino) << "written in place";
      EXPECT_EQ(testsupport::readFile(hardLink), after) << "the other link sees the same file";
    }
    if (row.link != Link::None) {
      EXPECT_TRUE(fs::is_symlink(prefPath)) << "the link stays a link";
    }
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(shared)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"also.dat", "prefs.dat"})) << "a temporary was left";
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped.list();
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
