#include "platform/system/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
