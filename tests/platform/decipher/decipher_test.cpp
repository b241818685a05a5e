/*
 * Enciphers and deciphers print files, both in memory and on disk, and checks that any change or
 * any wrong key is refused. An enciphered file is an 8-byte header, a 12-byte nonce, the
 * ciphertext and a 16-byte tag, as the known-answer layout shows. The file functions are checked
 * for owner-only permissions, for not overwriting, and for removing output that could not be
 * written whole. They are also checked for refusing links, folders, wrong headers and oversize
 * files before reading them, and for naming the file in each error.
 */
#include "platform/decipher/decipher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"

namespace {

TEST(Decipher, RoundTripsTextAndBinary) {
  for (std::string plain : {std::string(), std::string("<METADATA>\r\nPRINTTYPE=ORDER\r\n</METADATA>\r\n"),
                            std::string("\0\xff\x80 binary", 10), std::string(100000, 'x')}) {
    std::string enc = platform::decipher::encipherBuffer(plain, 4711);
    EXPECT_TRUE(platform::decipher::looksEnciphered(enc));
    // 36 = 8 header bytes + 12 nonce bytes + 16 tag bytes, so the empty plaintext gives a 36-byte
    // file.
    EXPECT_EQ(enc.size(), plain.size() + 36);
    auto r = platform::decipher::decipherBuffer(enc, 4711);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, plain);
  }
}

// Files made outside this code (Python's AES-GCM) with fixed nonces, byte for byte: they pin the header, the
// key derivation (label, little-endian key number, negative numbers as their 32-bit pattern), the header as
// additional data and the tag at the end, which round trips alone would not notice changing.
TEST(Decipher, KnownAnswers) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::int32_t keyNumber;
    std::string file;  // header | nonce 01..0c | ciphertext | tag
    std::string plain;
  };
  const Case cases[] = {
      {"a print file's first lines", 4711,
       "\x54\x56\x4b\x43\x01\x00\x00\x00"
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"
       "\xd8\xec\xaa\x2f\x30\x40\x91\xd4\x1a\x55\xfa\x91\x81\x47\xb2\x77\xc7\xa3\xa6\x99\x3e\x02\x70\x91\x3e"
       "\xd9\x3b\x8a\xe5\xb9\x60\xb4\xc2\x21\x96\x29\xa3\x41\x6d\xa8\x87\x5a"
       "\xac\x73\x66\xcd\x61\x20\xf2\x66\x0b\x12\xde\xa7\x8e\x53\x7a\x8d"s,
       "<METADATA>\r\nPRINTTYPE=ORDER\r\n</METADATA>\r\n"},
      {"one byte under a negative key number", -2,
       "\x54\x56\x4b\x43\x01\x00\x00\x00"
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"
       "\x17"
       "\x65\x04\x62\x24\x6d\x0e\x2a\xf9\xe3\xf9\x86\x91\x51\xd1\xc0\xf1"s,
       "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(platform::decipher::looksEnciphered(c.file));
    auto r = platform::decipher::decipherBuffer(c.file, c.keyNumber);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, c.plain);
    // The neighbouring key number must fail, which shows that the key number enters the key
    // derivation.
    EXPECT_FALSE(platform::decipher::decipherBuffer(c.file, c.keyNumber + 1).ok);
  }
}

TEST(Decipher, EachEncipheringUsesAFreshNonce) {
  // Same text and same key number, so only the nonce can make the two outputs differ.
  EXPECT_NE(platform::decipher::encipherBuffer("same", 1), platform::decipher::encipherBuffer("same", 1));
}

TEST(Decipher, RefusesWrongKeyTamperingAndPlainText) {
  std::string enc = platform::decipher::encipherBuffer("PRINTTYPE=ORDER", 4711);
  EXPECT_FALSE(platform::decipher::decipherBuffer(enc, 4712).ok);

  // For this 15-byte text the header is bytes 0 to 7 and the nonce is bytes 8 to 19. The
  // ciphertext is bytes 20 to 34 and the tag is bytes 35 to 50, so each flip lands in a different
  // part.
  for (std::size_t at : {std::size_t{4}, std::size_t{10}, std::size_t{22}, enc.size() - 1}) {
    std::string bad = enc;
    bad[at] ^= 0x01;
    auto r = platform::decipher::decipherBuffer(bad, 4711);
    EXPECT_FALSE(r.ok) << "flipped byte " << at;
    EXPECT_TRUE(r.data.empty());
    EXPECT_FALSE(r.error.empty());
  }
  // Dropping the last byte cuts the tag short.
  EXPECT_FALSE(platform::decipher::decipherBuffer(enc.substr(0, enc.size() - 1), 4711).ok);
  // Text without the header is refused by the header check, with this exact message.
  auto plain = platform::decipher::decipherBuffer("<METADATA>\r\nPRINTTYPE=ORDER\r\n", 4711);
  EXPECT_FALSE(plain.ok);
  EXPECT_EQ(plain.error, "not an enciphered print file");
}

