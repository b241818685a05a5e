// The monotonic system timer in nanoseconds.
#include "lib/misc/hostinfo.h"

#include <atomic>
#include <cinttypes>
#include <ctime>

#include "lib/misc/hooks.h"

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;

int64_t readClock() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) NOT_IMPLEMENTED();
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// The clock already counts nanoseconds, so the conversion is the identity ((x * 2^31) >> 31) shifted to
// start at 0; the log lines describe it in the usual form.
int64_t initialOffset() {
  int64_t counter = readClock();
  int64_t offset = -counter;
  Log("%s %" PRIu64 " @ %" PRIu64 "Hz -> %" PRIu64 " @ %" PRIu64 "Hz\n", "HOSTINFO",
      static_cast<uint64_t>(counter), static_cast<uint64_t>(kNanosPerSecond), uint64_t{0},
      static_cast<uint64_t>(kNanosPerSecond));
  Log("%s ((x * %u) >> %u) + %" PRId64 "\n", "HOSTINFO", 0x80000000u, 31u, offset);
  return offset;
}

std::atomic<int64_t> g_lastReturned{1};
}  // namespace

int64_t Hostinfo_SystemTimerNS() {
  static const int64_t offset = initialOffset();
  int64_t value = readClock() + offset;
  int64_t last = g_lastReturned.load(std::memory_order_relaxed);
  while (value > last) {
    if (g_lastReturned.compare_exchange_weak(last, value, std::memory_order_relaxed)) return value;
  }
  return last;
}
