#pragma once

// Mutexes in the manner of the Windows kernel object.

#include <cstdint>
#include <memory>
#include <string>

// A mutex in the manner of the Windows kernel object: owned by a thread, recursive for that thread, and,
// when it has a name, shared with every process of this user that opens the same name (a lock file under
// the runtime folder, held with flock). A lock held by a process that ends is freed by the kernel.
namespace platform::system {

class NamedMutex {
 public:
  enum class WaitResult { Acquired, Timeout, Failed };

  // An unnamed mutex is private to the process. Throws nothing; check valid().
  explicit NamedMutex(const std::string& name = {});
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // False when the lock file of a named mutex could not be opened; lastError() tells why.
  bool valid() const;
  uint32_t lastError() const { return lastError_; }
  const std::string& name() const { return name_; }

  // Waits up to `timeoutMs` (-1: for ever). Recursive: the owning thread acquires again at once.
  WaitResult wait(int64_t timeoutMs);
  // Releases one level of ownership; false when the calling thread does not own it.
  bool release();
  // True when the calling thread owns the mutex.
  bool ownedByCurrentThread() const;

  // The lock file a name maps to (for tests and diagnostics).
  static std::string lockFilePath(const std::string& name);

  struct Shared;  // per name and process; defined in the source

 private:
  std::string name_;
  std::shared_ptr<Shared> shared_;
  uint32_t lastError_ = 0;
};

}  // namespace platform::system
