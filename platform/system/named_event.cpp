// Named events between processes, over POSIX semaphores.
#include "platform/system/named_event.h"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/system/error_codes.h"
#include "platform/text/text.h"

namespace platform::system {

namespace {

constexpr size_t kHexBytesKept = 80;

sem_t* sem(void* handle) {
  return static_cast<sem_t*>(handle);
}

}  // namespace

NamedEvent::~NamedEvent() {
  close();
}

std::string NamedEvent::semaphoreName(const std::string& name) {
  std::string out = "/kvevt." + std::to_string(::geteuid()) + ".";
  const size_t kept = name.size() > kHexBytesKept ? kHexBytesKept : name.size();
  text::appendHex(out, std::string_view(name).substr(0, kept), text::HexLetters::Lower);
  if (kept < name.size()) {
    // FNV-1a of the whole name keeps long names that share a beginning apart.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char tail[20];
    std::snprintf(tail, sizeof tail, ".%016llx", static_cast<unsigned long long>(hash));
    out += tail;
  }
  return out;
}

bool NamedEvent::open(const std::string& name) {
  close();
  sem_t* s = ::sem_open(semaphoreName(name).c_str(), O_CREAT, 0600, 0);
  if (s == SEM_FAILED) {
    setLastErrorFromErrno();
    return false;
  }
  handle_ = s;
  return true;
}

void NamedEvent::close() {
  if (handle_) ::sem_close(sem(handle_));
  handle_ = nullptr;
}

bool NamedEvent::set() {
  if (!handle_) return false;
  // A set event is not counted up: one waiter takes it. (Two setters at the very same moment may both see it
  // unset; a second waiter then also passes, as after two set-and-wait rounds.)
  int value = 0;
  if (::sem_getvalue(sem(handle_), &value) == 0 && value > 0) return true;
  if (::sem_post(sem(handle_)) != 0) {
    setLastErrorFromErrno();
    return false;
  }
  return true;
}

bool NamedEvent::wait(int64_t milliseconds, const std::function<bool()>& stopRequested) {
  if (!handle_) return false;
  constexpr int64_t kSliceMilliseconds = 50;
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t start = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  for (;;) {
    if (stopRequested && stopRequested()) return false;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsed = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - start;
    if (milliseconds >= 0 && elapsed >= milliseconds) {
      if (::sem_trywait(sem(handle_)) == 0) return true;
      errno = ETIMEDOUT;
      setLastErrorFromErrno();
      return false;
    }
    // Without a stop to watch for, a wait for ever needs no slices.
    if (milliseconds < 0 && !stopRequested) {
      while (::sem_wait(sem(handle_)) != 0) {
        if (errno != EINTR) {
          setLastErrorFromErrno();
          return false;
        }
      }
      return true;
    }
    int64_t slice = milliseconds < 0 ? kSliceMilliseconds : milliseconds - elapsed;
    if (stopRequested && slice > kSliceMilliseconds) slice = kSliceMilliseconds;
    struct timespec deadline = now;
    deadline.tv_sec += static_cast<time_t>(slice / 1000);
    deadline.tv_nsec += static_cast<long>((slice % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    if (::sem_clockwait(sem(handle_), CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR && errno != ETIMEDOUT) {
      setLastErrorFromErrno();
      return false;
    }
  }
}

}  // namespace platform::system
