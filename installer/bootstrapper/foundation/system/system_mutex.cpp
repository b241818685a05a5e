// Named mutexes shared with other runs, over the platform's named mutex.
#include "installer/bootstrapper/foundation/system/system_mutex.h"

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "platform/system/error_codes.h"
#include "platform/system/named_mutex.h"

CNamedMutex::CNamedMutex() = default;

CNamedMutex::~CNamedMutex() {
  Close();
}

// Closes any earlier mutex first, so calling Create again replaces it; a null name is stored as
// empty. When creation fails, the platform error is set as the last error before raising. With
// `initiallyOwned`, Create waits without a time-out and so may block until the mutex is released
// elsewhere.
void CNamedMutex::Create(const void*, bool initiallyOwned, const char* name) {
  Close();
  name_ = name ? name : "";
  auto m = std::make_unique<platform::system::NamedMutex>(name_);
  if (!m->valid()) {
    platform::system::setLastError(m->lastError());
    throw CFatalException(kErrMutex, name_, m->lastError());
  }
  handle_ = std::move(m);
  if (initiallyOwned) handle_->wait(-1);
}

bool CNamedMutex::Wait(int64_t milliseconds) {
  // Returns false before Create or after Close, instead of waiting on nothing.
  if (!handle_) return false;
  return handle_->wait(milliseconds) == platform::system::NamedMutex::WaitResult::Acquired;
}

void CNamedMutex::Release() {
  // Does nothing when no mutex is open.
  if (handle_) handle_->release();
}

void CNamedMutex::Close() {
  handle_.reset();
}
