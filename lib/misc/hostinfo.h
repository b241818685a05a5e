#pragma once

// A monotonic clock in nanoseconds.

#include <cstdint>

// Monotonic nanoseconds, counted from the first call in the process; never lower than an earlier
// reading on any thread. Deadlines are this value divided by 1,000,000.
int64_t Hostinfo_SystemTimerNS();
