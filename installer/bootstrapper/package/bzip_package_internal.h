#pragma once

// Helpers shared by the files of CBzipPackage.

#include <cstdint>
#include <string>

#include "installer/bootstrapper/foundation/system/system_mutex.h"
#include "installer/bootstrapper/package/package_format.h"
#include "platform/system/error_codes.h"

namespace bzip_package_internal {

inline constexpr uint32_t kErrorFileReadOnly = 6009;
inline constexpr uint32_t kErrorFileCorrupt = 1392;

// Holds the lock an operation took and releases it also when the operation fails.
class LockHold {
 public:
  explicit LockHold(CNamedMutex& m) : m_(&m) { m_->Wait(-1); }
  ~LockHold() {
    if (m_) m_->Release();
  }
  void Retarget(CNamedMutex* m) { m_ = m; }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  CNamedMutex* m_;
};

inline std::string lowered(const char* name) {
  return package::lowerName(name ? name : "");
}

inline uint32_t errnoError(int err) {
  const uint32_t e = platform::system::errorFromErrno(err);
  platform::system::setLastError(e);
  return e;
}

}  // namespace bzip_package_internal
