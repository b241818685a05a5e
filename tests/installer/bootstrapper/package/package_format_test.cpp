/*
 * Checks the package format helpers against reference fixtures and hand-built cases: header
 * decoding, re-encoding and its digest, block compression and decompression, UTF-16 name records
 * with their handling of malformed UTF-8, name lowering and file-name parts, the unsafe-name rule,
 * and the header field and layout checks. Fixtures are read from the folder the PACKAGE_FIXTURES
 * macro names, and no test shares state with another.
 */
#include "installer/bootstrapper/package/package_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/private_env.h"

namespace {

using namespace package;

// Returns the fixture's whole content as a byte string, NULs included.
std::string fixture(const std::string& name) {
  return testsupport::readFile(std::filesystem::path(PACKAGE_FIXTURES) / name);
}

// The reference package written by fixtures/make_fixtures.py (struct, hashlib, bz2).
TEST(PackageFormat, HeaderOfReferenceEntriesDecodesAndEncodesByteForByte) {
  for (const char* file : {"raw_entry.pkg", "zip_entry.pkg"}) {
    const std::string pkg = fixture(file);
    ASSERT_GE(pkg.size(), kHeaderSize);
    // The header is the file's last kHeaderSize bytes; each fixture holds one entry, so its length
    // is every byte before the header.
    const auto* hdr = reinterpret_cast<const uint8_t*>(pkg.data() + pkg.size() - kHeaderSize);
    auto h = decodeHeader(hdr);
    ASSERT_TRUE(h) << file;
    EXPECT_EQ(h->entryLength, pkg.size() - kHeaderSize);
    EXPECT_EQ(h->chunkSize, kChunkSize);
    HeaderBytes again = encodeHeader(*h);
    EXPECT_EQ(0, std::memcmp(again.data(), hdr, kHeaderSize)) << file;
  }
}

TEST(PackageFormat, AnyFlippedHeaderByteFailsTheDigest) {
  const std::string pkg = fixture("raw_entry.pkg");
  std::string hdr = pkg.substr(pkg.size() - kHeaderSize);
  // Each of the kHeaderSize bytes has its lowest bit flipped in turn, and every single altered
  // byte must make decodeHeader return nothing.
  for (size_t i = 0; i < kHeaderSize; ++i) {
    std::string bad = hdr;
    bad[i] ^= 0x01;
    EXPECT_FALSE(decodeHeader(reinterpret_cast<const uint8_t*>(bad.data()))) << "byte " << i;
  }
}

TEST(PackageFormat, CompressedBlockMatchesReference) {
  const std::string pkg = fixture("zip_entry.pkg");
  const std::string src = fixture("zip_source_data.txt");
  // The entry starts with its name record, a 4-byte unit count and 8 UTF-16 units (20 bytes),
  // followed by the 4-byte stored length of the compressed block and then that block.
  const size_t nameRecord = 4 + 2 * 8;
  const uint32_t stored = getU32(reinterpret_cast<const uint8_t*>(pkg.data() + nameRecord));
  std::vector<uint8_t> out;
  ASSERT_EQ(0, compressBlock(reinterpret_cast<const uint8_t*>(src.data()), src.size(), out));
  ASSERT_EQ(out.size(), stored);
  EXPECT_EQ(0, std::memcmp(out.data(), pkg.data() + nameRecord + 4, stored));
  std::vector<uint8_t> back;
  ASSERT_EQ(0, decompressBlock(out.data(), out.size(), kChunkSize, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), src);
}

TEST(PackageFormat, DecompressRefusesOutputBeyondCapacityAndDamage) {
  std::string src(5000, 'x');
  std::vector<uint8_t> z, out;
  ASSERT_EQ(0, compressBlock(reinterpret_cast<const uint8_t*>(src.data()), src.size(), z));
  // 5000 bytes of output against a capacity of 4999 must be refused.
  EXPECT_NE(0, decompressBlock(z.data(), z.size(), 4999, out));
  // One bit flipped mid-stream must fail even with the full 5000-byte capacity.
  z[z.size() / 2] ^= 0x40;
  EXPECT_NE(0, decompressBlock(z.data(), z.size(), 5000, out));
}

TEST(PackageFormat, NameRecordIsUtf16LittleEndian) {
  const std::string pkg = fixture("raw_entry.pkg");
  // "hello.txt" is 9 units, so its record is 4 + 18 bytes, and the raw fixture begins with exactly
  // that record.
  EXPECT_EQ(encodeNameRecord("hello.txt"), pkg.substr(0, 4 + 18));
  // U+00E9 and U+1F600 (a surrogate pair): 3 units.
  const std::string rec = encodeNameRecord("\xC3\xA9\xF0\x9F\x98\x80");
  // The count 3 is little-endian, U+00E9 is E9 00, and U+1F600 becomes the pair D83D DC00-range
  // unit DE00, stored as 3D D8 00 DE.
  EXPECT_EQ(rec, std::string("\x03\x00\x00\x00\xE9\x00\x3D\xD8\x00\xDE", 10));
  EXPECT_EQ(utf16Length("\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  auto back = decodeName(reinterpret_cast<const uint8_t*>(rec.data() + 4), 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "\xC3\xA9\xF0\x9F\x98\x80");
  // An unpaired surrogate is no name.
  EXPECT_FALSE(decodeName(reinterpret_cast<const uint8_t*>("\x00\xD8\x41\x00"), 2));
  // A lone low surrogate 0xDC00 with nothing before it.
  EXPECT_FALSE(decodeName(reinterpret_cast<const uint8_t*>("\x00\xDC"), 1));
}

// Malformed UTF-8 in a name: every byte that starts no valid sequence is one U+FFFD, so the bytes after it
// are read again as starts of their own.
TEST(PackageFormat, MalformedNameBytesBecomeReplacementCharacters) {
  struct Case {
    const char* what;
    std::string utf8;
    size_t units;
  } cases[] = {
      {"lone continuation", "a\x80z", 3},         {"C0 overlong", "\xC0\xAF", 2},
      {"three-byte overlong", "\xE0\x80\xAF", 3}, {"encoded surrogate", "\xED\xA0\x80", 3},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 4},   {"cut sequence", "x\xE2\x82", 3},
      {"start byte then ASCII", "\xE2z", 2},
  };
  // Each refused byte is one U+FFFD, so "\xE0\x80\xAF" gives 3 units; the record must hold FD FF,
  // the little-endian U+FFFD, and no such name is accepted.
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Length(c.utf8), c.units) << c.what;
    const std::string rec = encodeNameRecord(c.utf8);
    ASSERT_EQ(rec.size(), 4 + 2 * c.units) << c.what;
    EXPECT_NE(rec.find("\xFD\xFF"), std::string::npos) << c.what;
    EXPECT_FALSE(isSafeFileName(c.utf8)) << c.what;
  }
}

