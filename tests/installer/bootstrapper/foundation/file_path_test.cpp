/*
 * Exercises CFilePath against a real file system, each test working inside a fresh
 * testsupport::TempDir. The tests cover string operations first, then existence checks,
 * attributes, copies, folder creation and removal, system folder lookup and free space. Copy,
 * folder-creation and open tests also check that a failure leaves the source, the destination and
 * any link target unchanged. They also check the code that platform::system::lastError or a
 * CFatalException reports. Apart from the process's environment and current directory, which
 * ExpandFolderNames is checked not to change, no test depends on another.
 */
#include "installer/bootstrapper/foundation/system/file_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/system/scope_guard.h"
#include "tests/support/private_env.h"
#include "tests/support/process_resources.h"
#include "tests/support/program_runner.h"

namespace fs = std::filesystem;

namespace {

// String-only checks. GetExtension returns the whole name when there is no dot, and it looks for
// the dot across separators, so "C:\\a.b\\file" gives "b\\file". AppendDirectory turns backslashes
// into '/' and keeps the trailing separator. Append adds only the file name of its argument.
// AddBackslash leaves an empty path empty and adds nothing after an existing backslash.
TEST(FilePath, TextOperations) {
  EXPECT_EQ(CFilePath("name").GetExtension(), "name");
  EXPECT_EQ(CFilePath("C:\\a.b\\file").GetExtension(), "b\\file");
  EXPECT_EQ(CFilePath("file.txt").GetDirectory(), "");
  EXPECT_EQ(CFilePath("C:/x/y").GetDirectory(), "C:/x");
  EXPECT_EQ(CFilePath("/top").GetDirectory(), "/");
  EXPECT_EQ(CFilePath("a\\b/c.txt").GetFileName(), "c.txt");
  EXPECT_EQ(CFilePath("/usr/x").GetRoot(), "/");
  CFilePath d("/a");
  d.AppendDirectory("\\sub\\");
  EXPECT_EQ(d, "/a/sub/");
  CFilePath f("/a/");
  f.Append("dir\\name.dat");
  EXPECT_EQ(f, "/a/name.dat");
  CFilePath e;
  e.AddBackslash();
  EXPECT_EQ(e, "");
  CFilePath w("C:\\dir\\");
  w.AddBackslash();
  EXPECT_EQ(w, "C:\\dir\\");
}

// MakeFullPath turns backslashes into '/' and resolves "." and "..", so "/a/./b/../c\\d" becomes
// "/a/c/d". It puts the current directory before a relative path and stops ".." at the root. An
// empty path fails instead of becoming the current directory.
TEST(FilePath, MakeFullPath) {
  CFilePath p("/a/./b/../c\\d");
  ASSERT_TRUE(p.MakeFullPath());
  EXPECT_EQ(p, "/a/c/d");
  CFilePath rel("x/y");
  ASSERT_TRUE(rel.MakeFullPath());
  EXPECT_EQ(rel, fs::current_path().string() + "/x/y");
  CFilePath empty;
  EXPECT_FALSE(empty.MakeFullPath());
  CFilePath up("/../..");
  ASSERT_TRUE(up.MakeFullPath());
  EXPECT_EQ(up, "/");
}

TEST(FilePath, TestsAndDelete) {
  testsupport::TempDir dir;
  CFilePath file((dir / "f").string());
  EXPECT_FALSE(file.Exists());
  // Deleting a file that does not exist counts as success.
  EXPECT_TRUE(file.Delete());
  testsupport::writeFile(dir / "f", "x");
  EXPECT_TRUE(file.IsFile());
  EXPECT_FALSE(file.IsDirectory());
  EXPECT_TRUE(file.IsWritable());
  ASSERT_TRUE(file.SetAttributes(CFilePath::kAttributeReadOnly));
  EXPECT_FALSE(file.IsWritable());  // also for root: no write bit means read-only
  // Delete refuses a read-only file, so the attribute is set back to normal before the last delete
  // succeeds.
  EXPECT_FALSE(file.Delete());
  EXPECT_TRUE(file.Exists());
  ASSERT_TRUE(file.SetAttributes(CFilePath::kAttributeNormal));
  EXPECT_TRUE(file.Delete());
  EXPECT_FALSE(file.Exists());
  EXPECT_TRUE(CFilePath(dir.path().string()).IsDirectory());
}

TEST(FilePath, CopyTo) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "a", "data");
  CFilePath a((dir / "a").string());
  // The second argument is failIfExists: the first copy works because b is missing, the same call
  // then fails, and false overwrites.
  EXPECT_TRUE(a.CopyTo((dir / "b").string(), true));
  EXPECT_EQ(testsupport::readFile(dir / "b"), "data");
  EXPECT_FALSE(a.CopyTo((dir / "b").string(), true));
  EXPECT_TRUE(a.CopyTo((dir / "b").string(), false));
  // A folder cannot be a copy source.
  EXPECT_FALSE(CFilePath(dir.path().string()).CopyTo((dir / "c").string(), false));
}

