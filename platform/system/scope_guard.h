#pragma once

// Clean-up that runs on every way out of a scope.

#include <utility>

// Clean-up that must run on every way out of a scope, early returns and exceptions included, and that
// the success path may call off once the work it undoes is kept.
//
// The action must not throw. It runs from the destructor, which is noexcept: an exception leaving it there
// ends the program (std::terminate), during unwinding as well as on a normal way out. An action that calls
// something that may throw catches inside itself, and says what it could not undo some other way.
namespace platform::system {

template <typename Action>
class ScopeGuard {
 public:
  explicit ScopeGuard(Action action) : action_(std::move(action)) {}
  ~ScopeGuard() {
    if (armed_) action_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The clean-up is no longer wanted (the work succeeded and is kept).
  void dismiss() noexcept { armed_ = false; }

  // Runs the clean-up now, once; leaving the scope then does nothing more (not even when the action broke
  // the rule above and threw: it is not run a second time).
  void runNow() {
    if (!armed_) return;
    armed_ = false;
    action_();
  }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace platform::system
