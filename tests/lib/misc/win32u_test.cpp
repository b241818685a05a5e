/*
 * Covers the temp-folder and current-directory helpers and the POSIX open and access wrappers
 * against the real file system. The temp path follows TMPDIR only when it names an existing folder
 * and otherwise falls back to /tmp, always ending with a slash; ScopedTmpdir sets TMPDIR for one
 * case and restores it on leaving. The buffer form reports the size it needs when given a size of
 * 0. The file tests show that modes apply only with O_CREAT and that path length limits come from
 * the system alone.
 */
#include "lib/misc/win32u.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/misc/mem.h"
#include "lib/misc/posix_file.h"
#include "tests/support/private_env.h"

namespace fs = std::filesystem;

namespace {

// Null becomes "(null)" so a failed lookup shows up as a readable mismatch, and the returned block
// is always freed.
std::string tempPath() {
  char* p = Win32U_GetTempPath();
  std::string s = p ? p : "(null)";
  Mem_Free(p);
  return s;
}

class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const char* value) {
    const char* old = std::getenv("TMPDIR");
    // had_ tells an empty TMPDIR apart from an unset one, so the destructor restores exactly what
    // was there.
    if (old) saved_ = old, had_ = true;
    if (value) {
      ::setenv("TMPDIR", value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~ScopedTmpdir() {
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(Win32UTempPath, TmpdirWhenItIsAFolderElseTmpAlwaysWithTrailingSlash) {
  testsupport::TempDir dir;
  const std::string d = dir.path().string();
  testsupport::writeFile(dir / "file", "x");
  // Unset, empty, a plain file and a missing path all fall back to /tmp/; a folder gets one
  // trailing slash whether or not it had one.
  const struct {
    std::optional<std::string> tmpdir;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/tmp/"}, {"", "/tmp/"},          {d, d + "/"},
      {d + "/", d + "/"},      {d + "/file", "/tmp/"}, {d + "/missing", "/tmp/"},
  };
  for (const auto& c : cases) {
    std::string value = c.tmpdir.value_or("(unset)");
    ScopedTmpdir env(c.tmpdir ? c.tmpdir->c_str() : nullptr);
    EXPECT_EQ(tempPath(), c.expected) << value;
    // The size query counts the terminator: for "/tmp/" it returns 6.
    EXPECT_EQ(Win32U_GetTempPathToBuffer(0, nullptr), c.expected.size() + 1) << value;
  }
}

TEST(Win32UTempPath, CopiesIntoABufferThatFits) {
  testsupport::TempDir dir;
  ScopedTmpdir env(dir.path().c_str());
  const std::string expected = dir.path().string() + "/";
  const size_t need = Win32U_GetTempPathToBuffer(0, nullptr);
  ASSERT_EQ(need, expected.size() + 1);
  std::string buffer(need, 'x');
  // A successful copy returns the length without the terminator, one less than need.
  EXPECT_EQ(Win32U_GetTempPathToBuffer(need, buffer.data()), expected.size());
  EXPECT_STREQ(buffer.c_str(), expected.c_str());
  char small[4];
  // A size of 0 asks for the needed size even when a buffer is given, and nothing is written.
  EXPECT_EQ(Win32U_GetTempPathToBuffer(0, small), need);  // a size of 0 asks too
}

TEST(Win32UTempPathDeathTest, AFolderThatDoesNotFitPanics) {
  testsupport::TempDir dir;
  ScopedTmpdir env(dir.path().c_str());
  char small[8];
  // An 8-byte buffer cannot hold a temp folder's path, and this ends the process instead of
  // truncating.
  EXPECT_DEATH(Win32U_GetTempPathToBuffer(sizeof small, small), "NOT_IMPLEMENTED .*win32u\\.cpp:[0-9]+");
}

TEST(Win32UCurrentDirectory, ReadsAndChangesTheFolderOfAnyLength) {
  char* start = Win32U_GetCurrentDirectory();
  ASSERT_NE(start, nullptr);
  testsupport::TempDir dir;
  // Deeper than the first buffer the reader tries.
  fs::path deep = dir.path();
  // Twelve components of 40 characters add 12 x 41 = 492 characters to the path.
  for (int i = 0; i < 12; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  fs::create_directories(deep);

  ASSERT_TRUE(Win32U_SetCurrentDirectory(deep.c_str()));
  char* now = Win32U_GetCurrentDirectory();
  ASSERT_NE(now, nullptr);
  // Compared with the canonical path, since the temp folder may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::path(now), fs::canonical(deep));
  Mem_Free(now);

  errno = 0;
  EXPECT_FALSE(Win32U_SetCurrentDirectory((dir.path() / "missing").c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Win32U_SetCurrentDirectory(""));
  // Restores the starting folder so that later tests see the same current directory.
  ASSERT_TRUE(Win32U_SetCurrentDirectory(start));
  Mem_Free(start);
}

TEST(PosixFile, ModeOnlyWithCreateAndPathsPassAsTheyAre) {
  testsupport::TempDir dir;
  // A zero umask means the created file's mode is exactly the 0640 passed in.
  const mode_t oldMask = ::umask(0);
  const std::string made = (dir / "made").string();
  int fd = Posix_Open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Without O_CREAT the mode is ignored, so opening the existing file with 0777 still succeeds.
  fd = Posix_Open(made.c_str(), O_RDONLY, 0777);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::umask(oldMask);
  EXPECT_EQ(Posix_Access(made.c_str(), F_OK), 0);

  // No limit of our own at 260 characters: the system decides (ENOENT, not a length error), and its own
  // limit stands for a path longer than it allows.
  for (size_t length : {259u, 260u, 300u}) {
    // Components of at most 100 characters, so only the whole length is unusual.
    std::string path = dir.path().string();
    // Each step adds a slash and up to 100 'n' characters, at least one, until the target length
    // is reached.
    while (path.size() < length) {
      path += '/';
      path.append(std::min<size_t>(100, std::max<size_t>(1, length - path.size())), 'n');
    }
    ASSERT_EQ(path.size(), length);
    errno = 0;
    EXPECT_EQ(Posix_Access(path.c_str(), F_OK), -1) << length;
    EXPECT_EQ(errno, ENOENT) << length;
  }
  // 5000 characters exceed the system's own path limit, so ENAMETOOLONG comes back from both
  // calls.
  std::string tooLong = "/" + std::string(5000, 'n');
  errno = 0;
  EXPECT_EQ(Posix_Access(tooLong.c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(Posix_Open(tooLong.c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