// The destination is replaced, never written through, and a copy onto the source itself destroys nothing.
TEST(FilePath, CopyToReplacesWithoutFollowingLinks) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "src", "new content");
  // The source gets the unusual mode 0741, so matching permissions after the copy show that the
  // bits were carried over and not defaulted.
  fs::permissions(dir / "src", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  testsupport::writeFile(dir / "outside", "keep me");
  fs::create_directory(dir / "folder");
  testsupport::writeFile(dir / "readonly", "protected");
  fs::permissions(dir / "readonly", fs::perms::owner_read, fs::perm_options::replace);
  fs::create_symlink(dir / "outside", dir / "link");
  fs::create_symlink(dir / "src", dir / "linkToSrc");
  const CFilePath src((dir / "src").string());

  // A link planted under the destination's name is replaced by the copy; its target stays as it was.
  ASSERT_TRUE(src.CopyTo((dir / "link").string(), false));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(testsupport::readFile(dir / "link"), "new content");
  EXPECT_EQ(testsupport::readFile(dir / "outside"), "keep me");
  // The source's permission bits come along (an installer program stays executable).
  EXPECT_EQ(fs::status(dir / "link").permissions(), fs::status(dir / "src").permissions());

  struct Refusal {
    const char* what;
    fs::path destination;
    bool failIfExists;
    uint32_t error;
  };
  // The descriptor count taken here is compared at the end, so a refused copy that opened the
  // source and returned without closing it shows up.
  const std::size_t descriptors = testsupport::openDescriptorCount();
  // Each row gives the destination, failIfExists and the lastError code CopyTo must leave. The
  // first two rows reach the same file, directly and through a link, so copying onto the source is
  // caught either way.
  for (const Refusal& r : {Refusal{"the source itself", dir / "src", false, 32},
                           Refusal{"a link to the source", dir / "linkToSrc", false, 32},
                           Refusal{"an existing file with failIfExists", dir / "outside", true, 80},
                           Refusal{"a folder", dir / "folder", false, 5},
                           Refusal{"a read-only file", dir / "readonly", false, 5}}) {
    EXPECT_FALSE(src.CopyTo(r.destination.string(), r.failIfExists)) << r.what;
    EXPECT_EQ(platform::system::lastError(), r.error) << r.what;
  }
  // After every refusal each destination still holds what it held before.
  EXPECT_EQ(testsupport::readFile(dir / "src"), "new content");
  EXPECT_EQ(testsupport::readFile(dir / "outside"), "keep me");
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(testsupport::readFile(dir / "readonly"), "protected");
  // A destination folder that does not exist: nothing is made.
  EXPECT_FALSE(src.CopyTo((dir / "missing" / "x").string(), false));
  // A missing parent folder gives a code of its own, and CopyTo creates no folder to get past it.
  EXPECT_EQ(platform::system::lastError(), 3u);
  EXPECT_EQ(testsupport::openDescriptorCount(), descriptors) << "a refused copy left the source open";
}