TEST(Decipher, FileRoundTripLeavesFilesAndRefusesExistingOutput) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "plain.txt", "L1\r\nL2\r\n");
  std::string err;
  ASSERT_TRUE(platform::decipher::encipherFile(dir / "plain.txt", dir / "job.enc", 99, &err)) << err;
  struct stat st {};
  ASSERT_EQ(stat((dir / "job.enc").c_str(), &st), 0);
  // The output is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second encipher to an existing path fails rather than overwrite it.
  EXPECT_FALSE(platform::decipher::encipherFile(dir / "plain.txt", dir / "job.enc", 99, &err));
  EXPECT_NE(err.find("job.enc"), std::string::npos);

  auto r = platform::decipher::decipherFile(dir / "job.enc", 99);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, "L1\r\nL2\r\n");
  // Deciphering leaves the enciphered file in place, and a failed attempt does so too.
  EXPECT_TRUE(std::filesystem::exists(dir / "job.enc"));

  auto wrong = platform::decipher::decipherFile(dir / "job.enc", 98);
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.error.find("job.enc"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "job.enc"));
}

// An enciphered file that cannot be written whole (a full disk, here a file-size limit) is not left cut, and
// the failure names the file and the system's reason.
TEST(Decipher, AnOutputThatCannotBeWrittenWholeIsRemovedAndSaysWhy) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "plain.txt", std::string(64 * 1024, 'x'));
  const std::string out = dir / "job.enc";
  const std::string answer = testsupport::textOfChild([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 4096-byte limit against 64 KiB of plaintext means the output can never be written whole.
    const rlimit limit{4096, 4096};
    // Any returned text fails the EXPECT below. An empty return means every check inside held.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no file-size limit";
    std::string err, wrong;
    if (platform::decipher::encipherFile(dir / "plain.txt", out, 99, &err)) wrong += "reported as written; ";
    if (err.find(out) == std::string::npos || err.find("File too large") == std::string::npos)
      wrong += "the reason is not the cause: " + err + "; ";
    return wrong;
  });
  EXPECT_EQ(answer, "");
  // No cut file is left behind at the output path.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The header decides before anything else is read, and a file larger than the caller takes is refused
// unread (the files are sparse: a whole read would show as gigabytes of memory).
TEST(Decipher, FilesAreJudgedByHeaderAndSizeBeforeTheyAreRead) {
  testsupport::TempDir dir;
  // Version 1 header; its zero bytes need the length constructor.
  const std::string v1("TVKC\x01\0\0\0", 8);
  const struct {
    const char* name;
    std::string head;
    std::uintmax_t size, maxPlain;
    const char* why;
  } cases[] = {
      {"junk", "junk", std::uintmax_t{1} << 30, platform::decipher::kMaxFileSize,
       "not an enciphered print file"},
      {"short", v1, 20, platform::decipher::kMaxFileSize, "not an enciphered print file"},
      {"version", std::string("TVKC\x02\0\0\0", 8), 4096, platform::decipher::kMaxFileSize,
       "unsupported cipher version"},
      {"capped", v1, 1000, 100, "too large"},
      {"huge", v1, (std::uintmax_t{1} << 30) + 37, platform::decipher::kMaxFileSize, "too large"},
  };
  // The cases are, in order: a 1 GiB file refused on its header alone, 20 bytes (header and nonce
  // with no room for a tag), version 2, a 1000-byte file against a cap of 100, and a file just
  // over 1 GiB.
  for (const auto& c : cases) {
    testsupport::writeFile(dir / c.name, c.head);
    // resize_file extends each file with zeros up to the stated size behind the written head.
    std::filesystem::resize_file(dir / c.name, c.size);
    auto r = platform::decipher::decipherFile(dir / c.name, 5, c.maxPlain);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(c.why), std::string::npos) << c.name << ": " << r.error;
    EXPECT_NE(r.error.find(c.name), std::string::npos) << "the error names the file: " << r.error;
    EXPECT_TRUE(r.data.empty()) << c.name;
  }
  testsupport::writeFile(dir / "fits", platform::decipher::encipherBuffer(std::string(100, 'x'), 5));
  // The file is 136 bytes, over the cap of 100, yet it is accepted. The cap therefore bounds the
  // plaintext, and it includes exactly 100.
  auto fits = platform::decipher::decipherFile(dir / "fits", 5, 100);
  ASSERT_TRUE(fits.ok) << fits.error;
  EXPECT_EQ(fits.data, std::string(100, 'x'));
}

TEST(Decipher, RefusesSymlinksAndFolders) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "job.enc", platform::decipher::encipherBuffer("x", 5));
  std::filesystem::create_symlink(dir / "job.enc", dir / "link.enc");
  // A link to a valid enciphered file is refused, and so are a folder and a missing path.
  EXPECT_FALSE(platform::decipher::decipherFile(dir / "link.enc", 5).ok);
  EXPECT_FALSE(platform::decipher::decipherFile(dir.path(), 5).ok);
  EXPECT_FALSE(platform::decipher::decipherFile(dir / "missing", 5).ok);
}

}  // namespace
