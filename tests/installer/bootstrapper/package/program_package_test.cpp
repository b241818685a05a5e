/*
 * These tests work on a copy of the running test binary, which carries the reserved resource
 * section. Opening such a file read-write appends an 8-byte slot at the old end of the image and
 * records that slot's offset in RCDATA resource 99. After entries are added, the slot holds the
 * offset where the package ends. Readers trust only that recorded range. Bytes beyond it are
 * ignored, and bytes cut from inside it are reported as invalid data.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "installer/bootstrapper/foundation/messages/error_ids.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "platform/resource/resource_file.h"
#include "tests/installer/bootstrapper/package/package_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace res = platform::resource;
using pkgtest::fatalId;
using testsupport::readFile;
using testsupport::writeFile;

// Returns the 8-byte value of RCDATA resource 99. When the resource is absent or not 8 bytes long,
// it returns all-ones, which no real offset can equal.
uint64_t recordedSlot(const fs::path& p) {
  uint32_t err = 0;
  auto v = res::loadResource(p, res::kTypeRcData, res::resourceName(99), &err);
  EXPECT_EQ(err, 0u);
  return v && v->size() == 8 ? package::getU64(v->data()) : ~0ull;
}

// This test program carries the reserved resource section, so a copy of it is a program as shipped.
struct ProgramPackageTest : ::testing::Test {
  // Each test gets its own temporary directory, so copies and edits never touch the real binary.
  testsupport::TempDir dir;
  fs::path prog = dir / "setup";
  // This is the size of the untouched copy, which is also where the slot lands once the file is
  // opened read-write.
  uint64_t imageSize = 0;
  void SetUp() override {
    fs::copy_file("/proc/self/exe", prog);
    imageSize = fs::file_size(prog);
    writeFile(dir / "a.txt", "alpha");
    // This file mixes text runs with pseudo-random bytes, so the package stores a large input of
    // both kinds.
    writeFile(dir / "b.txt", pkgtest::mixedData(100000));
  }
  // Each call opens a fresh read-only package, so it reflects exactly what is on disk at that
  // moment.
  std::vector<std::string> list(const fs::path& p) {
    CBzipPackage pk;
    pk.OpenPackage(p, CBzipPackage::kReadOnly);
    return pk.ListFilenames();
  }
};

// A recorded slot of 0 means no package, whatever bytes sit at the end of the file.
TEST_F(ProgramPackageTest, ShippedProgramCarriesNoPackageWhateverFollowsIt) {
  EXPECT_EQ(recordedSlot(prog), 0u);
  EXPECT_TRUE(list(prog).empty());
  // Bytes that look like an entry do not make a package while the resource records none.
  writeFile(prog, readFile(prog) + pkgtest::rawEntry("ghost.txt", "boo"));
  EXPECT_TRUE(list(prog).empty());
}

// Each write happens in an inner scope, so the package object is gone before the file is read
// back.
TEST_F(ProgramPackageTest, PackInsideTheProgramAndReadBack) {
  {
    CBzipPackage p;
    p.OpenPackage(prog, CBzipPackage::kReadWrite);
    // The slot is placed at the old end of file, which here is imageSize.
    EXPECT_EQ(p.GetSlotPosition(), imageSize);
    EXPECT_EQ(fs::file_size(prog), imageSize + 8);  // the resource update kept the size; the slot follows
    EXPECT_TRUE(p.ListFilenames().empty());
    EXPECT_EQ(0, p.AddFile(dir / "a.txt", nullptr, nullptr));
    EXPECT_EQ(0, p.AddFile(dir / "b.txt", nullptr, nullptr));
  }
  EXPECT_EQ(recordedSlot(prog), imageSize);
  const std::string bytes = readFile(prog);
  // The u64 at the slot equals the whole file length, so the slot marks the end of the package
  // region.
  EXPECT_EQ(package::getU64(reinterpret_cast<const uint8_t*>(bytes.data() + imageSize)), bytes.size());
  EXPECT_EQ(list(prog), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(res::isProgramFile(prog));

  // Foreign bytes after the package do not hide it; a later add takes their place.
  writeFile(prog, bytes + "trailing signature bytes");
  // Listing stops at the recorded end, so the appended text is not parsed as entries.
  EXPECT_EQ(list(prog), (std::vector<std::string>{"a.txt", "b.txt"}));
  writeFile(dir / "c.txt", "gamma");
  {
    CBzipPackage p;
    p.OpenPackage(prog, CBzipPackage::kReadWrite);
    EXPECT_EQ(0, p.AddFile(dir / "c.txt", nullptr, nullptr));
  }
  EXPECT_EQ(list(prog), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  const std::string after = readFile(prog);
  // The slot again equals the file size, which shows the new entry overwrote the foreign tail
  // rather than going after it.
  EXPECT_EQ(package::getU64(reinterpret_cast<const uint8_t*>(after.data() + imageSize)), after.size());
}

TEST_F(ProgramPackageTest, EraseWorksAtTheRecordedEndAndKeepsForeignBytesForeign) {
  {
    CBzipPackage p;
    p.OpenPackage(prog, CBzipPackage::kReadWrite);
    EXPECT_EQ(0, p.AddFile(dir / "a.txt", nullptr, nullptr));
    EXPECT_EQ(0, p.AddFile(dir / "b.txt", nullptr, nullptr));
  }
  // The marker text includes the image size, so it cannot match bytes already in the file.
  const std::string foreign = "FOREIGN" + std::to_string(imageSize);
  writeFile(prog, readFile(prog) + foreign);
  {
    CBzipPackage p;
    p.OpenPackage(prog, CBzipPackage::kReadWrite);
    p.RemoveFile("a.txt");
  }
  // After the remove, the foreign tail is still last in the file, and the slot stops just before
  // it.
  EXPECT_EQ(list(prog), std::vector<std::string>{"b.txt"});
  const std::string bytes = readFile(prog);
  EXPECT_EQ(bytes.substr(bytes.size() - foreign.size()), foreign);
  EXPECT_EQ(package::getU64(reinterpret_cast<const uint8_t*>(bytes.data() + imageSize)),
            bytes.size() - foreign.size());
}

TEST_F(ProgramPackageTest, StrippedCopyListsAsEmptyAndTruncationIsReported) {
  {
    CBzipPackage p;
    p.OpenPackage(prog, CBzipPackage::kReadWrite);
    EXPECT_EQ(0, p.AddFile(dir / "a.txt", nullptr, nullptr));
    EXPECT_EQ(0, p.AddFile(dir / "b.txt", nullptr, nullptr));
  }
  const std::string full = readFile(prog);
  fs::copy_file(prog, dir / "stripped");
  {
    CBzipPackage p;
    p.OpenPackage(dir / "stripped", CBzipPackage::kReadWrite);
    for (const auto& n : p.ListFilenames()) p.RemoveFile(n.c_str());
  }
  // Once every entry is removed, the file shrinks back to the image plus the 8-byte slot.
  EXPECT_EQ(fs::file_size(dir / "stripped"), imageSize + 8);
  EXPECT_TRUE(list(dir / "stripped").empty());

  // Cuts inside the package region, and one inside the slot.
  for (uint64_t cut : {uint64_t(full.size() - 1), uint64_t(full.size() - 44), uint64_t(imageSize + 8 + 10),
                       uint64_t(imageSize + 8), uint64_t(imageSize + 4)}) {
    // Every cut leaves a slot whose recorded end lies past the end of the file. At imageSize+4,
    // even the slot itself is split. Each case must raise kErrFileInvalidData.
    writeFile(dir / "cut", full.substr(0, cut));
    CBzipPackage p;
    EXPECT_EQ(fatalId([&] { p.OpenPackage(dir / "cut", CBzipPackage::kReadOnly); }), kErrFileInvalidData)
        << cut;
  }
  // A damaged first entry header is reported, not read as a shorter package.
  CBzipPackage p;
  p.OpenPackage(prog, CBzipPackage::kReadOnly);
  uint64_t firstHeader = ~0ull;
  // The entry with the smallest headerPosition is the first one, so its header is the one that
  // gets damaged.
  for (const auto& e : p.GetEntries()) firstHeader = std::min(firstHeader, e.headerPosition);
  p.ClosePackage();
  std::string bad = full;
  // Flipping one bit inside that header is enough to make the open fail.
  bad[firstHeader + 3] ^= 1;
  writeFile(dir / "bad", bad);
  EXPECT_EQ(fatalId([&] { p.OpenPackage(dir / "bad", CBzipPackage::kReadOnly); }), kErrFileInvalidData);
}

TEST_F(ProgramPackageTest, ProgramFilesWithoutUsableResources) {
  writeFile(dir / "plain.exe", "not a program image");
  CBzipPackage p;
  // Both a file that is not a program image and a missing path fail with kErrLoadModule. The
  // read-write open does not create the missing file.
  EXPECT_EQ(fatalId([&] { p.OpenPackage(dir / "plain.exe", CBzipPackage::kReadOnly); }), kErrLoadModule);
  EXPECT_EQ(fatalId([&] { p.OpenPackage(dir / "missing.exe", CBzipPackage::kReadWrite); }), kErrLoadModule);
  EXPECT_FALSE(fs::exists(dir / "missing.exe"));
  // An ELF program without the section: nothing to record a slot in.
  fs::copy_file("/bin/true", dir / "other");
  // Without the section, a read-only open lists nothing, but a read-write open has nowhere to
  // record a slot and fails.
  EXPECT_TRUE(list(dir / "other").empty());
  EXPECT_EQ(fatalId([&] { p.OpenPackage(dir / "other", CBzipPackage::kReadWrite); }), kErrLoadModule);
}

}  // namespace
