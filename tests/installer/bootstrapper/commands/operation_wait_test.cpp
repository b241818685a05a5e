// The script's thread waiting for an operation's worker: it wakes at the worker's end, not at its next poll.
#include "installer/bootstrapper/commands/internal/operation_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/system/scope_guard.h"
#include "platform/system/thread_messages.h"

namespace {

namespace internal = installer::bootstrapper::commands::internal;

// With a poll far longer than any of these operations takes, a wait can only end soon by the worker's
// wake-up: not one of 500 operations (ending before the wait begins, while it begins, or well into it)
// may wait out a poll. A lost wake-up fails at the first operation, after one poll.
TEST(OperationWait, WakesAtTheWorkersEndNotAtThePoll) {
  internal::SetPollIntervalForTesting(std::chrono::seconds(5));
  platform::system::ScopeGuard restore(
      [] { internal::SetPollIntervalForTesting(std::chrono::milliseconds(10)); });
  const uint64_t before = internal::TimedOutWaits();
  for (int i = 0; i < 500; ++i) {
    CBootstrapCmd::Operation_t record;
    record.name = "Trivial";
    record.running = true;
    std::atomic<bool> waiting{false};
    std::thread worker([&] {
      record.workerId = platform::system::currentThreadId();
      // A third end at once, a third once the wait has begun, a third after giving up the processor a few
      // times.
      if (i % 3 == 1) {
        while (!waiting.load()) std::this_thread::yield();
      } else if (i % 3 == 2) {
        for (int turn = 0; turn < 50; ++turn) std::this_thread::yield();
      }
      internal::MarkEnded(record);
    });
    waiting = true;
    EXPECT_TRUE(internal::ServiceMessagesUntilEnded(record));
    worker.join();
    EXPECT_FALSE(record.running.load());
    if (internal::TimedOutWaits() != before) {
      ADD_FAILURE() << "operation " << i << " waited out a whole poll instead of waking at its end";
      break;
    }
  }
}

}  // namespace
