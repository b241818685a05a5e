#include "lib/misc/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(RandomCryptoBytes, FillsFreshBytes) {
  std::vector<unsigned char> a(64, 0), b(64, 0);
  ASSERT_TRUE(Random_CryptoBytes(a.size(), a.data()));
  ASSERT_TRUE(Random_Bytes(b.size(), b.data()));
  EXPECT_NE(a, b);
  EXPECT_TRUE(Random_CryptoBytes(0, nullptr));
}

TEST(RandomCryptoBytes, LargeRequestIsFilledCompletely) {
  // Larger than one getrandom call returns, so the tail is only filled if partial reads are resumed.
  std::vector<unsigned char> big((32u << 20) + 4096, 0);
  ASSERT_TRUE(Random_CryptoBytes(big.size(), big.data()));
  auto tail = std::vector<unsigned char>(big.end() - 4096, big.end());
  EXPECT_GT(std::count_if(tail.begin(), tail.end(), [](unsigned char c) { return c != 0; }), 3500);
}

}  // namespace
