#include "installer/bootstrapper/package/package_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "installer/bootstrapper/foundation/messages/error_ids.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "installer/bootstrapper/package/folder_package.h"
#include "platform/system/file_io.h"
#include "platform/system/volume.h"
#include "tests/installer/bootstrapper/package/package_test_util.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using pkgtest::fatalId;
using testsupport::readFile;
using testsupport::writeFile;

struct ManagerTest : ::testing::Test {
  testsupport::TempDir dir;
  fs::path out = dir / "out";
  void SetUp() override { fs::create_directory(out); }
  // A plain package holding the given files (raw entries written by hand, any names).
  fs::path makePackage(const std::string& file,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string bytes;
    for (const auto& [n, d] : entries) bytes += pkgtest::rawEntry(n, d);
    writeFile(dir / file, bytes);
    return dir / file;
  }
};

TEST_F(ManagerTest, ExtractsOnceAndFirstRegisteredWins) {
  fs::create_directory(dir / "folder");
  writeFile(dir / "folder" / "Shared.txt", "from folder");
  writeFile(dir / "folder" / "only.txt", "folder only");
  CPackageManager m;
  m.AddPackage(makePackage("p.pkg", {{"shared.txt", "from package"}, {"b", "bee"}}).string());
  m.AddPackage((dir / "P.PKG").string());  // same path in other capitalisation: ignored
  m.AddPackage((dir / "folder").string());
  m.AddPackage((dir / "nothing-here").string());
  m.SetOutputDirectory(out);

  const std::string path = m.GetFile("SHARED.TXT", nullptr, nullptr);
  EXPECT_EQ(path, (out / "shared.txt").string());
  EXPECT_EQ(readFile(path), "from package");
  fs::remove(path);
  EXPECT_EQ(m.GetFile("shared.txt", nullptr, nullptr), path);  // served from the map, not extracted again
  EXPECT_FALSE(fs::exists(path));

  EXPECT_EQ(readFile(m.GetFile("sub\\dir/only.txt", nullptr, nullptr)), "folder only");
  EXPECT_TRUE(fs::exists(out / "only.txt"));
  EXPECT_EQ(m.GetFileSize("b"), 3u);
  EXPECT_TRUE(m.FileExists("only.txt"));
  EXPECT_FALSE(m.FileExists("absent"));
  EXPECT_EQ(fatalId([&] { m.GetFile("absent", nullptr, nullptr); }), kErrFileNotInPackage);
}

TEST_F(ManagerTest, ListsSortedWithoutRepeats) {
  fs::create_directory(dir / "folder");
  writeFile(dir / "folder" / "A", "x");
  fs::create_directory(dir / "folder" / "subdir");
  CPackageManager m;
  m.AddPackage(makePackage("p.pkg", {{"b", "1"}, {"a", "2"}}).string());
  m.AddPackage((dir / "folder").string());
  EXPECT_EQ(std::string(m.GetAllFilenames()), "a,b");
}

TEST_F(ManagerTest, MatchingNamesWithScriptExpressions) {
  CPackageManager m;
  m.AddPackage(makePackage("p.pkg", {{"a", ""},
                                     {"b", ""},
                                     {"setup.exe", ""},
                                     {"kvop1.dll", ""},
                                     {"kvop22.dll", ""},
                                     {"readme 2.txt", ""},
                                     {"x.dll.bak", ""}})
                   .string());
  EXPECT_EQ(std::string(m.GetMatchingFilenames("^[ab]$")), "b,a");
  EXPECT_EQ(std::string(m.GetMatchingFilenames("(")), "");
  EXPECT_EQ(std::string(m.GetMatchingFilenames("SETUP\\.EXE")), "setup.exe");
  EXPECT_EQ(std::string(m.GetMatchingFilenames("^kvop\\d\\.dll$")), "kvop1.dll");
  EXPECT_EQ(std::string(m.GetMatchingFilenames("^kvop\\z\\.dll$")), "kvop22.dll,kvop1.dll");
  EXPECT_EQ(std::string(m.GetMatchingFilenames("\\.dll$")), "kvop22.dll,kvop1.dll");
  EXPECT_EQ(std::string(m.GetMatchingFilenames("\\w\\b\\d")), "readme 2.txt");
  EXPECT_EQ(std::string(m.GetMatchingFilenames("^{\\a+}\\.exe$")), "setup.exe");
  EXPECT_EQ(std::string(m.GetMatchingFilenames("^[\\d]")), "");
  EXPECT_EQ(TranslateScriptExpression("{\\d}[{}]\\."), "([0-9])[{}]\\.");
}

