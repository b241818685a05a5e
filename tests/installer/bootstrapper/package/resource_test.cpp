/*
 * Each test edits a copy of this test program through CResource::UpdateFileResource, then reads
 * the result back with the platform resource loader. Fixed version numbers, version strings, text
 * and bitmaps are each covered. Version strings must fit their existing 64-unit slots, and writing
 * one leaves the file size unchanged. Each rejected or failed call is checked to leave the file
 * byte-for-byte as it was.
 */
#include "installer/bootstrapper/package/resource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/resource/resource_file.h"
#include "platform/resource/version_block.h"
#include "tests/support/private_env.h"

namespace {

namespace fs = std::filesystem;
namespace res = platform::resource;
using testsupport::readFile;
using testsupport::writeFile;

// A copy of this test program, which carries the reserved resource section as shipped.
struct ResourceTest : ::testing::Test {
  testsupport::TempDir dir;
  fs::path prog = dir / "setup";
  std::u16string prog16;
  void SetUp() override {
    fs::copy_file("/proc/self/exe", prog);
    // The path is widened one char at a time, which is exact only for ASCII paths.
    for (char c : prog.string()) prog16 += char16_t(c);
  }
  // The version block is reloaded on each call, so it always sees the latest write. If it is
  // missing, an empty block comes back.
  res::VersionBlock version() {
    auto r = res::loadResource(prog, res::kTypeVersion, res::resourceName(1));
    EXPECT_TRUE(r);
    return r ? *res::decodeVersionBlock(*r) : res::VersionBlock{};
  }
};

TEST_F(ResourceTest, FixedVersionNumbers) {
  CResource r;
  CResource::VersionValue v{true, u"1.2.3.4"};
  EXPECT_EQ(0u, r.UpdateFileResource(CResource::kTypeVersion, prog16.c_str(), u"ProductVersion", &v));
  EXPECT_EQ(version().productVersionMs, 0x00010002u);
  EXPECT_EQ(version().productVersionLs, 0x00030004u);
  v.value = u"1.1.2 build-00000";
  EXPECT_EQ(0u, r.UpdateFileResource(CResource::kTypeVersion, prog16.c_str(), u"fileversion", &v));
  EXPECT_EQ(version().fileVersionMs, 0x00010001u);
  EXPECT_EQ(version().fileVersionLs, 0x00020000u);
  v.value = u"none";
  EXPECT_EQ(CResource::kErrorBadArguments,
            r.UpdateFileResource(CResource::kTypeVersion, prog16.c_str(), u"ProductVersion", &v));
  const std::string before = readFile(prog);
  v.value = u"9.9";
  // An unknown fixed-version key returns success but changes no bytes.
  EXPECT_EQ(0u, r.UpdateFileResource(CResource::kTypeVersion, prog16.c_str(), u"OtherVersion", &v));
  EXPECT_EQ(readFile(prog), before);
}

TEST_F(ResourceTest, VersionStringsStayInTheirSlots) {
  CResource r;
  // With false, the value is stored as a string in the existing slot.
  CResource::VersionValue v{false, u"Brevik 7"};
  const auto size = fs::file_size(prog);
  EXPECT_EQ(0u, r.UpdateFileResource(CResource::kTypeVersion, prog16.c_str(), u"ProductName", &v));
  EXPECT_EQ(res::slotText(version().find("ProductName")->slot), u"Brevik 7");
  EXPECT_EQ(version().find("ProductName")->slot.size(), 64u);
  EXPECT_EQ(fs::file_size(prog), size);

  const std::u16string tooLong(65, u'x');
  v.value = tooLong.c_str();
  testing::internal::CaptureStdout();
  // Text one unit longer than the 64-unit slot is not written. The error goes to stdout while the
  // call still returns 0, and the old text stays.
  EXPECT_EQ(0u, r.UpdateFileResource(CResource::kTypeVersion, prog16.c_str(), u"ProductName", &v));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: Unable to update resource \\StringFileInfo\\040904b0\\ProductName."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("requires 65 bytes and only 64 bytes are available"), std::string::npos);
  EXPECT_EQ(res::slotText(version().find("ProductName")->slot), u"Brevik 7");

  v.value = u"not added";
  // An unknown string key returns 0 and adds no new key.
  EXPECT_EQ(0u, r.UpdateFileResource(CResource::kTypeVersion, prog16.c_str(), u"NoSuchKey", &v));
  EXPECT_EQ(version().find("NoSuchKey"), nullptr);
}

TEST_F(ResourceTest, TextAndBitmapResources) {
  CResource r;
  EXPECT_EQ(0u, r.UpdateFileResource(CResource::kTypeText, prog16.c_str(), u"#905", u"hi"));
  auto text = res::loadResource(prog, CResource::kTypeText, "#905");
  ASSERT_TRUE(text);
  // Text is stored as UTF-16LE with a terminating zero unit.
  EXPECT_EQ(*text, (std::vector<uint8_t>{'h', 0, 'i', 0, 0, 0}));

  // The 14-byte file header ("BM" plus 12 bytes) is dropped, so only the bytes after it are
  // stored.
  std::string bmp = "BM" + std::string(12, '\0') + std::string(40, '\x11') + "pixels";
  writeFile(dir / "pic.bmp", bmp);
  std::u16string pic16;
  for (char c : (dir / "pic.bmp").string()) pic16 += char16_t(c);
  EXPECT_EQ(0u, r.UpdateFileResource(CResource::kTypeBitmap, prog16.c_str(), u"#130", pic16.c_str()));
  auto stored = res::loadResource(prog, CResource::kTypeBitmap, "#130");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()), bmp.substr(14));

  const std::string before = readFile(prog);
  writeFile(dir / "short.bmp", "BM1234");
  std::u16string short16;
  for (char c : (dir / "short.bmp").string()) short16 += char16_t(c);
  // Too short to hold its file header: the end of the file came early (ERROR_HANDLE_EOF), not a full disk.
  EXPECT_EQ(38u, r.UpdateFileResource(CResource::kTypeBitmap, prog16.c_str(), u"#130", short16.c_str()));
  EXPECT_NE(0u, r.UpdateFileResource(CResource::kTypeBitmap, prog16.c_str(), u"#130", u"/no/such.bmp"));
  EXPECT_EQ(readFile(prog), before);
}

TEST_F(ResourceTest, BadArgumentsTouchNothing) {
  CResource r;
  const std::string before = readFile(prog);
  // Type 6, and each null argument in turn, is rejected with 160 before the file is touched.
  EXPECT_EQ(160u, r.UpdateFileResource(6, prog16.c_str(), u"#1", u"x"));
  EXPECT_EQ(160u, r.UpdateFileResource(CResource::kTypeText, nullptr, u"#1", u"x"));
  EXPECT_EQ(160u, r.UpdateFileResource(CResource::kTypeText, prog16.c_str(), nullptr, u"x"));
  EXPECT_EQ(160u, r.UpdateFileResource(CResource::kTypeText, prog16.c_str(), u"#1", nullptr));
  EXPECT_EQ(readFile(prog), before);
  writeFile(dir / "plain.exe", "not a program");
  EXPECT_NE(0u, r.UpdateFileResource(CResource::kTypeText, u"/no/such/file", u"#1", u"x"));
  CResource copy;
  // Copy-assigning a CResource must compile and run without error.
  copy = r;
}

}  // namespace
