/*
 * Tests the resource section that this test program carries. Each file test copies the running
 * program into a temporary folder, opens the copy, and reads its resources with `find`. Changes
 * are staged with `update` and written to disk by `commit`. `loadResource` then reads them back
 * from the path alone. The last tests check how program files and extensions are recognised, and
 * that version blocks survive an encode and decode.
 */
#include "platform/resource/resource_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/resource/version_block.h"
#include "tests/support/private_env.h"

namespace {

using namespace platform::resource;
namespace fs = std::filesystem;

// This test program links the reserved section, so a copy of it is a program file as shipped.
fs::path copyOfSelf(const testsupport::TempDir& dir, const std::string& name = "prog") {
  // `copy_file` fails when the target already exists, so each copy in a folder needs its own name;
  // that is why the damaged copy is called "damaged".
  fs::path p = dir / name;
  fs::copy_file("/proc/self/exe", p);
  return p;
}

TEST(ResourceFile, ShippedSectionHoldsTheDefaults) {
  testsupport::TempDir dir;
  ResourceFile f;
  // An error code of 0 means the open worked.
  ASSERT_EQ(0u, f.open(copyOfSelf(dir)));
  EXPECT_EQ(f.sectionSize(), kSectionSize);
  const Resource* slot = f.find(kTypeRcData, resourceName(99));
  ASSERT_NE(slot, nullptr);
  // Resource 99 ships as eight zero bytes in the neutral default language.
  EXPECT_EQ(slot->data, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(slot->language, kLanguageNeutralDefault);
  const Resource* bmp = f.find(kTypeBitmap, resourceName(130));
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(bmp->data.size(), 44u);
  const Resource* ver = f.find(kTypeVersion, resourceName(1));
  ASSERT_NE(ver, nullptr);
  auto block = decodeVersionBlock(ver->data);
  ASSERT_TRUE(block);
  ASSERT_NE(block->find("ProductName"), nullptr);
  // `slotText` gives the text held in the slot, while the slot itself stays 64 UTF-16 units long.
  EXPECT_EQ(slotText(block->find("ProductName")->slot), u"Korvane Setup");
  EXPECT_EQ(block->find("ProductName")->slot.size(), 64u);
}

TEST(ResourceFile, UpdatePatchesOnlyTheSectionAndKeepsTheSize) {
  testsupport::TempDir dir;
  const fs::path p = copyOfSelf(dir);
  const std::string before = testsupport::readFile(p);
  ResourceFile f;
  ASSERT_EQ(0u, f.open(p));
  f.update(kTypeRcData, resourceName(99), kLanguageNeutralDefault, {1, 2, 3, 4, 5, 6, 7, 8});
  // A resource under a string name that the shipped table lacks: "hi" in UTF-16LE followed by a
  // two-byte terminator, six bytes in all.
  f.update(kTypeText, "NOTE", 0, {'h', 0, 'i', 0, 0, 0});
  ASSERT_EQ(0u, f.commit());
  const std::string after = testsupport::readFile(p);
  // The same size, and equal bytes before `sectionOffset` and after `sectionOffset + sectionSize`,
  // show that only the section was rewritten.
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(before.substr(0, f.sectionOffset()), after.substr(0, f.sectionOffset()));
  EXPECT_EQ(before.substr(f.sectionOffset() + f.sectionSize()),
            after.substr(f.sectionOffset() + f.sectionSize()));

  auto slot = loadResource(p, kTypeRcData, resourceName(99));
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  auto text = loadResource(p, kTypeText, "NOTE");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 6u);
  uint32_t err = 0;
  // A name missing from the table gives no data, and the error goes out through the pointer.
  EXPECT_FALSE(loadResource(p, kTypeText, "OTHER", &err));
  EXPECT_EQ(err, kErrorResourceDataNotFound);
}

TEST(ResourceFile, TableThatOutgrowsTheSectionIsRefusedAndNothingChanges) {
  testsupport::TempDir dir;
  const fs::path p = copyOfSelf(dir);
  const std::string before = testsupport::readFile(p);
  ResourceFile f;
  ASSERT_EQ(0u, f.open(p));
  // This payload is as large as the whole section on its own, so with the table's other entries it
  // cannot fit.
  f.update(kTypeBitmap, resourceName(130), kLanguageNeutralDefault, std::vector<uint8_t>(kSectionSize, 7));
  EXPECT_EQ(kErrorInsufficientBuffer, f.commit());
  // The refused commit left every byte of the file as it was.
  EXPECT_EQ(before, testsupport::readFile(p));
}

TEST(ResourceFile, FilesWithoutAUsableSection) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "text.exe", "MZ not an ELF file");
  fs::copy_file("/bin/true", dir / "true");
  const std::string self = testsupport::readFile("/proc/self/exe");
  testsupport::writeFile(dir / "cut", self.substr(0, 64));  // ELF header whose section table is gone
  ResourceFile f;
  // A missing file is told apart from files that exist but have no usable section: a text file, a
  // system program without the reserved section, and a cut-off header.
  EXPECT_EQ(kErrorFileNotFound, f.open(dir / "missing"));
  EXPECT_EQ(kErrorBadExeFormat, f.open(dir / "text.exe"));
  EXPECT_EQ(kErrorBadExeFormat, f.open(dir / "true"));
  EXPECT_EQ(kErrorBadExeFormat, f.open(dir / "cut"));

  // A damaged table inside the section.
  const fs::path p = copyOfSelf(dir, "damaged");
  ASSERT_EQ(0u, f.open(p));
  std::string bytes = testsupport::readFile(p);
  // These offsets count from the `sectionOffset` of the successful open just above.
  bytes[f.sectionOffset() + 12] = char(0xFF);  // "used" beyond the section
  bytes[f.sectionOffset() + 15] = char(0x7F);
  testsupport::writeFile(p, bytes);
  EXPECT_EQ(kErrorInvalidData, f.open(p));
}

