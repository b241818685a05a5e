/*
 * Exercises the recursive exclusive lock, its condition variable and the nanosecond system timer.
 * Dumps of a lock are read back as text through the test hooks to check its name, rank, serial
 * number and recursion depth, and recordedDepth builds on this. The condition-variable tests check
 * that a wait gives up every level of recursion and gets them all back, that broadcasts reach
 * every waiter and that no wake-up is lost. Death tests cover misuse that must panic, each in its
 * own threadsafe child process, and the timer tests check that readings rise across threads and
 * count nanoseconds.
 */
#include "lib/misc/mxuser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/hostinfo.h"
#include "tests/support/test_hooks.h"

namespace {

using testing::HasSubstr;

// Whole milliseconds, truncated, from the nanosecond timer, so elapsed times compare against plain
// millisecond figures.
int64_t nowMs() {
  return Hostinfo_SystemTimerNS() / 1000000;
}

// The "lock count" line of a dump: the recursion depth the lock records.
int recordedDepth(MXUserExclLock* lock) {
  // Lines captured earlier are drained first, so only this dump's lines are searched.
  testsupport::takeHookLines();
  MXUserDumpExclLock(lock);
  for (const std::string& line : testsupport::takeHookLines()) {
    auto pos = line.find("\tlock count ");
    // The marker "\tlock count " is 12 characters (tab, "lock", space, "count", space), so the
    // number starts at pos + 12.
    if (pos != std::string::npos) return std::stoi(line.substr(pos + 12));
  }
  // Returning -1 makes any depth comparison fail as well as the added failure.
  ADD_FAILURE() << "no lock count line";
  return -1;
}

// The first lock is named and the second is not, so both ways of naming are checked against an
// exact seven-line dump.
TEST(MXUserLock, DumpShowsNameRankSerialAndDepth) {
  MXUserExclLock* a = MXUser_CreateExclLock("dispatch table lock", 0xFEFFFFFE);
  MXUserExclLock* b = MXUser_CreateExclLock(nullptr, 0xFF000000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  testsupport::takeHookLines();
  MXUserDumpExclLock(a);
  std::vector<std::string> lines = testsupport::takeHookLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines[0], testing::MatchesRegex("WARNING: MXUserDumpExclLock: Exclusive lock @ .+\n"));
  EXPECT_THAT(lines[1], testing::MatchesRegex("WARNING: \tsignature 0x4[0-9A-F]{7}\n"));
  EXPECT_EQ(lines[2], "WARNING: \tname dispatch table lock\n");
  EXPECT_EQ(lines[3], "WARNING: \trank 0xFEFFFFFE\n");
  EXPECT_THAT(lines[4], testing::MatchesRegex("WARNING: \tserial number [0-9]+\n"));
  EXPECT_EQ(lines[5], "WARNING: \tlock count 0\n");
  EXPECT_THAT(lines[6], testing::StartsWith("WARNING: \taddress of owner data "));
  // Serial numbers follow creation order; b was created right after a, so its serial must be
  // serialA + 1.
  unsigned serialA = std::stoul(lines[4].substr(lines[4].rfind(' ') + 1));

  MXUserDumpExclLock(b);
  lines = testsupport::takeHookLines();
  ASSERT_EQ(lines.size(), 7u);
  // An unnamed lock is named after its creator's code address.
  EXPECT_THAT(lines[2], testing::MatchesRegex("WARNING: \tname X-[0-9A-F]+\n"));
  EXPECT_EQ(lines[3], "WARNING: \trank 0xFF000000\n");
  EXPECT_EQ(std::stoul(lines[4].substr(lines[4].rfind(' ') + 1)), serialA + 1);

  MXUser_DestroyExclLock(a);
  MXUser_DestroyExclLock(b);
  // Null handles are passed to both destroy calls and must not crash.
  MXUser_DestroyExclLock(nullptr);
  MXUser_DestroyCondVar(nullptr);
}

// The read and the write of the counter are split, so any two threads inside the lock at once
// would lose updates: 4 threads x 5000 rounds must come to exactly 20000.
TEST(MXUserLock, RecursiveForOwnerExclusiveForOthers) {
  MXUserExclLock* lock = MXUser_CreateExclLock("counter", 1);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; i++) {
        MXUser_AcquireExclLock(lock);
        MXUser_AcquireExclLock(lock);
        long seen = counter;
        counter = seen + 1;
        MXUser_ReleaseExclLock(lock);
        MXUser_ReleaseExclLock(lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);

  // Held three deep: another thread gets it only after the third release.
  MXUser_AcquireExclLock(lock);
  MXUser_AcquireExclLock(lock);
  MXUser_AcquireExclLock(lock);
  // The dump's lock count records the recursion depth, here three acquisitions deep.
  EXPECT_EQ(recordedDepth(lock), 3);
  std::atomic<bool> got{false};
  std::thread other([&] {
    MXUser_AcquireExclLock(lock);
    got = true;
    MXUser_ReleaseExclLock(lock);
  });
  MXUser_ReleaseExclLock(lock);
  MXUser_ReleaseExclLock(lock);
  // After two of three releases the lock is still held once; the 30 ms pause gives the other
  // thread a chance to get in wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got.load());
  // The third release drops the depth to zero, and only then can the other thread's acquire
  // return.
  MXUser_ReleaseExclLock(lock);
  other.join();
  EXPECT_TRUE(got.load());
  MXUser_DestroyExclLock(lock);
}

// The waiter holds the lock three deep; the producer can only set ready if the wait releases all
// three levels at once.
TEST(MXUserCondVar, WaitReleasesRecursionFullyAndRestoresIt) {
  MXUserExclLock* lock = MXUser_CreateExclLock("receive queue lock", 0xFF000000);
  MXUserCondVar* cv = MXUser_CreateCondVarExclLock(lock);
  ASSERT_NE(cv, nullptr);
  bool ready = false;

  MXUser_AcquireExclLock(lock);
  MXUser_AcquireExclLock(lock);
  MXUser_AcquireExclLock(lock);
  std::thread producer([&] {
    // Only possible while the waiter has released all three levels.
    MXUser_AcquireExclLock(lock);
    ready = true;
    MXUser_BroadcastCondVar(cv);
    MXUser_ReleaseExclLock(lock);
  });
  while (!ready) MXUser_WaitCondVarExclLock(lock, cv);
  // After the wait returns, the depth is back to three, not one.
  EXPECT_EQ(recordedDepth(lock), 3);
  producer.join();

  // Still held three deep: another thread cannot get in until all three are released.
  std::atomic<bool> got{false};
  std::thread other([&] {
    MXUser_AcquireExclLock(lock);
    got = true;
    MXUser_ReleaseExclLock(lock);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got.load());
  MXUser_ReleaseExclLock(lock);
  MXUser_ReleaseExclLock(lock);
  MXUser_ReleaseExclLock(lock);
  other.join();
  MXUser_DestroyCondVar(cv);
  MXUser_DestroyExclLock(lock);
}

TEST(MXUserCondVar, TimedWaitRunsOutAndKeepsLock) {
  MXUserExclLock* lock = MXUser_CreateExclLock("rpcLock", 0xFF000000);
  MXUserCondVar* cv = MXUser_CreateCondVarExclLock(lock);
  MXUser_AcquireExclLock(lock);
  MXUser_AcquireExclLock(lock);
  int64_t start = nowMs();
  // Nobody signals, so the 60 ms wait must run out; the 5000 ms bound catches a wait that hangs or
  // ignores its timeout.
  MXUser_TimedWaitCondVarExclLock(lock, cv, 60);
  int64_t waited = nowMs() - start;
  EXPECT_GE(waited, 60);
  EXPECT_LT(waited, 5000);
  // A timed-out wait must still give back both levels of recursion.
  EXPECT_EQ(recordedDepth(lock), 2);
  // A timeout of 0 returns at once and also leaves the depth at two.
  MXUser_TimedWaitCondVarExclLock(lock, cv, 0);
  EXPECT_EQ(recordedDepth(lock), 2);
  MXUser_ReleaseExclLock(lock);
  MXUser_ReleaseExclLock(lock);
  MXUser_DestroyCondVar(cv);
  MXUser_DestroyExclLock(lock);
}

TEST(MXUserCondVar, BroadcastWakesEveryWaiter) {
  MXUserExclLock* lock = MXUser_CreateExclLock("completed rpc list lock", 0xFF000000);
  MXUserCondVar* cv = MXUser_CreateCondVarExclLock(lock);
  bool go = false;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; i++) {
    waiters.emplace_back([&] {
      MXUser_AcquireExclLock(lock);
      while (!go) MXUser_TimedWaitCondVarExclLock(lock, cv, 10000);
      woken++;
      MXUser_ReleaseExclLock(lock);
    });
  }
  // The 20 ms pause lets most waiters reach their wait; any still arriving see go already true and
  // skip it, and the 10 s timeout keeps a missed broadcast from hanging the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  MXUser_AcquireExclLock(lock);
  go = true;
  MXUser_BroadcastCondVar(cv);
  MXUser_ReleaseExclLock(lock);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 5);
  MXUser_DestroyCondVar(cv);
  MXUser_DestroyExclLock(lock);
}

