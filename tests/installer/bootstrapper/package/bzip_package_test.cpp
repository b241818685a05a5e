/*
 * Exercises CBzipPackage end to end on files in a temporary folder: packages are built with
 * AddFile or AddFiles, read back with GetFile, GetFiles or ExtractInGroups, and compared byte for
 * byte with reference fixtures and with each other. Failures are checked by the error id of the
 * CFatalException that fatalId catches; a call that throws nothing yields -1. Tests that change
 * block parallelism, resource limits or signal handling set them back before they end, so later
 * tests see the defaults.
 */
#include "installer/bootstrapper/package/bzip_package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "installer/bootstrapper/foundation/messages/error_ids.h"
#include "installer/bootstrapper/package/block_pool.h"
#include "tests/installer/bootstrapper/package/package_test_util.h"

namespace {

namespace fs = std::filesystem;
using pkgtest::fatalId;
using pkgtest::fixture;
using testsupport::readFile;
using testsupport::writeFile;

// Opens the output with O_TRUNC so a leftover file from an earlier extraction cannot add bytes,
// and closes it on both paths before rethrowing, so fatalId still sees the package's error id.
std::string extract(CBzipPackage& p, const std::string& name, const fs::path& out) {
  const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  try {
    p.GetFile(name.c_str(), fd, nullptr, nullptr);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return readFile(out);
}

// Each test gets its own TempDir; path() resolves a bare name inside it.
struct PackageTest : ::testing::Test {
  testsupport::TempDir dir;
  fs::path path(const std::string& n) const { return dir / n; }
};

// The first package is stored uncompressed and closed explicitly; the second uses the default
// compression and is closed only by leaving its scope, and both must match their fixtures exactly.
TEST_F(PackageTest, WritesReferenceEntriesByteForByte) {
  writeFile(path("HELLO.txt"), fixture("raw_source_hello.txt"));
  writeFile(path("Data.TXT"), fixture("zip_source_data.txt"));
  {
    CBzipPackage p;
    p.OpenPackage(path("raw.pkg"), CBzipPackage::kReadWrite);
    p.SetCompress(false);
    EXPECT_EQ(0, p.AddFile(path("HELLO.txt"), nullptr, nullptr));
    p.ClosePackage();
  }
  EXPECT_EQ(readFile(path("raw.pkg")), fixture("raw_entry.pkg"));
  {
    CBzipPackage p;
    p.OpenPackage(path("zip.pkg"), CBzipPackage::kReadWrite);
    EXPECT_EQ(0, p.AddFile(path("Data.TXT"), nullptr, nullptr));
  }
  EXPECT_EQ(readFile(path("zip.pkg")), fixture("zip_entry.pkg"));
}

TEST_F(PackageTest, ReadsReferenceEntries) {
  // Two fixture entries laid end to end read as one package with two entries.
  writeFile(path("two.pkg"), fixture("raw_entry.pkg") + fixture("zip_entry.pkg"));
  CBzipPackage p;
  p.OpenPackage(path("two.pkg"), CBzipPackage::kReadOnly);
  // Names are listed lower-case and sorted, while the lookups below ignore letter case
  // ("Hello.Txt", "DATA.txt").
  EXPECT_EQ(p.ListFilenames(), (std::vector<std::string>{"data.txt", "hello.txt"}));
  EXPECT_EQ(extract(p, "Hello.Txt", path("h")), fixture("raw_source_hello.txt"));
  EXPECT_EQ(extract(p, "DATA.txt", path("d")), fixture("zip_source_data.txt"));
  EXPECT_EQ(p.GetFileSize("data.txt"), fixture("zip_source_data.txt").size());
  // A missing name reports size 0 and FileExists false, while extracting it is an error.
  EXPECT_EQ(p.GetFileSize("none"), 0u);
  EXPECT_FALSE(p.FileExists("none"));
  EXPECT_EQ(fatalId([&] { extract(p, "none", path("n")); }), kErrFileNotInPackage);
  const std::string list = p.GetAllFilenames();
  EXPECT_EQ(list, "data.txt,hello.txt");
}

TEST_F(PackageTest, WalkWithDuplicatesKeepsTheEntryNearestTheStart) {
  // The third entry differs from the first only in letter case, so it is a duplicate; the walk
  // keeps the first one found.
  writeFile(path("dup.pkg"), pkgtest::rawEntry("a.txt", "first") + pkgtest::rawEntry("b.txt", "bee") +
                                 pkgtest::rawEntry("A.TXT", "second"));
  CBzipPackage p;
  p.OpenPackage(path("dup.pkg"), CBzipPackage::kReadOnly);
  EXPECT_EQ(p.ListFilenames(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(extract(p, "a.txt", path("out")), "first");
}

TEST_F(PackageTest, BlockBoundariesAndEmptyFiles) {
  // One chunk exactly, and one byte past it, to hit the block boundary from both sides.
  const std::string mib(package::kChunkSize, 'm');
  writeFile(path("empty.bin"), "");
  writeFile(path("one.bin"), mib);
  writeFile(path("two.bin"), mib + "x");
  CBzipPackage p;
  p.OpenPackage(path("b.pkg"), CBzipPackage::kReadWrite);
  for (const char* f : {"empty.bin", "one.bin", "two.bin"})
    EXPECT_EQ(0, p.AddFile(path(f), nullptr, nullptr));
  for (const auto& e : p.GetEntries()) {
    if (e.name == "empty.bin") {
      // With no data the entry's name record runs straight into its header: 4 + 2 * 9 = 22 bytes
      // for the nine-character name "empty.bin", and no blocks.
      EXPECT_EQ(e.headerPosition - e.nameStart, 4u + 2 * 9);
      EXPECT_EQ(e.dataStart, e.headerPosition);
    }
  }
  p.ClosePackage();
  // Count blocks by walking the stored lengths.
  p.OpenPackage(path("b.pkg"), CBzipPackage::kReadOnly);
  const std::string bytes = readFile(path("b.pkg"));
  for (const auto& e : p.GetEntries()) {
    int blocks = 0;
    // Each block is a 4-byte length followed by that many bytes, so stepping by 4 + length from
    // dataStart must land exactly on headerPosition; a file of one chunk takes one block and one
    // byte more takes two.
    for (uint64_t pos = e.dataStart; pos < e.headerPosition; ++blocks)
      pos += 4 + package::getU32(reinterpret_cast<const uint8_t*>(bytes.data() + pos));
    EXPECT_EQ(blocks, e.name == "empty.bin" ? 0 : e.name == "one.bin" ? 1 : 2) << e.name;
  }
  EXPECT_EQ(extract(p, "empty.bin", path("o1")), "");
  EXPECT_EQ(extract(p, "one.bin", path("o2")), mib);
  EXPECT_EQ(extract(p, "two.bin", path("o3")), mib + "x");
}

TEST_F(PackageTest, DuplicateAddWritesNothingAndModesAreEnforced) {
  writeFile(path("Same.txt"), "one");
  fs::create_directory(path("sub"));
  writeFile(path("sub") / "same.TXT", "two");
  CBzipPackage p;
  // Every call on a package that was never opened fails with kErrNoFileOpen.
  EXPECT_EQ(fatalId([&] { p.AddFile(path("Same.txt"), nullptr, nullptr); }), kErrNoFileOpen);
  EXPECT_EQ(fatalId([&] { p.FileExists("x"); }), kErrNoFileOpen);
  // Only read/write proper makes a missing package; read/write of an existing file never does.
  for (const int mode : {CBzipPackage::kReadOnly, CBzipPackage::kReadWriteExisting}) {
    // Opening a missing package in either mode is reported as kErrFileNotInPackage, and neither
    // mode creates the file.
    EXPECT_EQ(fatalId([&] { p.OpenPackage(path("missing.pkg"), mode); }), kErrFileNotInPackage) << mode;
    EXPECT_FALSE(fs::exists(path("missing.pkg"))) << mode;
  }

  p.OpenPackage(path("new.pkg"), CBzipPackage::kReadWrite);
  EXPECT_TRUE(fs::exists(path("new.pkg")));
  EXPECT_EQ(0, p.AddFile(path("Same.txt"), nullptr, nullptr));
  const auto size = fs::file_size(path("new.pkg"));
  // A source with the same file name in another folder and in other letter case is refused with
  // kDuplicateName and leaves the package's size as it was.
  EXPECT_EQ(CBzipPackage::kDuplicateName, p.AddFile(path("sub") / "same.TXT", nullptr, nullptr));
  EXPECT_EQ(fs::file_size(path("new.pkg")), size);
  // An empty source path returns 0 without adding an entry, while a path that does not exist is a
  // fatal error.
  EXPECT_EQ(0, p.AddFile("", nullptr, nullptr));
  EXPECT_EQ(fatalId([&] { p.AddFile(path("absent"), nullptr, nullptr); }), kErrFileNotInPackage);
  p.ClosePackage();
  EXPECT_EQ(fs::file_size(path("new.pkg")), size);  // no slot for a plain package

  p.OpenPackage(path("new.pkg"), CBzipPackage::kReadOnly);
  // A package opened read-only refuses both adding and removing with kErrAccess.
  EXPECT_EQ(fatalId([&] { p.AddFile(path("sub") / "same.TXT", nullptr, nullptr); }), kErrAccess);
  EXPECT_EQ(fatalId([&] { p.RemoveFile("same.txt"); }), kErrAccess);
  p.ClosePackage();
  p.OpenPackage(path("new.pkg"), CBzipPackage::kReadWriteExisting);
  EXPECT_EQ(p.ListFilenames(), std::vector<std::string>{"same.txt"});
  p.ClosePackage();

  // With every write bit removed, opening for read/write fails with kErrAccess.
  fs::permissions(path("new.pkg"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_EQ(fatalId([&] { p.OpenPackage(path("new.pkg"), CBzipPackage::kReadWrite); }), kErrAccess);
}

TEST_F(PackageTest, EraseOnlyAndMiddleEntries) {
  for (const char* f : {"a", "b", "c"}) writeFile(path(f), std::string(3000, f[0]));
  CBzipPackage p;
  p.OpenPackage(path("e.pkg"), CBzipPackage::kReadWrite);
  EXPECT_EQ(0, p.AddFile(path("a"), nullptr, nullptr));
  // Removing the only entry leaves a zero-byte package; the name matches ignoring case.
  p.RemoveFile("A");
  EXPECT_EQ(fs::file_size(path("e.pkg")), 0u);
  p.RemoveFile("a");  // absent: nothing happens
  // A null name is accepted and changes nothing, as an absent name does.
  p.RemoveFile(nullptr);
  for (const char* f : {"a", "b", "c"}) EXPECT_EQ(0, p.AddFile(path(f), nullptr, nullptr));
  // Removing the middle entry must leave its neighbours whole, as the extraction after reopening
  // shows.
  p.RemoveFile("b");
  EXPECT_EQ(p.ListFilenames(), (std::vector<std::string>{"a", "c"}));
  p.ClosePackage();
  p.OpenPackage(path("e.pkg"), CBzipPackage::kReadOnly);
  EXPECT_EQ(extract(p, "a", path("oa")), std::string(3000, 'a'));
  EXPECT_EQ(extract(p, "c", path("oc")), std::string(3000, 'c'));
}

// Erasing several entries at once gives the bytes that erasing them one by one gives, in one pass: any
// selection of first, middle and last entries, with a name absent or given twice.
TEST_F(PackageTest, EraseManyAtOnceMatchesOneByOne) {
  const std::vector<std::string> files = {"a", "b", "c", "d", "e"};
  for (size_t i = 0; i < files.size(); ++i)
    writeFile(path(files[i]), pkgtest::mixedData(1000 + 700000 * (i % 3), uint32_t(i)));
  const std::vector<std::vector<std::string>> selections = {
      {"a"}, {"e"}, {"b", "d"}, {"A", "c", "e"}, {"d", "a", "missing", "d"}, {"a", "b", "c", "d", "e"}};
  for (const auto& selection : selections) {
    std::string label;
    for (const auto& n : selection) label += n + " ";
    SCOPED_TRACE(label);
    // Both packages are built the same way, uncompressed, each in its own scope so it is closed
    // before being edited.
    for (const char* name : {"one.pkg", "many.pkg"}) {
      CBzipPackage p;
      p.OpenPackage(path(name), CBzipPackage::kReadWrite);
      p.SetCompress(false);
      for (const auto& f : files) EXPECT_EQ(0, p.AddFile(path(f), nullptr, nullptr));
    }
    {
      CBzipPackage p;
      p.OpenPackage(path("one.pkg"), CBzipPackage::kReadWrite);
      // The reference result: one RemoveFile call per name, in selection order, duplicates and the
      // absent name included.
      for (const auto& n : selection) p.RemoveFile(n.c_str());
    }
    CBzipPackage p;
    p.OpenPackage(path("many.pkg"), CBzipPackage::kReadWrite);
    p.RemoveFiles(selection);
    EXPECT_EQ(readFile(path("many.pkg")), readFile(path("one.pkg")));
    // Each entry still in the package must extract to its source file.
    for (const auto& n : p.ListFilenames()) EXPECT_EQ(extract(p, n, path("out")), readFile(path(n))) << n;
    p.ClosePackage();
    fs::remove(path("one.pkg"));
    fs::remove(path("many.pkg"));
  }
}

// Every cut of a plain package either lands on an entry boundary (a valid shorter package, which a plain
// file cannot tell apart) or is reported as damaged; it never reads as a different set of entries.
TEST_F(PackageTest, TruncationAtEveryOffsetIsReported) {
  const std::string e1 = pkgtest::rawEntry("one.txt", "first entry");
  const std::string e2 = fixture("zip_entry.pkg");
  const std::string whole = e1 + e2;
  // Cut lengths run from 1 to one byte short of the whole, so every partial header, name and block
  // is tried.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    writeFile(path("cut.pkg"), whole.substr(0, cut));
    CBzipPackage p;
    const int id = fatalId([&] { p.OpenPackage(path("cut.pkg"), CBzipPackage::kReadOnly); });
    // The only cut inside the data that falls on an entry boundary is right after the first entry,
    // and that must open as a one-entry package with no error.
    if (cut == e1.size()) {
      EXPECT_EQ(id, -1);
      EXPECT_EQ(p.ListFilenames(), std::vector<std::string>{"one.txt"});
    } else {
      EXPECT_EQ(id, kErrFileInvalidData) << "cut at " << cut;
    }
  }
}

TEST_F(PackageTest, DamagedHeadersAndFieldsAreReported) {
  const std::string e1 = pkgtest::rawEntry("one.txt", "first entry");
  const std::string e2 = pkgtest::rawEntry("two.txt", "second");
  // Any flipped header byte of either entry.
  for (size_t entry = 0; entry < 2; ++entry) {
    for (size_t i = 0; i < package::kHeaderSize; ++i) {
      std::string bytes = e1 + e2;
      // An entry's header sits at its end, so it starts kHeaderSize bytes before e1.size() for the
      // first entry and before the file's end for the second.
      const size_t hdr = (entry == 0 ? e1.size() : bytes.size()) - package::kHeaderSize;
      // Flipping bit 0x10 of any single header byte must make the open fail.
      bytes[hdr + i] ^= 0x10;
      writeFile(path("bad.pkg"), bytes);
      CBzipPackage p;
      EXPECT_EQ(fatalId([&] { p.OpenPackage(path("bad.pkg"), CBzipPackage::kReadOnly); }),
                kErrFileInvalidData)
          << "entry " << entry << " byte " << i;
    }
  }
  // Headers with a valid digest but fields that do not fit: never a huge allocation, always id 13.
  struct Case {
    const char* what;
    uint64_t entryLength, flags;
    uint32_t chunk;
    uint64_t fileSize;
  } cases[] = {
      {"entry longer than the file", 1ull << 40, 0, package::kChunkSize, 5},
      {"chunk zero", 0, 0, 0, 5},
      {"chunk above 1 MiB", 0, 0, package::kChunkSize * 4, 5},
      {"unknown flag", 0, 4, package::kChunkSize, 5},
      {"file size beyond the blocks", 0, 1, package::kChunkSize, 1ull << 50},
      {"raw size mismatch", 0, 0, package::kChunkSize, 6},
  };
  for (const auto& c : cases) {
    // A name record followed by one raw block: its 4-byte length 5 and then "hello"; the explicit
    // length of 9 keeps the embedded zero bytes.
    std::string body = package::encodeNameRecord("x") + std::string("\x05\0\0\0hello", 9);
    package::EntryHeader h;
    // An entryLength of 0 in a case means the body's true length, so only the field under test is
    // wrong.
    h.entryLength = c.entryLength ? c.entryLength : body.size();
    h.flags = c.flags;
    h.chunkSize = c.chunk;
    // For "raw size mismatch", 6 disagrees with the 5 bytes the block holds.
    h.fileSize = c.fileSize;
    const auto hdr = package::encodeHeader(h);
    writeFile(path("f.pkg"), body + std::string(hdr.begin(), hdr.end()));
    CBzipPackage p;
    EXPECT_EQ(fatalId([&] { p.OpenPackage(path("f.pkg"), CBzipPackage::kReadOnly); }), kErrFileInvalidData)
        << c.what;
  }
  // A name count far beyond the entry.
  std::string body = pkgtest::rawEntry("x", "");
  // Setting the first two bytes of the name record to 0xFF makes the name count far larger than
  // the entry.
  body[0] = '\xFF';
  body[1] = '\xFF';
  writeFile(path("n.pkg"), body);
  CBzipPackage p;
  EXPECT_EQ(fatalId([&] { p.OpenPackage(path("n.pkg"), CBzipPackage::kReadOnly); }), kErrFileInvalidData);
}

TEST_F(PackageTest, DamagedBlocksFailExtraction) {
  std::string zip = fixture("zip_entry.pkg");
  zip[4 + 16 + 4 + 20] ^= 0x55;  // inside the bzip2 stream
  writeFile(path("z.pkg"), zip);
  CBzipPackage p;
  p.OpenPackage(path("z.pkg"), CBzipPackage::kReadOnly);
  // Corrupt compressed data surfaces as kErrRead during extraction, while the package still opens.
  EXPECT_EQ(fatalId([&] { extract(p, "data.txt", path("o")); }), kErrRead);
  p.ClosePackage();

  // A raw entry whose stored length points past its header.
  std::string raw = pkgtest::rawEntry("r", "abcdef");
  // This damages only the block's stored length, which the open accepts; extraction then reports
  // invalid data rather than a read error.
  raw[4 + 2] = '\x40';
  writeFile(path("r.pkg"), raw);
  p.OpenPackage(path("r.pkg"), CBzipPackage::kReadOnly);
  EXPECT_EQ(fatalId([&] { extract(p, "r", path("o")); }), kErrFileInvalidData);
}

TEST_F(PackageTest, OutputHoldingMoreBytesFailsTheSizeTest) {
  writeFile(path("p.pkg"), fixture("raw_entry.pkg"));
  CBzipPackage p;
  p.OpenPackage(path("p.pkg"), CBzipPackage::kReadOnly);
  writeFile(path("out"), std::string(100, 'z'));
  // Opened without O_TRUNC, so the 100 bytes already there remain and the written result cannot
  // have the entry's size.
  const int fd = ::open(path("out").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(fatalId([&] { p.GetFile("hello.txt", fd, nullptr, nullptr); }), kErrFileInvalidData);
  // A null name and a descriptor of -1 are both rejected as bad arguments.
  EXPECT_EQ(fatalId([&] { p.GetFile(nullptr, fd, nullptr, nullptr); }), kErrBadArguments);
  EXPECT_EQ(fatalId([&] { p.GetFile("hello.txt", -1, nullptr, nullptr); }), kErrBadArguments);
  ::close(fd);
}

// Records each (done, total) pair and answers true while the number of calls made is at most
// cancelAfter, so cancelAfter 2 lets two calls pass and refuses the third.
struct Progress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  size_t cancelAfter = 1000;
  static bool cb(void* ctx, const char*, uint64_t done, uint64_t total) {
    auto* self = static_cast<Progress*>(ctx);
    self->calls.emplace_back(done, total);
    return self->calls.size() <= self->cancelAfter;
  }
};

TEST_F(PackageTest, ProgressAndCancelThroughTheCallback) {
  const std::string data = pkgtest::mixedData(3 * package::kChunkSize + 10);
  writeFile(path("big.bin"), data);
  CBzipPackage p;
  p.OpenPackage(path("c.pkg"), CBzipPackage::kReadWrite);
  Progress add;
  add.cancelAfter = 0;  // adding ignores the answer
  EXPECT_EQ(0, p.AddFile(path("big.bin"), &Progress::cb, &add));
  // One start call plus one per block: 3 * kChunkSize + 10 bytes make four blocks, so five calls.
  ASSERT_EQ(add.calls.size(), 5u);
  EXPECT_EQ(add.calls[0], std::make_pair(uint64_t(0), uint64_t(data.size())));
  // done is the byte count of the block just handled, not a running total: the second call reports
  // kChunkSize and the last reports the 10 remaining bytes.
  EXPECT_EQ(add.calls[1].first, package::kChunkSize);
  EXPECT_EQ(add.calls[4].first, 10u);

  for (unsigned threads : {1u, 4u}) {
    package::setBlockParallelism(threads);
    Progress ex;
    ex.cancelAfter = 2;  // the start call and the first block
    const int fd = ::open(path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The start call and the first block pass and the third call is refused.
    EXPECT_EQ(fatalId([&] { p.GetFile("big.bin", fd, &Progress::cb, &ex); }), kErrUserCancel);
    ::close(fd);
    EXPECT_EQ(ex.calls.size(), 3u);
    // The output holds two chunks: the second block is already written when its call refuses, with
    // one thread and with four.
    EXPECT_EQ(readFile(path("out")), data.substr(0, 2 * package::kChunkSize)) << threads;
    Progress first;
    first.cancelAfter = 0;
    const int fd2 = ::open(path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Refusing the start call cancels before any block is written, so the output stays empty.
    EXPECT_EQ(fatalId([&] { p.GetFile("big.bin", fd2, &Progress::cb, &first); }), kErrUserCancel);
    ::close(fd2);
    EXPECT_EQ(fs::file_size(path("out")), 0u);
  }
  package::setBlockParallelism(0);
}

TEST_F(PackageTest, SameBytesFromOneThreadAndFromThePool) {
  const std::string data = pkgtest::mixedData(4 * package::kChunkSize + 12345, 7);
  writeFile(path("mixed.bin"), data);
  std::string results[2];
  for (int i = 0; i < 2; ++i) {
    package::setBlockParallelism(i == 0 ? 1 : 8);
    const fs::path pk = path("m" + std::to_string(i) + ".pkg");
    CBzipPackage p;
    p.OpenPackage(pk, CBzipPackage::kReadWrite);
    EXPECT_EQ(0, p.AddFile(path("mixed.bin"), nullptr, nullptr));
    EXPECT_EQ(extract(p, "mixed.bin", path("o")), data);
    p.ClosePackage();
    results[i] = readFile(pk);
  }
  package::setBlockParallelism(0);
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(PackageTest, FailedAddCutsBackToWhereTheEntryBegan) {
  writeFile(path("small"), "small file");
  writeFile(path("big"), pkgtest::mixedData(2 * package::kChunkSize, 3));
  CBzipPackage p;
  p.OpenPackage(path("full.pkg"), CBzipPackage::kReadWrite);
  p.SetCompress(false);
  EXPECT_EQ(0, p.AddFile(path("small"), nullptr, nullptr));
  const std::string before = readFile(path("full.pkg"));

  // A file-size limit stands in for a full disk.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // SIGXFSZ is ignored so that passing the size limit makes the write fail with an error rather
  // than ending the test process.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Room for 300000 more bytes, fewer than the uncompressed two-chunk file needs, so the add fails
  // part way through.
  lim.rlim_cur = before.size() + 300000;
  setrlimit(RLIMIT_FSIZE, &lim);
  const int id = fatalId([&] { p.AddFile(path("big"), nullptr, nullptr); });
  // The limit and the handler are restored straight after the failing call, before any check can
  // stop the test.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(id, kErrWrite);
  // The package is cut back to exactly its bytes before the add, and its entry list is unchanged.
  EXPECT_EQ(readFile(path("full.pkg")), before);
  EXPECT_EQ(p.ListFilenames(), std::vector<std::string>{"small"});
  EXPECT_EQ(0, p.AddFile(path("big"), nullptr, nullptr));  // and the package goes on working
  p.ClosePackage();
  p.OpenPackage(path("full.pkg"), CBzipPackage::kReadOnly);
  EXPECT_EQ(p.ListFilenames(), (std::vector<std::string>{"big", "small"}));
}

// One stream over several files writes exactly what one call per file writes.
TEST_F(PackageTest, BatchAddAndExtractMatchSingleCalls) {
  fs::create_directory(path("other"));
  writeFile(path("one.bin"), pkgtest::mixedData(2 * package::kChunkSize + 3, 11));
  writeFile(path("empty"), "");
  writeFile(path("two.txt"), pkgtest::mixedData(5000, 12));
  writeFile(path("other") / "ONE.bin", "duplicate name");
  // The list holds an empty path and a duplicate name in another folder, so the batch meets both
  // special cases.
  const std::vector<std::string> files = {path("one.bin"), path("empty"), "", path("other") / "ONE.bin",
                                          path("two.txt")};
  {
    CBzipPackage p;
    p.OpenPackage(path("single.pkg"), CBzipPackage::kReadWrite);
    for (const auto& f : files) p.AddFile(f, nullptr, nullptr);
  }
  // The hooks come file by file, in path order, the refused duplicate included.
  std::vector<std::string> hooks;
  {
    CBzipPackage p;
    p.OpenPackage(path("batch.pkg"), CBzipPackage::kReadWrite);
    const auto results = p.AddFiles(
        files, nullptr, nullptr, [&](const std::string& f) { hooks.push_back(fs::path(f).filename()); },
        [&](const std::string& f, int result) {
          hooks.push_back(fs::path(f).filename().string() + "=" + std::to_string(result));
        });
    // The empty path counts as a success with 0, and the duplicate is refused in its slot while
    // the files after it are still added.
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, CBzipPackage::kDuplicateName, 0}));
  }
  // The empty path gets no hooks at all; the duplicate gets both, its result showing as 52.
  EXPECT_EQ(hooks, (std::vector<std::string>{"one.bin", "one.bin=0", "empty", "empty=0", "ONE.bin",
                                             "ONE.bin=52", "two.txt", "two.txt=0"}));
  EXPECT_EQ(readFile(path("batch.pkg")), readFile(path("single.pkg")));

  CBzipPackage p;
  p.OpenPackage(path("batch.pkg"), CBzipPackage::kReadOnly);
  std::vector<std::pair<std::string, int>> outputs;
  // Output names are matched ignoring case, as "EMPTY" shows.
  for (const char* n : {"two.txt", "EMPTY", "one.bin"})
    outputs.emplace_back(
        n, ::open(path(std::string("x_") + n).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  p.GetFiles(outputs, nullptr, nullptr);
  for (auto& [n, fd] : outputs) ::close(fd);
  EXPECT_EQ(readFile(path("x_two.txt")), readFile(path("two.txt")));
  EXPECT_EQ(readFile(path("x_EMPTY")), "");
  EXPECT_EQ(readFile(path("x_one.bin")), readFile(path("one.bin")));
}

// A file that cannot be added fails in its turn: the files before it are added and stay, as with one
// AddFile call after another, although it was reached while they were still being written.
TEST_F(PackageTest, BatchAddFailsAtTheFileThatCannotBeAdded) {
  writeFile(path("one.bin"), pkgtest::mixedData(2 * package::kChunkSize + 3, 21));
  writeFile(path("two.txt"), "second");
  fs::create_directory(path("folder"));
  writeFile(path("after.txt"), "never reached");
  std::vector<std::string> hooks;
  CBzipPackage p;
  p.OpenPackage(path("fail.pkg"), CBzipPackage::kReadWrite);
  EXPECT_EQ(
      fatalId([&] {
        // The folder is reached after two regular files: it gets its begin hook but no end hook,
        // and after.txt is never begun.
        p.AddFiles(
            {path("one.bin"), path("two.txt"), path("folder"), path("after.txt")}, nullptr, nullptr,
            [&](const std::string& f) { hooks.push_back(fs::path(f).filename()); },
            [&](const std::string& f, int) { hooks.push_back(fs::path(f).filename().string() + " done"); });
      }),
      kErrFileNotInPackage);
  EXPECT_EQ(hooks,
            (std::vector<std::string>{"one.bin", "one.bin done", "two.txt", "two.txt done", "folder"}));
  // The entries written before the failure stay, both in the open package and after reopening it.
  EXPECT_EQ(p.ListFilenames(), (std::vector<std::string>{"one.bin", "two.txt"}));
  p.ClosePackage();
  p.OpenPackage(path("fail.pkg"), CBzipPackage::kReadOnly);
  EXPECT_EQ(p.ListFilenames(), (std::vector<std::string>{"one.bin", "two.txt"}));
}

// Extraction in groups: a group that fails or is cancelled takes back exactly the files its own `create`
// calls made (and tells `discard` of them), never a file that stood in the way nor the groups finished
// before it (each told to `kept`); every output is closed however the run ends.
TEST_F(PackageTest, ExtractInGroupsUndoesOnlyWhatTheFailedGroupMade) {
  // Names pad numbers below 10 with a zero ("e05"), so sorted names follow entry order and each
  // group is a contiguous range.
  constexpr int kEntries = 70;  // a full group of 64 and a second one of 6
  const auto entryName = [](int i) { return std::string(i < 10 ? "e0" : "e") + std::to_string(i); };
  const auto range = [&](int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; ++i) names.push_back(entryName(i));
    return names;
  };
  std::string bytes;
  for (int i = 0; i < kEntries; ++i) bytes += pkgtest::rawEntry(entryName(i), "data " + std::to_string(i));
  writeFile(path("groups.pkg"), bytes);
  // Counts this process's open descriptors; the iterator's own descriptor is counted both times,
  // so equal counts before and after show every output was closed.
  const auto openDescriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };

  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string planted;   // a file standing where an entry goes before the run
    std::string cancelAt;  // the entry whose start the progress callback refuses
    int id;
    std::vector<std::string> left;  // the entries' files in the folder afterwards
    std::vector<std::string> discarded;
    std::vector<std::string> kept;
  };
  std::vector<std::string> firstGroupAndPlanted = range(0, 64);
  firstGroupAndPlanted.push_back("e66");
  // In the cancel case the discarded list is the whole second group, e64 to e69, so all six
  // outputs were created before e66's start was refused.
  const Case cases[] = {
      {"all extracted", range(0, kEntries), "", "", -1, range(0, kEntries), {}, range(0, kEntries)},
      {"no entries", {}, "", "", -1, {}, {}, {}},
      {"a file in the way in the first group",
       range(0, kEntries),
       "e10",
       "",
       kErrOpenFile,
       {"e10"},
       range(0, 10),
       {}},
      {"a file in the way in the second group", range(0, kEntries), "e66", "", kErrOpenFile,
       firstGroupAndPlanted, range(64, 66), range(0, 64)},
      {"cancelled in the second group", range(0, kEntries), "", "e66", kErrUserCancel, range(0, 64),
       range(64, kEntries), range(0, 64)},
  };
  CBzipPackage p;
  p.OpenPackage(path("groups.pkg"), CBzipPackage::kReadOnly);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = path("out");
    fs::remove_all(out);
    fs::create_directory(out);
    writeFile(out / "unrelated", "mine");
    // A planted file makes create fail for that entry, since O_EXCL refuses an existing file; the
    // planted file must survive the undo.
    if (!c.planted.empty()) writeFile(out / c.planted, "planted");
    std::vector<std::string> discarded;
    std::vector<std::string> kept;
    const size_t fds = openDescriptors();
    const auto create = [&](const std::string& name) {
      const std::string target = out / name;
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      // The error carries the target path and errno, as the package's own failures do.
      if (fd < 0) throw CFatalException(kErrOpenFile, target, uint32_t(errno));
      return IPackage::ExtractionOutput{target, fd};
    };
    struct Cancel {
      std::string at;
      static bool cb(void* ctx, const char* name, uint64_t, uint64_t) {
        // Refuses exactly the start of the named entry; an empty name refuses nothing.
        return static_cast<Cancel*>(ctx)->at != name;
      }
    } cancel{c.cancelAt};
    EXPECT_EQ(fatalId([&] {
                p.ExtractInGroups(
                    c.names, create, [&](const std::string& name) { discarded.push_back(name); }, &Cancel::cb,
                    &cancel, [&](const std::string& name) { kept.push_back(name); });
              }),
              c.id);
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(discarded, c.discarded);
    EXPECT_EQ(kept, c.kept);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().filename() != "unrelated") left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(readFile(out / "unrelated"), "mine");
    for (const std::string& name : c.left) {
      const std::string expected =
          name == c.planted ? "planted" : "data " + std::to_string(std::stoi(name.substr(1)));
      EXPECT_EQ(readFile(out / name), expected) << name;
    }
  }
}

// Random damage anywhere: every open and extraction either works or raises a fatal error; nothing
// crashes, hangs or allocates from a bad field.
TEST_F(PackageTest, RandomDamageNeverCrashes) {
  writeFile(path("a"), pkgtest::mixedData(20000, 5));
  writeFile(path("b"), "short");
  {
    CBzipPackage p;
    p.OpenPackage(path("good.pkg"), CBzipPackage::kReadWrite);
    p.AddFile(path("a"), nullptr, nullptr);
    // The first entry is compressed and the second raw, so damage can hit either kind of block.
    p.SetCompress(false);
    p.AddFile(path("b"), nullptr, nullptr);
  }
  const std::string good = readFile(path("good.pkg"));
  uint32_t x = 12345;
  // A fixed-seed linear congruential generator makes every round repeat exactly from run to run.
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  for (int round = 0; round < 200; ++round) {
    std::string bytes = good;
    const int flips = 1 + int(next() % 4);
    // Each round flips 1 to 4 bytes, each by a nonzero mask, so every round really changes the
    // package.
    for (int i = 0; i < flips; ++i) bytes[(next() >> 8) % bytes.size()] ^= char(1 + (next() >> 8) % 255);
    writeFile(path("bad.pkg"), bytes);
    try {
      CBzipPackage p;
      p.OpenPackage(path("bad.pkg"), CBzipPackage::kReadOnly);
      for (const auto& n : p.ListFilenames()) {
        const int fd = ::open(path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        try {
          p.GetFile(n.c_str(), fd, nullptr, nullptr);
        } catch (const CFatalException&) {
        }
        ::close(fd);
      }
    } catch (const CFatalException& e) {
      // An open may fail only as invalid data or a read error; extraction errors are caught above
      // and only need not crash.
      EXPECT_TRUE(e.id == kErrFileInvalidData || e.id == kErrRead) << e.id;
    }
  }
}

// Sources to add must be regular files: a device or pipe is refused at once (a device would add without
// end, a pipe block); a file that ends before its size says fails with ERROR_HANDLE_EOF (38).
TEST_F(PackageTest, OnlyRegularFilesAreAddedAndAShortReadIsEndOfFile) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", path("zero"));
  CBzipPackage p;
  p.OpenPackage(path("p.pkg"), CBzipPackage::kReadWrite);
  ::alarm(30);
  // A FIFO, a symlink to /dev/zero, /dev/null and the temp folder itself are all refused as not
  // regular files.
  for (const fs::path& source : {path("pipe"), path("zero"), fs::path("/dev/null"), path("")})
    EXPECT_EQ(fatalId([&] { p.AddFile(source.string(), nullptr, nullptr); }), kErrFileNotInPackage) << source;
  ::alarm(0);
  // sysfs files claim a page-sized size and hold a few bytes.
  const fs::path shortFile = "/sys/devices/system/cpu/online";
  // Runs only where this sysfs file exists and claims more bytes than it delivers.
  if (fs::exists(shortFile) && fs::file_size(shortFile) > readFile(shortFile).size()) {
    try {
      p.AddFile(shortFile.string(), nullptr, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const CFatalException& e) {
      EXPECT_EQ(e.id, kErrRead);
      EXPECT_EQ(e.lastError, 38u);
      // The error names the source file as its first payload.
      EXPECT_EQ(e.payloadOne, shortFile.string());
    }
  }
  p.ClosePackage();
  // Every add failed, so the closed package holds no bytes.
  EXPECT_EQ(fs::file_size(path("p.pkg")), 0u);
}

TEST(PackageMessage, TemplateFillsOnePass) {
  // The last error (112) fills %error, the id (15) fills %id, the name fills %filename, and each
  // %d takes the next argument; "%error" inside the file name is left alone because the template
  // is filled in one pass.
  EXPECT_EQ(
      FormatPackageMessage("Failed to write to file %filename, error %error; bytes written: %d; expected: %d",
                           112, 15, "50%error.txt", {"3", "4"}),
      "Failed to write to file 50%error.txt, error 112; bytes written: 3; expected: 4");
  // A %s with no argument left is filled with nothing, hence the trailing blank.
  EXPECT_EQ(FormatPackageMessage("id %id at %I64d %s", 0, 13, "", {"99"}), "id 13 at 99 ");
}

}  // namespace
