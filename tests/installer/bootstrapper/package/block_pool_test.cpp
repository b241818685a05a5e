#include "installer/bootstrapper/package/block_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace {

using package::OrderedBlocks;
using package::runOrdered;

// Blocks finish out of order (later ones are cheaper) but must be written in order.
struct BlockRun {
  int count = 0, produced = 0;
  std::string written;
  int throwAt = -1;
  int stopAt = -1;
  std::atomic<int> begun{0}, transformed{0};

  OrderedBlocks blocks() {
    return OrderedBlocks{[this](std::vector<uint8_t>& in) {
                           if (produced == count) return false;
                           in.assign(1, uint8_t(produced++));
                           return true;
                         },
                         [this](std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
                           ++begun;
                           const int i = in[0];
                           volatile unsigned spin = 0;
                           for (int k = 0; k < (count - i) * 20000; ++k) spin = spin + 1;
                           if (i == throwAt) throw std::runtime_error("block " + std::to_string(i));
                           out.assign(in.begin(), in.end());
                           ++transformed;
                         },
                         [this](std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
                           EXPECT_EQ(in, out);
                           written += std::to_string(out[0]) + ",";
                           return int(out[0]) != stopAt;
                         }};
  }
};

std::string expected(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::to_string(i) + ",";
  return s;
}

TEST(BlockPool, WritesInOrderForEveryParallelism) {
  for (unsigned p : {1u, 2u, 4u, 16u}) {
    BlockRun r;
    r.count = 40;
    EXPECT_TRUE(runOrdered(r.blocks(), p));
    EXPECT_EQ(r.written, expected(40)) << p;
  }
}

TEST(BlockPool, EmptyStream) {
  BlockRun r;
  EXPECT_TRUE(runOrdered(r.blocks(), 4));
  EXPECT_EQ(r.written, "");
}

TEST(BlockPool, WorkerErrorSurfacesAtItsTurnAfterEarlierBlocksAreWritten) {
  for (unsigned p : {1u, 4u}) {
    BlockRun r;
    r.count = 30;
    r.throwAt = 7;
    try {
      runOrdered(r.blocks(), p);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "block 7");
    }
    EXPECT_EQ(r.written, expected(7));
  }
}

TEST(BlockPool, StopFromWriterEndsTheRun) {
  for (unsigned p : {1u, 4u}) {
    BlockRun r;
    r.count = 30;
    r.stopAt = 3;
    EXPECT_FALSE(runOrdered(r.blocks(), p));
    EXPECT_EQ(r.written, expected(4));
    EXPECT_LT(r.produced, 30);
  }
}

TEST(BlockPool, ReaderErrorWaitsForWorkersInFlight) {
  BlockRun r;
  r.count = 1000;
  auto b = r.blocks();
  auto read = b.read;
  b.read = [&](std::vector<uint8_t>& in) {
    if (r.produced == 5) throw std::logic_error("read");
    return read(in);
  };
  EXPECT_THROW(runOrdered(b, 4), std::logic_error);
  // Blocks not yet begun when the read failed may be skipped, but every block a worker began has
  // finished before the error leaves the run (its slot is still there for it).
  EXPECT_LE(r.begun.load(), 5);
  EXPECT_EQ(r.transformed.load(), r.begun.load());
}

}  // namespace