TEST_F(ManagerTest, StaleTargetsAndUnsafeNames) {
  CPackageManager m;
  m.AddPackage(makePackage("p.pkg", {{"f", "new"},
                                     {"d", "x"},
                                     {"l", "link"},
                                     {"..", "up"},
                                     {".", "dot"},
                                     {"bad\x01name", "ctl"},
                                     {"..\\escape", "esc"}})
                   .string());
  m.SetOutputDirectory(out);
  writeFile(out / "f", "stale");
  EXPECT_EQ(readFile(m.GetFile("f", nullptr, nullptr)), "new");
  fs::create_directory(out / "d");
  try {
    m.GetFile("d", nullptr, nullptr);
    ADD_FAILURE() << "a folder at the target was taken for the file";
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrOpenFile);
    EXPECT_EQ(e.lastError, 1006u);  // ERROR_FILE_INVALID
  }
  // A link planted at the target is replaced, never followed.
  writeFile(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", out / "l");
  EXPECT_EQ(readFile(m.GetFile("l", nullptr, nullptr)), "link");
  EXPECT_EQ(readFile(dir / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(out / "l"));

  for (const char* bad : {"..", ".", "bad\x01name", "", "dir/"})
    EXPECT_EQ(fatalId([&] { m.GetFile(bad, nullptr, nullptr); }), kErrFileInvalidData) << bad;
  // A name with a directory part lands under its file-name part inside the folder.
  EXPECT_EQ(m.GetFile("..\\escape", nullptr, nullptr), (out / "escape").string());
  EXPECT_FALSE(fs::exists(dir / "escape"));
}

bool cancelAfterFirstBlock(void* ctx, const char*, uint64_t, uint64_t) {
  return ++*static_cast<int*>(ctx) < 2;
}

// The output folder is reached only under the shared-folder rule: behind a link another user left in a
// sticky, world-writable folder nothing is removed or made, and the reason names the link; the folder
// owner's link is followed.
TEST_F(ManagerTest, NoLinkOfAnotherUserLeadsTheOutputElsewhere) {
  const fs::path shared = dir / "shared", link = shared / "out", victims = dir / "victims";
  const fs::path package = makePackage("p.pkg", {{"a.txt", "new"}});
  for (const auto& row : testsupport::kSharedFolderLinkCases) {
    SCOPED_TRACE(row.what);
    if (!testsupport::plantSharedFolderLink(row, shared, link, victims))
      GTEST_SKIP() << "no other user's link (not root)";
    writeFile(victims / "a.txt", "keep me");
    CPackageManager m;
    m.AddPackage(package.string());
    m.SetOutputDirectory(link.string());
    std::string failure;
    try {
      EXPECT_EQ(readFile(m.GetFile("a.txt", nullptr, nullptr)), "new");
    } catch (const CFatalException& e) {
      failure = std::to_string(e.id) + " " + e.payloadOne;
    }
    EXPECT_EQ(failure, row.followed ? ""
                                    : std::to_string(kErrGeneric) + " " +
                                          platform::system::foreignLinkReason(link.string()));
    EXPECT_EQ(readFile(victims / "a.txt"), row.followed ? "new" : "keep me");
  }
}

// The clean-up removes the files the run made where it made them: another user who owns the output folder
// in a shared folder and swaps it for a link, or a file in it for another, meanwhile makes nothing else go.
TEST_F(ManagerTest, CleanupRemovesOnlyTheFilesItMade) {
  const fs::path shared = dir / "shared", outdir = shared / "out", victims = dir / "victims";
  const fs::path package = makePackage("p.pkg", {{"a.txt", "new"}});
  unsigned uid = 0, gid = 0;
  if (!testsupport::makeSharedFolder(shared) || !testsupport::nobodyIds(&uid, &gid))
    GTEST_SKIP() << "no other user's folder (not root)";
  for (const bool folderLink : {true, false}) {
    SCOPED_TRACE(folderLink ? "the folder swapped for a link" : "the file swapped for another");
    fs::remove_all(outdir);
    fs::remove_all(shared / "moved");
    fs::remove_all(victims);
    fs::create_directory(outdir);
    ASSERT_EQ(::chown(outdir.c_str(), uid, gid), 0);  // made by nobody
    fs::create_directory(victims);
    fs::permissions(victims, fs::perms::owner_all, fs::perm_options::replace);
    writeFile(victims / "a.txt", "keep me");
    CPackageManager m;
    m.SetOutputDirectory(outdir.string());
    m.ExtractPackage(package.string(), nullptr, nullptr);
    ASSERT_EQ(readFile(outdir / "a.txt"), "new");
    if (folderLink) {
      // The folder's owner moves it away and leaves a link to the victims' folder in its place.
      fs::rename(outdir, shared / "moved");
      ASSERT_TRUE(testsupport::plantLinkAsNobody(outdir, victims));
    } else {
      fs::rename(outdir / "a.txt", outdir / "a.old");
      writeFile(outdir / "a.txt", "the owner's own");
    }
    m.Cleanup();
    EXPECT_EQ(readFile(victims / "a.txt"), "keep me");
    if (!folderLink) {
      EXPECT_EQ(readFile(outdir / "a.txt"), "the owner's own");
    }
  }
}

// The folder the run made is removed where it was made: another user who owns a folder on its way in a
// shared folder and swaps that for a link meanwhile makes no folder of the same name elsewhere go.
TEST_F(ManagerTest, CleanupRemovesOnlyTheFolderItMade) {
  const fs::path shared = dir / "shared", theirs = shared / "theirs", victims = dir / "victims";
  unsigned uid = 0, gid = 0;
  if (!testsupport::makeSharedFolder(shared) || !testsupport::nobodyIds(&uid, &gid))
    GTEST_SKIP() << "no other user's folder (not root)";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), uid, gid), 0);  // made by nobody
  fs::create_directories(victims / "made" / "below");
  writeFile(victims / "made" / "below" / "victim", "keep me");
  CPackageManager m;
  m.SetOutputDirectory((theirs / "made" / "below").string());
  ASSERT_TRUE(fs::is_directory(theirs / "made" / "below"));
  // The folder's owner moves it away and leaves a link to the victims' folder in its place.
  fs::rename(theirs, shared / "moved");
  ASSERT_TRUE(testsupport::plantLinkAsNobody(theirs, victims));
  m.Cleanup();
  EXPECT_EQ(readFile(victims / "made" / "below" / "victim"), "keep me");
}

