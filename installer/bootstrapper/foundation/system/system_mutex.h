#pragma once

// The installer's system mutexes, recursive for their owner.

#include <cstdint>
#include <memory>
#include <string>

namespace platform::system {
class NamedMutex;
}

// A system mutex: the lock of the single-instance guard, the log, the packages, the package manager, the
// INI file and the interface queue. Recursive for the owning thread; a named one is shared with the other
// processes of this user that use the same name.
class CNamedMutex {
 public:
  CNamedMutex();
  ~CNamedMutex();
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;

  // Creates the mutex, or opens the one of that name (null or empty: an unnamed mutex). Raises id 25 with
  // the name when it cannot be made. `securityAttributes` is accepted for the callers' sake and unused.
  void Create(const void* securityAttributes, bool initiallyOwned, const char* name);
  // True only when the wait acquired the mutex within the time-out (-1 waits for ever).
  bool Wait(int64_t milliseconds);
  // One attempt that keeps ownership when it succeeds.
  bool TryAcquire() { return Wait(0); }
  void Release();
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  const std::string& GetName() const { return name_; }

 private:
  std::unique_ptr<platform::system::NamedMutex> handle_;
  std::string name_;
};

// Holds a CNamedMutex from construction to destruction (waits without time-out).
class CNamedMutexLock {
 public:
  explicit CNamedMutexLock(CNamedMutex& m) : m_(m) { locked_ = m_.Wait(-1); }
  ~CNamedMutexLock() {
    if (locked_) m_.Release();
  }
  CNamedMutexLock(const CNamedMutexLock&) = delete;
  CNamedMutexLock& operator=(const CNamedMutexLock&) = delete;

 private:
  CNamedMutex& m_;
  bool locked_;
};