TEST(ResourceFile, DecodeRejectsEntriesThatRunPastTheTable) {
  std::vector<Resource> t{{kTypeText, "A", 0, {1, 2, 3}}};
  // `encode` pads the table to the 64 bytes asked for.
  std::vector<uint8_t> bytes = ResourceFile::encode(t, 64);
  ASSERT_EQ(bytes.size(), 64u);
  ASSERT_TRUE(ResourceFile::decode(bytes.data(), bytes.size()));
  // Each position is spoiled in a fresh copy, so every fault is checked alone, and a failure
  // prints the position that was missed.
  for (size_t at : {size_t(16 + 8), size_t(16 + 6), size_t(8)}) {
    std::vector<uint8_t> bad = bytes;
    bad[at] = 0xF0;
    EXPECT_FALSE(ResourceFile::decode(bad.data(), bad.size())) << at;
  }
}

TEST(ResourceFile, ProgramFileTest) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "plain.pkg", "data");
  testsupport::writeFile(dir / "Setup.EXE", "");
  testsupport::writeFile(dir / "lib.dll", "");
  fs::create_directory(dir / "d.exe");
  testsupport::writeFile(dir / "d.exe" / "inner", "data");
  fs::copy_file("/proc/self/exe", dir / "noext");
  EXPECT_FALSE(isProgramFile(dir / "plain.pkg"));
  EXPECT_TRUE(isProgramFile(dir / "Setup.EXE"));
  EXPECT_TRUE(isProgramFile(dir / "lib.dll"));
  EXPECT_TRUE(isProgramFile(dir / "noext"));
  // The extension is taken after the path's last dot, so "d.exe/inner" gives "exe/inner", as the
  // example below shows with "a/b.c/file".
  EXPECT_FALSE(isProgramFile(dir / "d.exe" / "inner"));
  EXPECT_EQ(extensionOf("a/b.c/file"), "c/file");
  EXPECT_EQ(extensionOf("nodot"), "nodot");
}

TEST(VersionBlock, RoundTripAndSlots) {
  VersionBlock b;
  b.productVersionMs = 0x00010002;
  // `makeSlot` pads "Name" with zero units to a width of 8.
  b.strings = {{"ProductName", makeSlot(u"Name", 8)}};
  auto back = decodeVersionBlock(encodeVersionBlock(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->productVersionMs, 0x00010002u);
  EXPECT_EQ(back->strings[0].slot, std::u16string(u"Name\0\0\0\0", 8));
  EXPECT_EQ(makeSlot(u"toolong", 3), u"too");
  std::vector<uint8_t> cut = encodeVersionBlock(b);
  // A block one byte short must not decode.
  cut.pop_back();
  EXPECT_FALSE(decodeVersionBlock(cut));
}

}  // namespace