// Two threads hand a turn back and forth, each sleeping until the other's broadcast (made after the lock is
// released, as the library's completions do): a wake-up lost between a waiter's test and its sleep leaves
// both asleep for good.
TEST(MXUserCondVar, NoWakeUpIsLostBetweenTwoThreadsTakingTurns) {
  MXUserExclLock* lock = MXUser_CreateExclLock("rpc status lock", 0xFF000000);
  MXUserCondVar* cv = MXUser_CreateCondVarExclLock(lock);
  constexpr int kRounds = 10000;
  int turn = 0;
  std::atomic<bool> stop{false};
  auto player = [&](int me) {
    for (int i = 0; i < kRounds && !stop; i++) {
      MXUser_AcquireExclLock(lock);
      while (turn % 2 != me && !stop) MXUser_WaitCondVarExclLock(lock, cv);
      turn++;
      MXUser_ReleaseExclLock(lock);
      // The broadcast comes after the release, so a waiter that has tested turn but not yet gone
      // to sleep is exactly what this exchange exposes.
      MXUser_BroadcastCondVar(cv);
    }
  };
  std::thread first(player, 0), second(player, 1);
  // Past this deadline the threads are taken to be stuck rather than slow.
  int64_t end = nowMs() + 60000;  // generous: the whole exchange takes well under a second
  for (;;) {
    MXUser_AcquireExclLock(lock);
    bool done = turn == 2 * kRounds;
    MXUser_ReleaseExclLock(lock);
    if (done || nowMs() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The deadline is checked again rather than trusting done, since the loop also breaks on time.
  if (nowMs() > end) {
    ADD_FAILURE() << "the threads stopped taking turns: a wake-up was lost";
    MXUser_AcquireExclLock(lock);
    // stop is set while holding the lock, so a waiter sees it either before sleeping or through
    // the broadcast that follows.
    stop = true;
    MXUser_ReleaseExclLock(lock);
    MXUser_BroadcastCondVar(cv);  // frees the sleepers left behind
  }
  first.join();
  second.join();
  MXUser_AcquireExclLock(lock);
  // Read under the lock for the final count of 2 x kRounds turns, one increment per round from
  // each player.
  EXPECT_EQ(turn, 2 * kRounds);
  MXUser_ReleaseExclLock(lock);
  MXUser_DestroyCondVar(cv);
  MXUser_DestroyExclLock(lock);
}

// Each death test here starts threads, so the child is run in the threadsafe style, which starts
// the test binary afresh.
class MXUserDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MXUserDeathTest, DestroyingHeldLockPanics) {
  EXPECT_DEATH(
      {
        MXUserExclLock* lock = MXUser_CreateExclLock("held", 5);
        MXUser_AcquireExclLock(lock);
        MXUser_DestroyExclLock(lock);
      },
      "PANIC: MXUser_DestroyExclLock: Destroy of an acquired exclusive lock\n");
}

TEST_F(MXUserDeathTest, DestroyingWaitedOnCondVarPanics) {
  EXPECT_DEATH(
      {
        MXUserExclLock* lock = MXUser_CreateExclLock("queue", 5);
        MXUserCondVar* cv = MXUser_CreateCondVarExclLock(lock);
        std::atomic<bool> aboutToWait{false};
        std::thread waiter([&] {
          MXUser_AcquireExclLock(lock);
          aboutToWait = true;
          // The lock is held from setting aboutToWait until the wait begins, so the main thread's
          // acquire can only succeed once this thread is waiting.
          MXUser_WaitCondVarExclLock(lock, cv);
        });
        while (!aboutToWait) std::this_thread::yield();
        // The waiter holds the lock until its wait has begun, so getting the lock means it is waiting.
        MXUser_AcquireExclLock(lock);
        MXUser_ReleaseExclLock(lock);
        MXUser_DestroyCondVar(cv);
      },
      "PANIC: MXUser_DestroyCondVar: Attempted destroy on active condVar \\(0x.+; queue\\)\n");
}

TEST_F(MXUserDeathTest, MisuseOfLocksPanics) {
  EXPECT_DEATH(
      {
        MXUserExclLock* a = MXUser_CreateExclLock("a", 1);
        MXUserExclLock* b = MXUser_CreateExclLock("b", 2);
        MXUserCondVar* cv = MXUser_CreateCondVarExclLock(a);
        MXUser_AcquireExclLock(b);
        MXUser_TimedWaitCondVarExclLock(b, cv, 10);
      },
      "PANIC: MXUserWaitCondVar: invalid use of lock b with condVar \\(0x.+; a\\)\n");
  // Waiting without holding the lock panics before any wait begins, even with a 10 ms timeout.
  EXPECT_DEATH(
      {
        MXUserExclLock* a = MXUser_CreateExclLock("a", 1);
        MXUserCondVar* cv = MXUser_CreateCondVarExclLock(a);
        MXUser_TimedWaitCondVarExclLock(a, cv, 10);
      },
      "PANIC: MXUserWaitCondVar: wait on condVar .* without holding lock a\n");
  EXPECT_DEATH(
      {
        MXUserExclLock* a = MXUser_CreateExclLock("a", 1);
        MXUser_ReleaseExclLock(a);
      },
      "PANIC: MXUser_ReleaseExclLock: Non-owner release of an exclusive lock\n");
  // The owner thread has exited still holding the lock, and another thread's release must still be
  // refused as a non-owner release.
  EXPECT_DEATH(
      {
        MXUserExclLock* a = MXUser_CreateExclLock("a", 1);
        std::thread owner([&] { MXUser_AcquireExclLock(a); });
        owner.join();
        MXUser_ReleaseExclLock(a);
      },
      "Non-owner release");
}

// Each thread reads the latest published value before reading the timer, so a lower reading means
// the timer went backwards across threads, not just within one.
TEST(HostinfoTimer, NeverGoesBackwardsAcrossThreads) {
  std::atomic<int64_t> sharedLast{0};
  std::atomic<bool> backwards{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      int64_t mine = 0;
      for (int i = 0; i < 50000; i++) {
        int64_t before = sharedLast.load();
        int64_t now = Hostinfo_SystemTimerNS();
        // A reading taken after another thread's reading was published is never lower than it.
        if (now < mine || now < before) backwards = true;
        mine = now;
        int64_t expected = sharedLast.load();
        // Raises sharedLast to now unless another thread has already published a higher value; a
        // failed exchange reloads expected and tries again.
        while (now > expected && !sharedLast.compare_exchange_weak(expected, now)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(backwards.load());
}

// The expected output is exactly two log lines, and the anchors fail on any extra output.
TEST(HostinfoTimerDeathTest, FirstReadingLogsTheConversion) {
  // A fresh process, so that this reading is the first one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testsupport::takeHookLines();
        Hostinfo_SystemTimerNS();
        Hostinfo_SystemTimerNS();
        for (const std::string& line : testsupport::takeHookLines()) std::fputs(line.c_str(), stderr);
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^LOG: HOSTINFO [0-9]+ @ 1000000000Hz -> 0 @ 1000000000Hz\n"
      "LOG: HOSTINFO \\(\\(x \\* [0-9]+\\) >> [0-9]+\\) \\+ -?[0-9]+\n$");
}

TEST(HostinfoTimer, CountsNanoseconds) {
  int64_t a = Hostinfo_SystemTimerNS();
  EXPECT_GE(a, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t b = Hostinfo_SystemTimerNS();
  // A 20 ms sleep must show at least 20,000,000 ns; the 20 s upper bound catches readings in a
  // larger unit.
  EXPECT_GE(b - a, 20 * 1000000);
  EXPECT_LT(b - a, 20 * int64_t{1000000000});
}

}  // namespace
