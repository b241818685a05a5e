/*
 * Checks that a ScopeGuard's action runs exactly once on every exit from its scope, including
 * after runNow(), and not at all once dismissed.
 */
#include "platform/system/scope_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

using platform::system::ScopeGuard;

TEST(ScopeGuard, RunsOnceOnEveryWayOut) {
  int runs = 0;
  auto leaveBy = [&runs](int way) {
    ScopeGuard guard([&runs] { ++runs; });
    if (way == 0) return;                         // early return
    if (way == 1) throw std::runtime_error("x");  // exception
    if (way == 2) guard.runNow();                 // done by hand, then the scope ends
  };
  // Way 3 matches no branch and leaves by reaching the end of the lambda.
  for (int way = 0; way < 4; ++way) {
    runs = 0;
    try {
      leaveBy(way);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 1) << "way " << way;
  }
}

TEST(ScopeGuard, DismissedGuardDoesNothing) {
  int runs = 0;
  {
    ScopeGuard guard([&runs] { ++runs; });
    guard.dismiss();
    guard.runNow();
  }
  EXPECT_EQ(runs, 0);
}
