/*
 * Exercises GrowBuf, a growable byte buffer with a size and an allocation, together with
 * GrowBuf_Print, which appends formatted text. The fixture initialises a fresh buffer before each
 * test and destroys it after, and contents copies exactly size bytes, so a terminator beyond size
 * is never part of what is compared. The tests pin the growth rule: the first allocation is 1024
 * bytes, an allocation of up to 262144 doubles, a larger one grows by 262144, and an explicit size
 * or a large append takes the larger of that size and the rule's value. They also cover 32-bit
 * size limits, trimming, handing blocks in and out, and failed printing.
 */
#include "lib/misc/growbuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/string/growbuf_print.h"

namespace {

class GrowBufTest : public testing::Test {
 protected:
  void SetUp() override { GrowBuf_Init(&buf); }
  void TearDown() override { GrowBuf_Destroy(&buf); }
  std::string contents() const { return std::string(buf.data, buf.size); }

  GrowBuf buf;
};

// An empty append must succeed without allocating, leaving data null and allocation 0.
TEST_F(GrowBufTest, AppendOfNothingAllocatesNothing) {
  EXPECT_TRUE(GrowBuf_Append(&buf, nullptr, 0));
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.allocated, 0u);
}

// 3000 pieces of up to 5 bytes outgrow the first allocation several times, and the bytes must
// survive every move.
TEST_F(GrowBufTest, AppendKeepsBytesAcrossGrowth) {
  std::string expected;
  for (int i = 0; i < 3000; i++) {
    std::string piece = std::to_string(i) + ",";
    ASSERT_TRUE(GrowBuf_Append(&buf, piece.data(), piece.size()));
    expected += piece;
    ASSERT_LE(buf.size, buf.allocated);
  }
  EXPECT_EQ(contents(), expected);
}

TEST_F(GrowBufTest, GrowthDoublesThenStepsBy256K) {
  ASSERT_TRUE(GrowBuf_Append(&buf, "x", 1));
  EXPECT_EQ(buf.allocated, 1024u);
  // An argument of 0 means grow by the rule alone: 1024 doubles to 2048, 200000 doubles to 400000,
  // and 400000 is above 262144 so it gains 262144.
  ASSERT_TRUE(GrowBuf_Enlarge(&buf, 0));
  EXPECT_EQ(buf.allocated, 2048u);
  ASSERT_TRUE(GrowBuf_Enlarge(&buf, 200000));
  EXPECT_EQ(buf.allocated, 200000u);
  ASSERT_TRUE(GrowBuf_Enlarge(&buf, 0));
  EXPECT_EQ(buf.allocated, 400000u);
  ASSERT_TRUE(GrowBuf_Enlarge(&buf, 0));
  EXPECT_EQ(buf.allocated, 400000u + 262144u);
  // An append past the allocation asks for the new size but still grows by the rule.
  GrowBuf_Destroy(&buf);
  std::string block(1500, 'b');
  ASSERT_TRUE(GrowBuf_Append(&buf, block.data(), 1000));
  // 1000 bytes fit the first 1024; adding 1500 needs 2500, and since doubling gives only 2048 the
  // allocation becomes exactly 2500.
  ASSERT_TRUE(GrowBuf_Append(&buf, block.data(), 1500));
  EXPECT_EQ(buf.allocated, 2500u);
  EXPECT_EQ(contents(), std::string(2500, 'b'));
  EXPECT_EQ(buf.data[0], 'b');
}

TEST_F(GrowBufTest, GrowthSwitchesToFixedStepsAtExactly256K) {
  struct Row {
    uint32_t allocated;
    uint32_t next;
  };
  // 262144 itself still doubles to 524288 while 300000 moves in fixed steps to 562144, so the
  // switch happens only above 262144.
  for (const Row& r : {Row{1024, 2048}, Row{131072, 262144}, Row{262143, 524286}, Row{262144, 524288},
                       Row{300000, 562144}}) {
    GrowBuf_Destroy(&buf);
    ASSERT_TRUE(GrowBuf_Enlarge(&buf, r.allocated));
    ASSERT_EQ(buf.allocated, r.allocated);
    ASSERT_TRUE(GrowBuf_Enlarge(&buf, 0));
    EXPECT_EQ(buf.allocated, r.next) << r.allocated;
  }
}