// The folder the run made is removed only while its name still holds it: a folder that whoever may write
// its parent put there after moving the run's away is not the run's, and stays with all it holds; the
// files the run extracted go from the folder it made, wherever that is by then.
TEST_F(ManagerTest, CleanupLeavesAFolderPutInPlaceOfTheOneItMade) {
  const fs::path package = makePackage("p.pkg", {{"a.txt", "new"}});
  for (const bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "a run folder the caller made" : "a folder SetOutputDirectory made");
    const fs::path made = dir / "made", below = made / "below", moved = dir / "made.moved";
    fs::remove_all(made);
    fs::remove_all(moved);
    CPackageManager m;
    if (adopted) {
      fs::create_directory(made);
      int folder = -1;
      ASSERT_EQ(platform::system::openFolder(made.string(), folder), 0);
      m.AdoptOutputDirectory(made.string(), folder);
    } else {
      m.SetOutputDirectory(below.string());
    }
    const fs::path output = adopted ? made : below;
    m.AddPackage(package.string());
    ASSERT_EQ(readFile(m.GetFile("a.txt", nullptr, nullptr)), "new");
    fs::rename(made, moved);
    fs::create_directories(output);
    writeFile(output / "keep", "not the run's");
    m.Cleanup();
    EXPECT_EQ(readFile(output / "keep"), "not the run's");
    EXPECT_FALSE(fs::exists((adopted ? moved : moved / "below") / "a.txt"));
  }
}

