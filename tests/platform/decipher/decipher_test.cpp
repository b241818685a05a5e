#include "platform/decipher/decipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/private_env.h"

namespace {

TEST(Decipher, RoundTripsTextAndBinary) {
  for (std::string plain : {std::string(), std::string("<METADATA>\r\nPRINTTYPE=ORDER\r\n</METADATA>\r\n"),
                            std::string("\0\xff\x80 binary", 10), std::string(100000, 'x')}) {
    std::string enc = decipher::encipherBuffer(plain, 4711);
    EXPECT_TRUE(decipher::looksEnciphered(enc));
    EXPECT_EQ(enc.size(), plain.size() + 36);
    auto r = decipher::decipherBuffer(enc, 4711);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, plain);
  }
}

TEST(Decipher, EachEncipheringUsesAFreshNonce) {
  EXPECT_NE(decipher::encipherBuffer("same", 1), decipher::encipherBuffer("same", 1));
}

TEST(Decipher, RefusesWrongKeyTamperingAndPlainText) {
  std::string enc = decipher::encipherBuffer("PRINTTYPE=ORDER", 4711);
  EXPECT_FALSE(decipher::decipherBuffer(enc, 4712).ok);

  for (std::size_t at : {std::size_t{4}, std::size_t{10}, std::size_t{22}, enc.size() - 1}) {
    std::string bad = enc;
    bad[at] ^= 0x01;
    auto r = decipher::decipherBuffer(bad, 4711);
    EXPECT_FALSE(r.ok) << "flipped byte " << at;
    EXPECT_TRUE(r.data.empty());
    EXPECT_FALSE(r.error.empty());
  }
  EXPECT_FALSE(decipher::decipherBuffer(enc.substr(0, enc.size() - 1), 4711).ok);
  auto plain = decipher::decipherBuffer("<METADATA>\r\nPRINTTYPE=ORDER\r\n", 4711);
  EXPECT_FALSE(plain.ok);
  EXPECT_EQ(plain.error, "not an enciphered print file");
}

TEST(Decipher, FileRoundTripLeavesFilesAndRefusesExistingOutput) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "plain.txt", "L1\r\nL2\r\n");
  std::string err;
  ASSERT_TRUE(decipher::encipherFile(dir / "plain.txt", dir / "job.enc", 99, &err)) << err;
  struct stat st {};
  ASSERT_EQ(stat((dir / "job.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(decipher::encipherFile(dir / "plain.txt", dir / "job.enc", 99, &err));
  EXPECT_NE(err.find("job.enc"), std::string::npos);

  auto r = decipher::decipherFile(dir / "job.enc", 99);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, "L1\r\nL2\r\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "job.enc"));

  auto wrong = decipher::decipherFile(dir / "job.enc", 98);
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.error.find("job.enc"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "job.enc"));
}

TEST(Decipher, RefusesSymlinksAndFolders) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "job.enc", decipher::encipherBuffer("x", 5));
  std::filesystem::create_symlink(dir / "job.enc", dir / "link.enc");
  EXPECT_FALSE(decipher::decipherFile(dir / "link.enc", 5).ok);
  EXPECT_FALSE(decipher::decipherFile(dir.path(), 5).ok);
  EXPECT_FALSE(decipher::decipherFile(dir / "missing", 5).ok);
}

}  // namespace
