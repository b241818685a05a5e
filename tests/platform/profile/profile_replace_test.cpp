// What a replaced INI file keeps: its size within what a reader takes, its owner, mode and access list, and
// every name it has. A write that cannot keep them is refused and the file stays byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/system/error_codes.h"
#include "tests/support/private_env.h"

using namespace platform::profile;

namespace {

constexpr std::size_t kLimit = std::size_t{64} << 20;

// A file of `size` bytes: one section with k=v, then a comment line that fills it up.
std::string fileOfSize(std::size_t size) {
  const std::string head = "[S]\r\nk=v\r\n; ";
  return head + std::string(size - head.size() - 2, 'p') + "\r\n";
}

// A write whose result would pass the size a reader takes is refused: the file would read as missing and
// refuse every later write. Up to the limit, it is written and read back.
TEST(ProfileReplace, AWriteNeverMakesAFilePastTheSizeLimit) {
  testsupport::TempDir dir;
  const std::string path = (dir / "big.ini").string();
  struct Row {
    const char* what;
    std::size_t size;
    const char* key;
    const char* value;
    uint32_t status;
  };
  const Row rows[] = {
      {"an entry that ends the file at the limit", kLimit - 10, "kk", "wwwww", 0},
      {"an entry that ends the file one byte past the limit", kLimit - 10, "kk", "wwwwww",
       platform::system::kErrorFileTooLarge},
      {"a longer value in a file at the limit", kLimit, "k", "ww", platform::system::kErrorFileTooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = fileOfSize(row.size);
    ASSERT_EQ(before.size(), row.size);
    testsupport::writeFile(path, before);
    EXPECT_EQ(writeString(path, "S", row.key, std::string(row.value)), row.status);
    if (row.status == 0) {
      EXPECT_EQ(getString(path, "S", row.key, "missing"), row.value);
      EXPECT_EQ(getString(path, "S", "k", "missing"), row.key == std::string("k") ? row.value : "v");
    } else {
      EXPECT_NE(lastWriteProblem().find(path), std::string::npos) << lastWriteProblem();
      EXPECT_TRUE(testsupport::readFile(path) == before) << "the file was changed";
      EXPECT_EQ(getString(path, "S", "k", "missing"), "v");
    }
    ::unlink(path.c_str());
  }
}

// An access list in the kernel's form: the owner rw, one more user rw, the owning group r, mask rw, others
// nothing. The group bits of the file's mode show the mask (rw), not the group's own r.
std::string accessList() {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {{0x01, 6, 0xffffffff},
                           {0x02, 6, 4242},
                           {0x04, 4, 0xffffffff},
                           {0x10, 6, 0xffffffff},
                           {0x20, 0, 0xffffffff}};
  std::string out(4, '\0');
  const uint32_t version = 2;
  std::memcpy(out.data(), &version, 4);
  for (const Entry& e : entries) {
    char raw[8];
    std::memcpy(raw, &e.tag, 2);
    std::memcpy(raw + 2, &e.perm, 2);
    std::memcpy(raw + 4, &e.id, 4);
    out.append(raw, 8);
  }
  return out;
}

std::string accessListOf(const std::string& path) {
  std::string out(256, '\0');
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", out.data(), out.size());
  return n < 0 ? std::string() : out.substr(0, static_cast<std::size_t>(n));
}

// The replaced file keeps its owner, mode and access list: a file whose access list is dropped would give
// its owning group what the mask allows another user (here write).
TEST(ProfileReplace, TheReplacedFileKeepsOwnerModeAndAccessList) {
  testsupport::TempDir dir;
  const std::string path = (dir / "kept.ini").string();
  struct Row {
    const char* what;
    mode_t mode;
    bool withAccessList;
  };
  const Row rows[] = {
      {"mode 0640", 0640, false},
      {"mode 0604", 0604, false},
      {"an access list", 0640, true},
  };
  const bool root = ::geteuid() == 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::writeFile(path, "[S]\nk=v\n");
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
    }
    if (row.withAccessList) {
      const std::string list = accessList();
      if (::setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0)
        GTEST_SKIP() << "this file system takes no access list: " << std::strerror(errno);
    }
    struct stat before, after;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string listBefore = accessListOf(path);
    ASSERT_EQ(writeString(path, "S", "k", std::string("w")), 0u);
    ASSERT_EQ(getString(path, "S", "k", ""), "w");
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not rewritten";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(accessListOf(path), listBefore) << "the access list was dropped";
    if (root) {
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
    }
    ::unlink(path.c_str());
  }
}

// A file with a second name (a hard link) cannot be replaced without parting the names: the write is
// refused, named, and both names keep the same bytes. A file of one name is replaced.
TEST(ProfileReplace, AFileOfTwoNamesIsNeverPartedFromItsOtherName) {
  testsupport::TempDir dir;
  const std::string one = (dir / "one.ini").string(), two = (dir / "two.ini").string();
  const std::string before = "[S]\nk=v\n";
  testsupport::writeFile(one, before);
  ASSERT_EQ(::link(one.c_str(), two.c_str()), 0);
  const uint32_t status = writeString(one, "S", "k", std::string("w"));
  struct stat a, b;
  ASSERT_EQ(::stat(one.c_str(), &a), 0);
  ASSERT_EQ(::stat(two.c_str(), &b), 0);
  EXPECT_EQ(testsupport::readFile(one), testsupport::readFile(two))
      << "the names were parted, status " << status;
  if (status != 0) {
    EXPECT_EQ(testsupport::readFile(one), before);
    EXPECT_NE(lastWriteProblem().find(one), std::string::npos) << lastWriteProblem();
  }
  // Once the other name is gone, the file is the writer's to replace.
  ::unlink(two.c_str());
  testsupport::writeFile(one, before);
  EXPECT_EQ(writeString(one, "S", "k", std::string("w")), 0u);
  EXPECT_EQ(getString(one, "S", "k", ""), "w");
}

}  // namespace