// A group that is cancelled takes back the files it made where it made them: the output folder's owner
// swapping it for a link while the group is written makes no file of an entry's name elsewhere go.
TEST_F(ManagerTest, ACancelledGroupRemovesOnlyTheFilesItMade) {
  const fs::path shared = dir / "shared", theirs = shared / "theirs", victims = dir / "victims";
  unsigned uid = 0, gid = 0;
  if (!testsupport::makeSharedFolder(shared) || !testsupport::nobodyIds(&uid, &gid))
    GTEST_SKIP() << "no other user's folder (not root)";
  const fs::path package = makePackage("p.pkg", {{"a.txt", "new"}});
  fs::create_directories(theirs / "out");
  ASSERT_EQ(::chown(theirs.c_str(), uid, gid), 0);  // made by nobody
  fs::create_directories(victims / "out");
  writeFile(victims / "out" / "a.txt", "keep me");
  CPackageManager m;
  m.SetOutputDirectory((theirs / "out").string());
  struct Swap {
    fs::path shared, theirs, victims;
    bool planted = false;
  } swap{shared, theirs, victims};
  // While the group is written, the folder's owner moves it away and leaves a link in its place; the
  // extraction is then cancelled.
  const auto swapAndCancel = [](void* context, const char*, uint64_t, uint64_t) {
    auto& s = *static_cast<Swap*>(context);
    if (!s.planted) {
      fs::rename(s.theirs, s.shared / "moved");
      s.planted = testsupport::plantLinkAsNobody(s.theirs, s.victims);
    }
    return false;
  };
  EXPECT_EQ(fatalId([&] { m.ExtractPackage(package.string(), swapAndCancel, &swap); }), kErrUserCancel);
  ASSERT_TRUE(swap.planted);
  EXPECT_EQ(readFile(victims / "out" / "a.txt"), "keep me");
}

TEST_F(ManagerTest, FailedOrCancelledExtractionIsNeverServedLater) {
  std::string damaged = pkgtest::fixture("zip_entry.pkg");
  damaged[4 + 16 + 4 + 20] ^= 0x55;
  writeFile(dir / "z.pkg", damaged);
  writeFile(dir / "big", pkgtest::mixedData(3 * 1048576));
  {
    CBzipPackage p;
    p.OpenPackage(dir / "big.pkg", CBzipPackage::kReadWrite);
    p.AddFile(dir / "big", nullptr, nullptr);
  }
  CPackageManager m;
  m.AddPackage((dir / "z.pkg").string());
  m.AddPackage((dir / "big.pkg").string());
  m.SetOutputDirectory(out);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(fatalId([&] { m.GetFile("data.txt", nullptr, nullptr); }), kErrRead);
    EXPECT_FALSE(fs::exists(out / "data.txt"));
    int calls = 0;
    EXPECT_EQ(fatalId([&] { m.GetFile("big", &cancelAfterFirstBlock, &calls); }), kErrUserCancel);
    EXPECT_FALSE(fs::exists(out / "big"));
  }
  EXPECT_EQ(readFile(m.GetFile("big", nullptr, nullptr)), readFile(dir / "big"));
}

TEST_F(ManagerTest, ExtractPackageAndCleanupRemoveOnlyWhatTheRunMade) {
  const fs::path pkg = makePackage("p.pkg", {{"one", "1"}, {"two", "2"}});
  writeFile(out / "unrelated", "mine");
  {
    CPackageManager m;
    m.SetOutputDirectory(out);  // exists: not created by the run
    m.ExtractPackage(pkg.string(), nullptr, nullptr);
    EXPECT_EQ(readFile(out / "one"), "1");
    EXPECT_EQ(readFile(out / "two"), "2");
    m.Cleanup();
    EXPECT_FALSE(fs::exists(out / "one"));
    EXPECT_TRUE(fs::exists(out / "unrelated"));
  }
  {
    // The run creates new/a/b; then the output moves to an existing folder. Clean-up removes new and
    // what was extracted, never the existing folder.
    CPackageManager m;
    m.SetOutputDirectory((dir / "new" / "a" / "b").string());
    EXPECT_TRUE(fs::is_directory(dir / "new" / "a" / "b"));
    m.ExtractPackage(pkg.string(), nullptr, nullptr);
    m.SetOutputDirectory(out);
    m.GetFile("one", nullptr, nullptr);
    m.Cleanup();
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_TRUE(fs::exists(out / "unrelated"));
    EXPECT_FALSE(fs::exists(out / "one"));
  }
  {
    // With the temporary folder as output only the extracted files go.
    CPackageManager m;
    const std::string temp = CFilePath::GetSystemPath(0);
    m.ExtractPackage(pkg.string(), nullptr, nullptr);
    EXPECT_TRUE(fs::exists(fs::path(temp) / "one"));
    m.Cleanup();
    EXPECT_FALSE(fs::exists(fs::path(temp) / "one"));
    EXPECT_TRUE(fs::is_directory(temp));
  }
  CPackageManager m;
  writeFile(dir / "afile", "");
  m.SetOutputDirectory((dir / "afile").string());  // a file: the old folder stays
  EXPECT_EQ(m.GetOutputDirectory(), CFilePath::GetSystemPath(0));
}

