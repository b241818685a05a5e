#pragma once

// The lock whoever runs Lua code or touches the script state holds.

#include <chrono>

struct lua_State;

// The script state is one Lua state shared by the script's thread, the operation worker and the page
// bridge. Whoever runs Lua code or touches the state holds this lock; it is recursive for its holder.
class CScriptStateLock {
 public:
  CScriptStateLock();
  ~CScriptStateLock();
  CScriptStateLock(const CScriptStateLock&) = delete;
  CScriptStateLock& operator=(const CScriptStateLock&) = delete;

  // True when the calling thread holds the lock on the shared state; false while it works on a state of its
  // own (CDetachedScriptState), whatever it holds: code there never touches the shared state.
  static bool IsHeld();
};

// Lets go of the script state lock, at every level the calling thread holds it, for work that needs no
// Lua (a long copy, a wait on another process); takes it back at the same depth when it ends. Operation
// modules use it inside Execute; a thread that does not hold the lock is unaffected.
class CScriptStateUnlock {
 public:
  CScriptStateUnlock();
  ~CScriptStateUnlock();
  CScriptStateUnlock(const CScriptStateUnlock&) = delete;
  CScriptStateUnlock& operator=(const CScriptStateUnlock&) = delete;

  // Takes the lock back now if it comes free within `limit`; when it does not, the caller goes on without
  // it (and the destructor leaves it alone). True when the lock is held again (or was never held).
  bool RelockWithin(std::chrono::milliseconds limit);

 private:
  int depth_;
};

// Makes the calling thread work on a script state of its own for the guard's life: the rollback that a
// stop runs while the script's thread cannot be reached (it runs code that never returns, with the lock
// held). On that thread the lock above is neither taken nor let go, since the shared state is never
// touched from it, and the settings functions read and write its own state.
class CDetachedScriptState {
 public:
  explicit CDetachedScriptState(lua_State* own);
  ~CDetachedScriptState();
  CDetachedScriptState(const CDetachedScriptState&) = delete;
  CDetachedScriptState& operator=(const CDetachedScriptState&) = delete;

  // The calling thread's own state, or null when it shares the script state.
  static lua_State* Current();

 private:
  lua_State* previous_;
};
