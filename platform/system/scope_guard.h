#pragma once

#include <utility>

// Clean-up that must run on every way out of a scope, early returns and exceptions included, and that
// the success path may call off once the work it undoes is kept.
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

  // Runs the clean-up now, once; leaving the scope then does nothing more.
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