TEST_F(ManagerTest, ExtractPackageKeepsSearchOrderAndUndoesAFailedStream) {
  fs::create_directory(dir / "folder");
  writeFile(dir / "folder" / "two", "from the folder");
  const fs::path pkg = makePackage("p.pkg", {{"one", "1"}, {"two", "2"}, {"three", "3"}});
  {
    CPackageManager m;
    m.SetOutputDirectory(out);
    m.AddPackage((dir / "folder").string());
    m.ExtractPackage(pkg.string(), nullptr, nullptr);
    EXPECT_EQ(readFile(out / "two"), "from the folder");
    EXPECT_EQ(readFile(out / "three"), "3");
    m.Cleanup();
  }
  // A damaged block in the last entry: nothing of the stream is left, nothing is served later.
  std::string bytes = pkgtest::rawEntry("a", "aaaa") + pkgtest::fixture("zip_entry.pkg");
  bytes[pkgtest::rawEntry("a", "aaaa").size() + 4 + 16 + 4 + 20] ^= 0x55;
  writeFile(dir / "bad.pkg", bytes);
  CPackageManager m;
  m.SetOutputDirectory(out);
  EXPECT_EQ(fatalId([&] { m.ExtractPackage((dir / "bad.pkg").string(), nullptr, nullptr); }), kErrRead);
  EXPECT_FALSE(fs::exists(out / "a"));
  EXPECT_FALSE(fs::exists(out / "data.txt"));
  EXPECT_EQ(readFile(m.GetFile("a", nullptr, nullptr)), "aaaa");
}

// A folder registered by ExtractPackage gives its files one by one (it has no block stream), and a package
// without entries extracts nothing.
TEST_F(ManagerTest, ExtractPackageOfAFolderOrOfNoEntries) {
  fs::create_directory(dir / "folder");
  writeFile(dir / "folder" / "a.txt", "a");
  writeFile(dir / "folder" / "b.txt", "b");
  CPackageManager m;
  m.SetOutputDirectory(out);
  m.ExtractPackage((dir / "folder").string(), nullptr, nullptr);
  EXPECT_EQ(readFile(out / "a.txt"), "a");
  EXPECT_EQ(readFile(out / "b.txt"), "b");
  m.ExtractPackage(makePackage("empty.pkg", {}).string(), nullptr, nullptr);
  EXPECT_EQ(m.ListAllFilenames(), (std::vector<std::string>{"a.txt", "b.txt"}));
  m.Cleanup();
  EXPECT_TRUE(fs::is_empty(out));
}

