// AES-128-CBC, hexadecimal text and base64 against the openssl command.

#include "platform/crypto/aes_hex.h"

#include <gtest/gtest.h>

#include "tests/support/openssl_vectors.h"

namespace {

using namespace platform::crypto;

// Thirty-two hex digits each, the 16 bytes that an AES-128 key and a CBC block need.
constexpr const char* kKey = "7B23203A2062756C6C6574696E20237D";
constexpr const char* kIv = "3C6A19E0B7D24F58A1E9063DC7B2F4A1";

TEST(HexText, BothWaysUpperCaseAndRefusesWhatIsNotHex) {
  EXPECT_EQ(hexFromBytes(""), "");
  // Two upper-case digits per byte, including the 00 and FF edges.
  EXPECT_EQ(hexFromBytes(std::string("\x00\x7f\x80\xff", 4)), "007F80FF");
  std::string bytes;
  // Reading accepts either case.
  EXPECT_TRUE(bytesFromHex("007f80FF", &bytes));
  EXPECT_EQ(bytes, std::string("\x00\x7f\x80\xff", 4));
  EXPECT_TRUE(bytesFromHex("", &bytes));
  EXPECT_EQ(bytes, "");
  // In order: an odd count, a non-hex digit, a blank, a separator, and an odd count of valid
  // digits; each must also leave the output empty.
  for (const char* bad : {"0", "0G", "12 4", "1:23", "ABC"}) {
    EXPECT_FALSE(bytesFromHex(bad, &bytes)) << bad;
    EXPECT_EQ(bytes, "") << bad;
  }
}

TEST(Aes128Hex, MatchesTheOpensslCommandWithoutPaddingTwice) {
  // Lengths of 16, 16 and 48 bytes, whole blocks, since nothing pads the input; "secret" plus ten
  // newlines is 16.
  for (const std::string& plain :
       {std::string(16, '\x10'), std::string("secret\n\n\n\n\n\n\n\n\n\n", 16), std::string(48, '\xA5')}) {
    std::string out;
    ASSERT_EQ(aes128EncryptHex(hexFromBytes(plain), kKey, kIv, "CBC", &out), kCipherOk);
    EXPECT_EQ(out, hexFromBytes(testsupport::opensslAes128Cbc(plain, kKey, kIv, false)));
    // Two hex digits per byte, so no padding block was added.
    EXPECT_EQ(out.size(), plain.size() * 2) << "as long as the input: the caller's padding only";
  }
}

TEST(Aes128Hex, RefusesBadKeyIvInputAndMode) {
  const std::string block = std::string(32, '0');
  struct Case {
    std::string input, key, iv, mode;
    int expected;
  } cases[] = {
      {block, kKey, kIv, "ECB", kBadMode},
      {block, "7B23", kIv, "CBC", kBadKeyHex},
      {block, std::string(32, 'Z'), kIv, "CBC", kBadKeyHex},
      {block, kKey, "not an IV", "CBC", kBadIvHex},
      {block, kKey, std::string(31, '0') + "G", "CBC", kBadIvHex},
      {"00", kKey, kIv, "CBC", kBadInputHex},
      {"XY" + block.substr(2), kKey, kIv, "CBC", kBadInputHex},
  };
  for (const Case& c : cases) {
    // Prefilled so that the EXPECT below shows a failure clears the output.
    std::string out = "left over";
    EXPECT_EQ(aes128EncryptHex(c.input, c.key, c.iv, c.mode, &out), c.expected) << c.key << " " << c.iv;
    EXPECT_EQ(out, "");
  }
}

TEST(Base64, MatchesTheOpensslCommand) {
  // Lengths 1, 2 and 3 end with two, one and no "=" characters; the NUL byte needs the length
  // constructor.
  for (const std::string& bytes : {std::string("a"), std::string("ab"), std::string("abc"),
                                   std::string("\xfb\xff\xfe\x00\x01", 5), std::string(100, '\xF0')}) {
    EXPECT_EQ(base64Encode(bytes), testsupport::opensslBase64(bytes));
  }
  EXPECT_EQ(base64Encode(""), "");
}

TEST(Wipe, EmptiesTheText) {
  // Long enough to hold its characters outside the string object's inline buffer.
  std::string secret = "password-held-here-long-enough-for-heap";
  { WipeOnExit w(secret); }
  EXPECT_TRUE(secret.empty());
}

}  // namespace
