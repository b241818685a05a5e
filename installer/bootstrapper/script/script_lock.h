#pragma once

#include <chrono>

// The script state is one Lua state shared by the script's thread, the operation worker and the page
// bridge. Whoever runs Lua code or touches the state holds this lock; it is recursive for its holder.
class CScriptStateLock {
 public:
  CScriptStateLock();
  ~CScriptStateLock();
  CScriptStateLock(const CScriptStateLock&) = delete;
  CScriptStateLock& operator=(const CScriptStateLock&) = delete;

  // True when the calling thread holds the lock.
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
