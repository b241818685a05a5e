#include "installer/bootstrapper/package/block_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>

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

// A pool asked for more threads than the process may start works with those it got; none at all is an error
// the caller can catch. Run in a child whose address space has room for a few thread stacks, then for none.
TEST(BlockPool, FewerThreadsThanAskedForStillWork) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's reserved address space leaves no room under an address-space limit";
#endif
  pthread_attr_t defaults;
  size_t stack = 0;
  ASSERT_EQ(::pthread_getattr_default_np(&defaults), 0);
  ASSERT_EQ(::pthread_attr_getstacksize(&defaults, &stack), 0);
  ::pthread_attr_destroy(&defaults);
  for (const size_t stacks : {4u, 0u}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      size_t sizeKb = 0;
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) sizeKb = std::stoul(line.substr(7));
      // Room for the stacks (each with its guard page) and a little more, never for 64.
      const rlim_t limit = rlim_t(sizeKb) * 1024 + stacks * (stack + 65536) + (stacks ? stack / 2 : 0);
      const rlimit as{limit, limit};
      if (sizeKb == 0 || ::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(10);
      try {
        package::BlockPool pool(64);
        if (pool.workers() == 0 || pool.workers() >= 64) ::_exit(11);
        std::promise<void> done;
        pool.submit([&done] { done.set_value(); });
        done.get_future().wait();
        ::_exit(0);
      } catch (const std::system_error&) {
        ::_exit(stacks == 0 ? 0 : 12);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << stacks << " stacks: ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << stacks << " stacks";
  }
}

}  // namespace
