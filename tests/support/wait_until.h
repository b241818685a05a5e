// Waiting in a test for a state that must come. The bound only ends a hang: a loaded machine can hold a
// thread or a process back for many seconds, so it is minutes, and a passing test never waits it out.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Not `inline`: an inline variable is a unique symbol, and a module that has one can never be unloaded.
constexpr std::chrono::milliseconds kPatientWait{120000};

// Polls `done` until it holds or `bound` has passed; true when it holds.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kPatientWait) {
  const auto end = std::chrono::steady_clock::now() + bound;
  std::chrono::microseconds pause{100};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace testsupport