// Folder results end in '/'. Index 8 matches the current directory, 9 names an existing file and
// 42 gives an empty string. Folder names are matched without regard to case, with the two document
// names as aliases. APPDATA and PROFILE follow XDG_CONFIG_HOME and HOME, so both must be set when
// this runs.
TEST(FilePath, SystemPaths) {
  EXPECT_EQ(CFilePath::GetSystemPath(0).back(), '/');
  EXPECT_TRUE(CFilePath(CFilePath::GetSystemPath(0)).IsDirectory());
  EXPECT_EQ(CFilePath::GetSystemPath(8), fs::current_path().string() + "/");
  CFilePath self(CFilePath::GetSystemPath(9));
  EXPECT_TRUE(self.IsFile());
  EXPECT_EQ(CFilePath::GetSystemPath(42), "");
  EXPECT_EQ(CFilePath::GetFolderByName("mydocuments"), CFilePath::GetFolderByName("PERSONAL"));
  EXPECT_EQ(CFilePath::GetFolderByName("MyDocuments"), CFilePath::GetFolderByName("personal"));
  EXPECT_EQ(CFilePath::GetFolderByName("APPDATA"), std::string(std::getenv("XDG_CONFIG_HOME")) + "/");
  EXPECT_EQ(CFilePath::GetFolderByName("PROFILE"), std::string(std::getenv("HOME")) + "/");
  EXPECT_EQ(CFilePath::GetFolderByName("BITBUCKET"), "");  // no counterpart here
  EXPECT_EQ(CFilePath::GetFolderByName("NOSUCHWORD"), "");
}

TEST(FilePath, ExpandFolderNames) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "lib");
  testsupport::writeFile(dir / "lib" / "b.so", "");
  testsupport::writeFile(dir / "lib" / "a.so", "");
  const std::string cwd = fs::current_path();
  CFilePath p(dir.path().string() + "/lib/*.so");
  p.ExpandFolderNames();
  // The wildcard is replaced by the first match in sorted order: a.so, although b.so was written
  // first.
  EXPECT_EQ(p, dir.path().string() + "/lib/a.so");
  EXPECT_EQ(fs::current_path().string(), cwd);

  CFilePath words("%APPDATA%/sub/");
  words.ExpandFolderNames();
  // A %NAME% item followed by '/' is expanded, and the trailing separator is dropped, so
  // "%APPDATA%/sub/" ends in "/sub".
  EXPECT_EQ(words, std::string(std::getenv("XDG_CONFIG_HOME")) + "/sub");
  CFilePath windir("%WINDIR%/lib");
  windir.ExpandFolderNames();
  EXPECT_EQ(windir, "/usr/lib");
  CFilePath unknown("%NOPE%/x");
  unknown.ExpandFolderNames();
  // An unknown name stays literal, as does a known one with no counterpart here, shown by the
  // BITBUCKET row below.
  EXPECT_EQ(unknown, "%NOPE%/x");
  // A path written with backslashes is one item: expanded only when the whole of it is one %NAME%.
  struct Case {
    const char* path;
    std::string expanded;
  };
  for (const Case& c : {Case{"%WINDIR%\\lib", "%WINDIR%\\lib"}, Case{"%WINDIR%", "/usr"},
                        Case{"%windir%\\", "%windir%"},  // not one %NAME%; the end loses its separator
                        Case{"%BITBUCKET%/x", "%BITBUCKET%/x"}}) {
    CFilePath p(c.path);
    p.ExpandFolderNames();
    EXPECT_EQ(p, c.expanded) << c.path;
  }
  CFilePath nomatch(dir.path().string() + "/lib/*.dll");
  nomatch.ExpandFolderNames();
  // A pattern that matches nothing is left as written.
  EXPECT_EQ(nomatch, dir.path().string() + "/lib/*.dll");
}