// Names with one file-name part go to one file of the output folder. Once the file a name was served from is
// gone (replaced for another name whose extraction then failed, was cancelled or had no room), asking for
// that name again extracts it again instead of handing out the path of a missing or foreign file. Each way
// in: one file at a time, and a whole package in groups (the second name alone in the second group).
TEST_F(ManagerTest, ANameWhoseFileWasReplacedIsExtractedAgain) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 63; ++i) entries.emplace_back("e" + std::to_string(100 + i), "e");
  entries.emplace_back("x\\a", "from x");
  entries.emplace_back("y\\a", std::string(1000, 'y'));
  const fs::path pkg = makePackage("p.pkg", entries);
  struct Cancel {
    static bool cb(void*, const char* name, uint64_t, uint64_t) { return std::string(name) != "y\\a"; }
  };
  struct FreeSpace {
    explicit FreeSpace(bool little) {
      if (little) platform::system::setFreeBytesForTesting([](const std::string&) { return uint64_t(1000); });
    }
    ~FreeSpace() { platform::system::setFreeBytesForTesting(nullptr); }
  };
  struct Case {
    const char* what;
    bool wholePackage;
    bool littleSpace;  // room for x's file, none for y's
    int id;            // of the failure for y, -1 when y is extracted
  };
  const Case cases[] = {
      {"y cancelled", false, false, kErrUserCancel},
      {"no room for y", false, true, kErrDiskSpace},
      {"y extracted", false, false, -1},
      {"y's group cancelled", true, false, kErrUserCancel},
      {"no room for y's group", true, true, kErrDiskSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CPackageManager m;
    m.AddPackage(pkg.string());
    m.SetOutputDirectory(out);
    {
      FreeSpace space(c.littleSpace);
      PackageProgressCallback callback = c.id == kErrUserCancel ? &Cancel::cb : nullptr;
      if (c.wholePackage) {
        EXPECT_EQ(fatalId([&] { m.ExtractPackage(pkg.string(), callback, nullptr); }), c.id);
      } else {
        EXPECT_EQ(readFile(m.GetFile("x\\a", nullptr, nullptr)), "from x");
        EXPECT_EQ(fatalId([&] { m.GetFile("y\\a", callback, nullptr); }), c.id);
      }
    }
    const std::string path = m.GetFile("x\\a", nullptr, nullptr);
    EXPECT_EQ(path, (out / "a").string());
    EXPECT_EQ(fs::exists(path) ? readFile(path) : "(missing)", "from x");
    m.Cleanup();
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// Extraction needs more free space than the file takes: a file exactly as large as the free space fails with
// 17 and leaves nothing, one byte less is extracted. The volume's free space is fixed for the test.
TEST_F(ManagerTest, FileAsLargeAsTheFreeSpaceFailsWithSeventeen) {
  constexpr uint64_t kFree = 1000;
  struct FixedFreeSpace {
    FixedFreeSpace() {
      platform::system::setFreeBytesForTesting([](const std::string&) { return kFree; });
    }
    ~FixedFreeSpace() { platform::system::setFreeBytesForTesting(nullptr); }
  };
  std::optional<FixedFreeSpace> fixed;
  fixed.emplace();
  const fs::path pkg =
      makePackage("p.pkg", {{"exact", std::string(kFree, 'e')}, {"less", std::string(kFree - 1, 'l')}});
  CPackageManager m;
  m.AddPackage(pkg.string());
  m.SetOutputDirectory(out);
  EXPECT_EQ(fatalId([&] { m.GetFile("exact", nullptr, nullptr); }), kErrDiskSpace);
  EXPECT_FALSE(fs::exists(out / "exact"));
  EXPECT_EQ(readFile(m.GetFile("less", nullptr, nullptr)), std::string(kFree - 1, 'l'));
  m.Cleanup();
  // The same check holds when a whole package is extracted in one stream.
  EXPECT_EQ(fatalId([&] { m.ExtractPackage(pkg.string(), nullptr, nullptr); }), kErrDiskSpace);
  EXPECT_TRUE(fs::is_empty(out));
  fixed.reset();
  EXPECT_EQ(readFile(m.GetFile("exact", nullptr, nullptr)), std::string(kFree, 'e'));
}

TEST_F(ManagerTest, FolderPackage) {
  fs::create_directory(dir / "f");
  writeFile(dir / "f" / "Data.bin", pkgtest::mixedData(1048576));
  CFolderPackage f;
  EXPECT_EQ(fatalId([&] { f.SetFolder((dir / "missing").string()); }), kErrBadArguments);
  f.SetFolder((dir / "f").string());
  EXPECT_TRUE(f.FileExists("x/Data.bin"));
  EXPECT_FALSE(f.FileExists(".."));
  EXPECT_EQ(f.GetFileSize("Data.bin"), 1048576u);
  EXPECT_EQ(std::string(f.GetAllFilenames()), "Data.bin");
  EXPECT_EQ(fatalId([&] { f.FileExists(nullptr); }), kErrBadArguments);
  std::vector<uint64_t> steps;
  auto cb = [](void* ctx, const char*, uint64_t done, uint64_t) {
    static_cast<std::vector<uint64_t>*>(ctx)->push_back(done);
    return true;
  };
  FILE* o = std::fopen((dir / "copy").c_str(), "w");
  f.GetFile("Data.bin", fileno(o), cb, &steps);
  std::fclose(o);
  EXPECT_EQ(readFile(dir / "copy"), readFile(dir / "f" / "Data.bin"));
  EXPECT_EQ(steps, (std::vector<uint64_t>{0, 1048576, 0}));  // a whole-MiB file ends with an empty piece
  EXPECT_EQ(fatalId([&] { f.GetFile("none", 1, nullptr, nullptr); }), kErrFileNotInPackage);
}

// Names reach a folder package lower-cased from the manager, as package entries are; the files keep their
// capitals on disk and are found, sized, listed and extracted all the same.
TEST_F(ManagerTest, FolderPackageFindsNamesWithCapitals) {
  fs::create_directory(dir / "f");
  writeFile(dir / "f" / "A.bin", std::string(1500, 'a'));
  writeFile(dir / "f" / "MixedCase.TXT", "mixed");
  writeFile(dir / "f" / "lower.txt", "lower");
  CPackageManager m;
  m.SetOutputDirectory(out.string());
  m.AddPackage((dir / "f").string());
  EXPECT_EQ(m.ListAllFilenames(), (std::vector<std::string>{"a.bin", "lower.txt", "mixedcase.txt"}));
  const struct {
    const char* asked;
    uint64_t size;
    const char* content;
  } cases[] = {{"a.bin", 1500, nullptr},      {"A.BIN", 1500, nullptr},  {"mixedcase.txt", 5, "mixed"},
               {"MIXEDCASE.txt", 5, "mixed"}, {"lower.txt", 5, "lower"}, {"LOWER.TXT", 5, "lower"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_TRUE(m.FileExists(c.asked));
    EXPECT_EQ(m.GetFileSize(c.asked), c.size);
  }
  EXPECT_EQ(readFile(m.GetFile("a.bin", nullptr, nullptr)), std::string(1500, 'a'));
  EXPECT_EQ(readFile(m.GetFile("MixedCase.txt", nullptr, nullptr)), "mixed");
  EXPECT_FALSE(m.FileExists("a.bi"));

  // Two files differing only in case: the exact name first, else the first in byte order.
  writeFile(dir / "f" / "Two.txt", "upper");
  writeFile(dir / "f" / "two.txt", "lower");
  writeFile(dir / "f" / "tWo.txt", "other");
  CFolderPackage f;
  f.SetFolder((dir / "f").string());
  EXPECT_EQ(f.GetFileSize("two.txt"), 5u);
  FILE* o = std::fopen((dir / "copy").c_str(), "w");
  f.GetFile("TWO.TXT", fileno(o), nullptr, nullptr);
  std::fclose(o);
  EXPECT_EQ(readFile(dir / "copy"), "upper");  // "Two.txt" sorts before "tWo.txt" and "two.txt"
}

// Only regular files are packages or folder files: a device never ends and a pipe blocks, so neither is
// read, and a package path naming one is refused at once.
TEST_F(ManagerTest, DevicesAndPipesAreNoPackageAndNoFolderFile) {
  fs::create_directory(dir / "f");
  ASSERT_EQ(::mkfifo((dir / "f" / "pipe.bin").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "f" / "zero.bin");
  ::alarm(30);  // a hang ends the test instead of the suite's time-out
  CFolderPackage f;
  f.SetFolder((dir / "f").string());
  EXPECT_TRUE(f.ListFilenames().empty());
  for (const char* name : {"pipe.bin", "zero.bin"}) {
    EXPECT_FALSE(f.FileExists(name)) << name;
    EXPECT_EQ(f.GetFileSize(name), 0u) << name;
    EXPECT_EQ(fatalId([&] { f.GetFile(name, 1, nullptr, nullptr); }), kErrFileNotInPackage) << name;
  }
  for (const fs::path& p : {dir / "f" / "pipe.bin", dir / "f" / "zero.bin", fs::path("/dev/null")}) {
    CBzipPackage pk;
    EXPECT_EQ(fatalId([&] { pk.OpenPackage(p.string(), CBzipPackage::kReadOnly); }), kErrFileNotInPackage)
        << p;
    EXPECT_EQ(fatalId([&] { pk.OpenPackage(p.string(), CBzipPackage::kReadWrite); }), kErrFileNotInPackage)
        << p;
    CPackageManager m;
    m.AddPackage(p.string());
    EXPECT_TRUE(m.ListAllFilenames().empty()) << p;
  }
  ::alarm(0);
}

}  // namespace
