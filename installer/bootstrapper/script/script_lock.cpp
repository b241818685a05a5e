// The lock on the script state: held while script code runs, let go while an operation waits.
#include "installer/bootstrapper/script/script_lock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// g_mutex guards g_owner and g_depth, and g_released is notified each time g_depth falls to zero,
// which wakes every thread blocked in acquire or acquireWithin.
std::mutex g_mutex;
std::condition_variable g_released;
std::thread::id g_owner;
// g_depth is the number of nested holds by g_owner; zero means the lock is free, and g_owner is
// then reset to the empty thread id.
int g_depth = 0;
// Non-null while the thread runs under CDetachedScriptState; the lock's constructor and destructor
// then neither take nor release anything.
thread_local lua_State* t_own = nullptr;

// The owner re-entering only adds to its depth; any other thread waits until the lock is free and
// then takes the whole depth at once, so a CScriptStateUnlock that dropped 3 levels gets all 3
// back in one step.
void acquire(int depth) {
  std::unique_lock<std::mutex> hold(g_mutex);
  const auto me = std::this_thread::get_id();
  if (g_depth > 0 && g_owner == me) {
    g_depth += depth;
    return;
  }
  g_released.wait(hold, [] { return g_depth == 0; });
  g_owner = me;
  g_depth = depth;
}

bool acquireWithin(int depth, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(g_mutex);
  const auto me = std::this_thread::get_id();
  if (g_depth > 0 && g_owner == me) {
    g_depth += depth;
    return true;
  }
  if (!g_released.wait_for(hold, limit, [] { return g_depth == 0; })) return false;
  g_owner = me;
  g_depth = depth;
  return true;
}

// Returns how many levels were dropped, or 0 when the caller is not the owner. With depth 3,
// release(true) returns 3 and frees the lock, while release(false) returns 1 and leaves 2.
int release(bool all) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_depth == 0 || g_owner != std::this_thread::get_id()) return 0;
  const int dropped = all ? g_depth : 1;
  g_depth -= dropped;
  if (g_depth == 0) {
    g_owner = std::thread::id();
    g_released.notify_all();
  }
  return dropped;
}

}  // namespace

CScriptStateLock::CScriptStateLock() {
  if (!t_own) acquire(1);
}

CScriptStateLock::~CScriptStateLock() {
  if (!t_own) release(false);
}

bool CScriptStateLock::IsHeld() {
  if (t_own) return false;
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_depth > 0 && g_owner == std::this_thread::get_id();
}

CScriptStateUnlock::CScriptStateUnlock() : depth_(release(true)) {}

CScriptStateUnlock::~CScriptStateUnlock() {
  if (depth_ > 0) acquire(depth_);
}

// depth_ is cleared whether or not the lock was taken, so the destructor never blocks to take it
// again.
bool CScriptStateUnlock::RelockWithin(std::chrono::milliseconds limit) {
  if (depth_ == 0) return true;
  const bool taken = acquireWithin(depth_, limit);
  depth_ = 0;
  return taken;
}

CDetachedScriptState::CDetachedScriptState(lua_State* own) : previous_(t_own) {
  t_own = own;
}

CDetachedScriptState::~CDetachedScriptState() {
  t_own = previous_;
}

lua_State* CDetachedScriptState::Current() {
  return t_own;
}