TEST(FilePath, DeleteDirectory) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "t" / "empty");
  fs::create_directories(dir / "t" / "full");
  testsupport::writeFile(dir / "t" / "full" / "f", "x");
  // Flag 1 alone removes only empty subfolders and fails on the file.
  EXPECT_FALSE(CFilePath((dir / "t").string()).DeleteDirectory(1));
  EXPECT_FALSE(fs::exists(dir / "t" / "empty"));
  EXPECT_TRUE(fs::exists(dir / "t" / "full" / "f"));
  // A link to a folder outside is removed as a link; what it points at stays.
  fs::create_directories(dir / "outside");
  testsupport::writeFile(dir / "outside" / "keep", "x");
  fs::create_directory_symlink(dir / "outside", dir / "t" / "link");
  // Flag 3 removes the remaining file and the link itself, then the folder.
  EXPECT_TRUE(CFilePath((dir / "t").string()).DeleteDirectory(3));
  EXPECT_FALSE(fs::exists(dir / "t"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
  // A folder that does not exist counts as removed.
  EXPECT_TRUE(CFilePath((dir / "gone").string()).DeleteDirectory(3));
}

TEST(FilePath, CreateDirectories) {
  testsupport::TempDir dir;
  CFilePath p((dir / "a" / "b" / "c").string());
  p.CreateDirectories();
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  testsupport::writeFile(dir / "file", "");
  try {
    // A plain file stands where a folder is needed. The exception carries kErrOpenFile and the
    // full requested path, not the path of the blocking file.
    CFilePath((dir / "file" / "sub").string()).CreateDirectories();
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrOpenFile);
    EXPECT_EQ(e.payloadOne, (dir / "file" / "sub").string());
  }
}

// Folders are made, copies written and files opened under the shared-folder rule: past a link another user
// left in a sticky, world-writable folder nothing is made or read, and the reason names the link; the
// folder owner's link is followed as the kernel would.
TEST(FilePath, NoLinkOfAnotherUserInASharedFolderIsFollowed) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "src", "new content");
  const CFilePath src((dir / "src").string());
  const fs::path shared = dir / "shared", link = shared / "link", victims = dir / "victims";
  for (const auto& row : testsupport::kSharedFolderLinkCases) {
    SCOPED_TRACE(row.what);
    // The planting needs root to act as another user. Without it the whole test is skipped at the
    // first row.
    if (!testsupport::plantSharedFolderLink(row, shared, link, victims) ||
        !testsupport::plantLinkAsNobody(shared / "file", victims / "victim"))
      GTEST_SKIP() << "no other user's link (not root)";
    testsupport::writeFile(victims / "victim", "keep me");
    // The same refusal text is expected from CreateDirectories and OpenDirectory. It is empty for
    // rows whose link is followed.
    const std::string refusal = row.followed ? "" : platform::system::foreignLinkReason(link.string());

    std::string failure;
    try {
      CFilePath((link / "a" / "b").string()).CreateDirectories();
    } catch (const CFatalException& e) {
      failure = std::to_string(e.id) + " " + e.payloadOne;
    }
    // Here the failure id is kErrGeneric, unlike the blocked-path case in CreateDirectories above.
    EXPECT_EQ(failure, row.followed ? "" : std::to_string(kErrGeneric) + " " + refusal);
    EXPECT_EQ(fs::is_directory(victims / "a" / "b"), row.followed);
    failure.clear();
    try {
      // The guard closes the descriptor as the try block ends. If OpenDirectory throws, no guard
      // exists and nothing is closed.
      platform::system::ScopeGuard close(
          [fd = CFilePath(link.string()).OpenDirectory(false)] { ::close(fd); });
    } catch (const CFatalException& e) {
      failure = e.payloadOne;
    }
    EXPECT_EQ(failure, refusal);

    EXPECT_EQ(src.CopyTo((link / "copy").string(), false), row.followed);
    EXPECT_EQ(fs::exists(victims / "copy"), row.followed);

    std::string refused;
    // OpenForReading reports a refusal through its out-parameter, which names the path asked for,
    // and returns a negative descriptor.
    const int fd = CFilePath((shared / "file").string()).OpenForReading(&refused);
    EXPECT_EQ(fd >= 0, row.followed);
    EXPECT_EQ(refused, row.followed ? "" : (shared / "file").string());
    if (fd >= 0) ::close(fd);
    // Whatever the row, the file behind the link keeps its content.
    EXPECT_EQ(testsupport::readFile(victims / "victim"), "keep me");
  }
}

TEST(FilePath, FreeSpaceOnOwnVolume) {
  testsupport::TempDir dir;
  // GetFreeSpace gives a positive answer for a path whose folders do not exist yet, as well as for
  // a name in an existing folder.
  EXPECT_GT(CFilePath((dir / "not" / "yet" / "there").string()).GetFreeSpace(), 0u);
  EXPECT_GT(CFilePath((dir / "x").string()).GetFreeSpace(), 0u);
}

}  // namespace