TEST_F(GrowBufTest, SizeOverflowFailsAndLeavesBufferUnchanged) {
  ASSERT_TRUE(GrowBuf_Append(&buf, "abc", 3));
  char* data = buf.data;
  uint32_t allocated = buf.allocated;
  // Requests that cannot fit in 32 bits fail and leave data, allocation and contents as they were.
  EXPECT_FALSE(GrowBuf_Enlarge(&buf, static_cast<size_t>(UINT32_MAX) + 1));
  EXPECT_FALSE(GrowBuf_Append(&buf, "x", static_cast<size_t>(UINT32_MAX)));
  EXPECT_EQ(buf.data, data);
  EXPECT_EQ(buf.allocated, allocated);
  EXPECT_EQ(contents(), "abc");

  // A size close to the 32-bit limit: the next append must not wrap. The block is never written to.
  void* block = std::malloc(16);
  // Attach sets both size and allocation to the given size; adding 10 bytes to UINT32_MAX minus 4
  // would wrap to 5, so the append must fail with the size unchanged.
  GrowBuf_Attach(&buf, UINT32_MAX - 4, block);
  EXPECT_FALSE(GrowBuf_Append(&buf, "0123456789", 10));
  EXPECT_EQ(buf.size, UINT32_MAX - 4);
}

// Trim cuts the allocation to the size, Attach takes ownership of a malloc'd block, and Detach
// hands the block back and zeroes all three fields, leaving the caller to free it.
TEST_F(GrowBufTest, TrimAttachDetach) {
  ASSERT_TRUE(GrowBuf_Append(&buf, "hello", 5));
  ASSERT_TRUE(GrowBuf_Trim(&buf));
  EXPECT_EQ(buf.allocated, 5u);
  EXPECT_EQ(contents(), "hello");

  char* mine = static_cast<char*>(std::malloc(3));
  std::memcpy(mine, "xyz", 3);
  GrowBuf_Attach(&buf, 3, mine);
  EXPECT_EQ(buf.size, 3u);
  EXPECT_EQ(buf.allocated, 3u);
  ASSERT_TRUE(GrowBuf_Append(&buf, "!", 1));
  EXPECT_EQ(contents(), "xyz!");

  void* taken = GrowBuf_Detach(&buf);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.allocated, 0u);
  EXPECT_EQ(buf.size, 0u);
  EXPECT_EQ(std::memcmp(taken, "xyz!", 4), 0);
  std::free(taken);

  GrowBuf_Init(&buf);
  // Trimming an empty buffer keeps data null rather than allocating.
  ASSERT_TRUE(GrowBuf_Trim(&buf));
  EXPECT_EQ(buf.data, nullptr);
}

// Print allocates the usual first 1024 bytes and writes a terminator just past the size; "%05.1f"
// of 2.25 yields "002.2".
TEST_F(GrowBufTest, PrintAppendsFormattedText) {
  ASSERT_TRUE(GrowBuf_Print(&buf, "%s=%d", "a", 1));
  EXPECT_EQ(buf.allocated, 1024u);
  EXPECT_EQ(contents(), "a=1");
  EXPECT_EQ(buf.data[buf.size], '\0');  // terminated but not counted
  ASSERT_TRUE(GrowBuf_Append(&buf, ";", 1));
  ASSERT_TRUE(GrowBuf_Print(&buf, "%05.1f|%x", 2.25, 255u));
  EXPECT_EQ(contents(), "a=1;002.2|ff");
}

TEST_F(GrowBufTest, PrintGrowsForLongText) {
  ASSERT_TRUE(GrowBuf_Append(&buf, "head:", 5));
  std::string longText(5000, 'z');
  longText += "\xC3\xA9";
  // The 5000-byte text plus the 5-byte head exceeds the first allocation, so Print has to grow and
  // format again.
  ASSERT_TRUE(GrowBuf_Print(&buf, "%s!", longText.c_str()));
  EXPECT_EQ(contents(), "head:" + longText + "!");
  EXPECT_EQ(buf.data[buf.size], '\0');
  // Exactly filling the free room still leaves space for the terminator.
  GrowBuf_Destroy(&buf);
  // 1023 bytes plus a terminator fill all 1024 bytes, so the next print must grow before writing
  // "r".
  ASSERT_TRUE(GrowBuf_Print(&buf, "%s", std::string(1023, 'q').c_str()));
  ASSERT_TRUE(GrowBuf_Print(&buf, "%s", "r"));
  EXPECT_EQ(contents(), std::string(1023, 'q') + "r");
}

TEST_F(GrowBufTest, FailedPrintKeepsSizeAndDoesNotKeepGrowing) {
  ASSERT_TRUE(GrowBuf_Print(&buf, "ok"));
  // A wide character the C locale cannot convert makes the engine fail whatever the room.
  EXPECT_FALSE(GrowBuf_Print(&buf, "%lc", static_cast<wint_t>(0x20AC)));
  EXPECT_EQ(contents(), "ok");
  EXPECT_LE(buf.allocated, 4096u);
}

}  // namespace
