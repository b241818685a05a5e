// What waiting for an operation's worker costs when the operation ends at once: the worker started, the
// script's thread servicing its messages until the worker's end wakes it, the worker joined; against the
// worker started and joined alone. At the 10 ms poll a lost wake-up would cost each operation a whole poll
// (500 operations in about 5 s); the counter `polls_run_out` gives the waits that ran out their poll per
// operation, which is 0 when every wait ends at the wake-up.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/support/bench_support.h"
#include "installer/bootstrapper/commands/internal/operation_wait.h"
#include "platform/system/thread_messages.h"

namespace {

namespace internal = installer::bootstrapper::commands::internal;

void BM_Wait_TrivialOperation(benchmark::State& state) {
  const uint64_t before = internal::TimedOutWaits();
  for (auto _ : state) {
    CBootstrapCmd::Operation_t record;
    record.running = true;
    std::thread worker([&] {
      record.workerId = platform::system::currentThreadId();
      internal::MarkEnded(record);
    });
    internal::ServiceMessagesUntilEnded(record);
    worker.join();
  }
  state.counters["polls_run_out"] = benchmark::Counter(
      static_cast<double>(internal::TimedOutWaits() - before), benchmark::Counter::kAvgIterations);
}

void BM_Alone_TrivialOperation(benchmark::State& state) {
  for (auto _ : state) {
    std::thread worker([] { benchmark::DoNotOptimize(platform::system::currentThreadId()); });
    worker.join();
  }
}

BENCHMARK(BM_Wait_TrivialOperation)->Iterations(500);
BENCHMARK(BM_Alone_TrivialOperation)->Iterations(500);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(
      argc, argv, {"Waiting for a trivial operation / its worker alone", "BM_Wait_", "BM_Alone_", false});
}