TEST(PackageFormat, LowerCaseAndFileNamePart) {
  EXPECT_EQ(lowerName("Setup.EXE"), "setup.exe");
  // Lowering reaches two-byte UTF-8 letters, not only ASCII.
  EXPECT_EQ(lowerName("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  // Both separators count, and the part after the last one is kept.
  EXPECT_EQ(fileNamePart("C:\\dir\\Sub/File.Dll"), "File.Dll");
  EXPECT_EQ(fileNamePart("plain"), "plain");
  // A trailing separator leaves an empty file-name part.
  EXPECT_EQ(fileNamePart("dir/"), "");
}

TEST(PackageFormat, UnsafeNamesAreRefused) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"../x", false},
      {"..\\x", false},
      {"/etc", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\rb", false},
      {"\xC2\x85x", false},
      {"\xFF", false},
      {"...", true},
      {"a.b", true},
      {"setup.exe", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {" x ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeFileName(c.name), c.safe) << '"' << c.name << '"';
  // The length is given explicitly so the NUL stays inside the name instead of ending it.
  EXPECT_FALSE(isSafeFileName(std::string("a\0b", 3)));
}

TEST(PackageFormat, HeaderFieldChecks) {
  EntryHeader ok;
  // 24 bytes: a 4-byte name count, 3 UTF-16 units, a 4-byte field and 10 raw file bytes.
  ok.entryLength = 4 + 2 * 3 + 4 + 10;
  ok.fileSize = 10;
  EXPECT_EQ(checkHeaderFields(ok, 1000, 0), "");
  EXPECT_EQ(checkEntryLayout(ok, 3), "");

  struct Case {
    const char* what;
    uint64_t entryLength, flags;
    uint32_t chunk;
    uint64_t fileSize, position, start, nameUnits;
    bool headerOk, layoutOk;
  } cases[] = {
      {"other flag bits", 24, 2, kChunkSize, 10, 1000, 0, 3, false, true},
      {"chunk 0", 24, 0, 0, 10, 1000, 0, 3, false, true},
      {"chunk above 1 MiB", 24, 0, kChunkSize + 1, 10, 1000, 0, 3, false, true},
      {"entry shorter than a name count", 3, 0, kChunkSize, 0, 1000, 0, 0, false, false},
      {"entry before the start", 24, 0, kChunkSize, 10, 123, 100, 3, false, true},
      {"entry from the very start", 24, 0, kChunkSize, 10, 124, 100, 3, true, true},
      {"name longer than the entry", 24, 0, kChunkSize, 0, 1000, 0, 9, true, false},
      {"huge name", 24, 0, kChunkSize, 0, 1000, 0, 0xFFFFFFFFull, true, false},
      {"raw size mismatch", 24, 0, kChunkSize, 11, 1000, 0, 3, true, false},
      {"huge file size", 24, 1, 1, ~0ull, 1000, 0, 3, true, false},
      {"compressed too long", 4 + 6 + 4 + kCompressBound + 1, 1, kChunkSize, 10, 1ull << 30, 0, 3, true,
       false},
      {"empty file", 10, 0, kChunkSize, 0, 1000, 0, 3, true, true},
  };
  for (const auto& c : cases) {
    EntryHeader h;
    h.entryLength = c.entryLength;
    h.flags = c.flags;
    h.chunkSize = c.chunk;
    h.fileSize = c.fileSize;
    // An entry of 24 bytes ending at position 123 would begin at 99, before the start at 100, and
    // is refused; ending at 124 it begins exactly at 100 and passes.
    EXPECT_EQ(checkHeaderFields(h, c.position, c.start).empty(), c.headerOk) << c.what;
    // Rows with a zero chunk size get no layout check, so their layoutOk value is never compared.
    if (c.chunk) {
      EXPECT_EQ(checkEntryLayout(h, c.nameUnits).empty(), c.layoutOk) << c.what;
    }
  }
}

}  // namespace
