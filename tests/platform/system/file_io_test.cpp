#include "platform/system/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/private_env.h"

namespace sys = platform::system;

TEST(FileIo, FullDeviceAndShortFilesAreReported) {
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EQ(sys::writeFully(full, "x", 1), ENOSPC);
  ::close(full);

  testsupport::TempDir dir;
  testsupport::writeFile(dir / "f", "abc");
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(sys::readUpTo(fd, buf, sizeof buf), 3);  // stops at the end of the file
  EXPECT_TRUE(sys::preadFully(fd, buf, 2, 1));
  EXPECT_EQ(std::string(buf, 2), "bc");
  EXPECT_FALSE(sys::preadFully(fd, buf, 3, 1));  // an early end is a failure for the exact form
  ::close(fd);
}

TEST(FileIo, ReplaceFileContentsSwapsWholeFilesAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  const auto target = dir / "data.ini";
  testsupport::writeFile(target, "old contents");
  ASSERT_EQ(sys::replaceFileContents(target.string(), "new", 0640), 0);
  EXPECT_EQ(testsupport::readFile(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);

  EXPECT_EQ(sys::replaceFileContents((dir / "missing" / "x").string(), "y", 0600), ENOENT);
}

TEST(FileIo, ReplacingFileReplacesALinkAndLeavesTheTargetWhenNotCommitted) {
  testsupport::TempDir dir;
  const auto elsewhere = dir / "elsewhere";
  const auto target = dir / "report.pdf";
  testsupport::writeFile(elsewhere, "not ours");
  std::filesystem::create_symlink(elsewhere, target);
  {
    sys::ReplacingFile out(target.string(), 0600);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out.write("half"));
  }  // abandoned: nothing changes and no temporary stays behind
  EXPECT_TRUE(std::filesystem::is_symlink(target));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);

  sys::ReplacingFile out(target.string(), 0640);
  ASSERT_TRUE(out.write("whole"));
  ASSERT_TRUE(out.commit()) << out.error();
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(testsupport::readFile(target), "whole");
  EXPECT_EQ(testsupport::readFile(elsewhere), "not ours");
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));

  sys::ReplacingFile nowhere((dir / "missing" / "x").string());
  EXPECT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.errorNumber(), ENOENT);
  EXPECT_NE(nowhere.error().find("Cannot create a file in"), std::string::npos);
}

// A temporary named by the writer's prefix keeps the target's name at its end; closed for another writer,
// what that writer put in through the path is what replaces the target, and an abandoned one goes.
TEST(FileIo, ReplacingFileWithAPrefixKeepsTheNameAtTheEnd) {
  testsupport::TempDir dir;
  const auto target = dir / "setup.pkg";
  testsupport::writeFile(target, "old");
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    sys::ReplacingFile out(target.string(), 0750, ".pack-");
    ASSERT_TRUE(out.ok()) << out.error();
    const std::string name = std::filesystem::path(out.temporaryPath()).filename().string();
    EXPECT_EQ(std::filesystem::path(out.temporaryPath()).parent_path(), dir.path());
    ASSERT_EQ(name.size(), std::string(".pack-XXXXXX-setup.pkg").size()) << name;
    EXPECT_EQ(name.substr(0, 6), ".pack-");
    EXPECT_EQ(name.substr(12), "-setup.pkg");
    // Private until complete: a sweep knows an unfinished copy by that mode.
    EXPECT_EQ(std::filesystem::status(out.temporaryPath()).permissions(), std::filesystem::perms(0600));
    ASSERT_TRUE(out.closeForReopen());
    testsupport::writeFile(out.temporaryPath(), "written by another writer");
    if (commit) {
      ASSERT_TRUE(out.commit()) << out.error();
      EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0750));
    }
  }
  EXPECT_EQ(testsupport::readFile(target), "written by another writer");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileIo, FileLockExcludesOtherHoldersAndNoticesAReplacedFile) {
  testsupport::TempDir dir;
  const std::string path = (dir / "hive.lock").string();
  // flock locks belong to open file descriptions, so two FileLocks conflict even in one process.
  sys::FileLock a(path, O_RDWR | O_CREAT | O_NOFOLLOW);
  sys::FileLock b(path, O_RDWR | O_NOFOLLOW);
  ASSERT_TRUE(a.isOpen() && b.isOpen());
  EXPECT_EQ(a.lock(sys::FileLock::Kind::Shared), 0);
  EXPECT_EQ(b.lock(sys::FileLock::Kind::Shared, false), 0);
  b.unlock();
  EXPECT_EQ(b.lock(sys::FileLock::Kind::Exclusive, false), EWOULDBLOCK);
  a.unlock();
  EXPECT_EQ(b.lock(sys::FileLock::Kind::Exclusive, false), 0);
  EXPECT_EQ(a.lock(sys::FileLock::Kind::Shared, false), EWOULDBLOCK);

  sys::FileLock moved = std::move(b);  // the lock goes with the descriptor
  EXPECT_EQ(a.lock(sys::FileLock::Kind::Shared, false), EWOULDBLOCK);
  EXPECT_TRUE(moved.isFileAt(path));
  ::unlink(path.c_str());
  testsupport::writeFile(path, "");
  EXPECT_FALSE(moved.isFileAt(path));
  ASSERT_TRUE(moved.reopen(path, O_RDWR | O_NOFOLLOW));
  EXPECT_TRUE(moved.isFileAt(path));

  sys::FileLock link((dir / "absent").string(), O_RDONLY);
  EXPECT_FALSE(link.isOpen());
  EXPECT_EQ(link.lock(sys::FileLock::Kind::Shared), ENOENT);
}
