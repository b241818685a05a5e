// The fuzz target's seed messages decode, re-encode stably and release everything.
#include "tests/lib/dynxdr/kxdr_roundtrip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/lib/dynxdr/kxdr_fixtures.h"
#include "tests/support/private_env.h"

// Each non-blank line not starting with '#' is one hex seed run through the same check as the fuzz
// target; the minimum of 5 keeps a missing or truncated file from passing with nothing checked.
TEST(KxdrRoundTrip, FuzzSeedsDecodeAndReencodeStably) {
  std::ifstream seeds(testsupport::sourcePath("tests/lib/dynxdr/fuzz_seeds.txt"));
  ASSERT_TRUE(seeds.good());
  std::string line;
  int count = 0;
  while (std::getline(seeds, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<uint8_t> wire = kxdrtest::unhex(line);
    EXPECT_EQ(kxdrtest::decodeAndCheck(wire.data(), wire.size()), KXDR_OK) << "seed " << count;
    count++;
  }
  EXPECT_GE(count, 5);
}
