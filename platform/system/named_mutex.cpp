#include "named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "error_codes.h"
#include "folders.h"

namespace platform::system {

// One Shared per name and process: flock locks belong to open file descriptions, so every NamedMutex of the
// same name in this process must go through the same descriptor and the same in-process owner record.
struct NamedMutex::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  bool claimed = false;  // a thread owns it in this process (or is taking the file lock for it)
  int count = 0;
  int fd = -1;

  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::mutex g_registryMutex;
std::map<std::string, std::weak_ptr<NamedMutex::Shared>>& registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<NamedMutex::Shared>>();
  return *r;
}

std::string encodeName(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '.' || c == '{' || c == '}') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() > 200) out = out.substr(0, 160) + "~" + std::to_string(std::hash<std::string>{}(name));
  return out;
}

}  // namespace

std::string NamedMutex::lockFilePath(const std::string& name) {
  std::string dir = runtimeDirectory();
  if (dir.empty()) return {};
  return dir + "/mutex." + encodeName(name);
}

NamedMutex::NamedMutex(const std::string& name) : name_(name) {
  if (name.empty()) {
    shared_ = std::make_shared<Shared>();
    return;
  }
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto& reg = registry();
  if (auto it = reg.find(name); it != reg.end()) {
    shared_ = it->second.lock();
    if (shared_) return;
  }
  std::string path = lockFilePath(name);
  if (path.empty()) {
    lastError_ = kErrorPathNotFound;
    return;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    lastError_ = errorFromErrno(errno);
    return;
  }
  auto s = std::make_shared<Shared>();
  s->fd = fd;
  reg[name] = s;
  shared_ = std::move(s);
}

NamedMutex::~NamedMutex() {
  if (!shared_) return;
  // Ownership still held by this thread goes with the object, as closing the last handle would.
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (shared_->claimed && shared_->owner == std::this_thread::get_id() && shared_.use_count() == 1) {
      if (shared_->fd >= 0) ::flock(shared_->fd, LOCK_UN);
      shared_->claimed = false;
      shared_->count = 0;
    }
  }
  if (!name_.empty()) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    shared_.reset();
    auto& reg = registry();
    if (auto it = reg.find(name_); it != reg.end() && it->second.expired()) reg.erase(it);
  }
}

bool NamedMutex::valid() const {
  return shared_ != nullptr;
}

bool NamedMutex::ownedByCurrentThread() const {
  if (!shared_) return false;
  std::lock_guard<std::mutex> lock(shared_->m);
  return shared_->claimed && shared_->count > 0 && shared_->owner == std::this_thread::get_id();
}

NamedMutex::WaitResult NamedMutex::wait(int64_t timeoutMs) {
  if (!shared_) return WaitResult::Failed;
  Shared& s = *shared_;
  const auto self = std::this_thread::get_id();
  const bool forever = timeoutMs < 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);

  std::unique_lock<std::mutex> lock(s.m);
  if (s.claimed && s.owner == self) {
    if (s.count == 0) return WaitResult::Failed;
    ++s.count;
    return WaitResult::Acquired;
  }
  auto freeInProcess = [&] { return !s.claimed; };
  if (forever) {
    s.cv.wait(lock, freeInProcess);
  } else if (!s.cv.wait_until(lock, deadline, freeInProcess)) {
    return WaitResult::Timeout;
  }
  s.claimed = true;
  s.owner = self;
  s.count = 0;
  if (s.fd < 0) {
    s.count = 1;
    return WaitResult::Acquired;
  }
  lock.unlock();

  // Other processes: flock has no time-out, so a bounded wait polls.
  bool got = false;
  int err = 0;
  if (forever) {
    while (::flock(s.fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
    got = err == 0;
  } else {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (::flock(s.fd, LOCK_EX | LOCK_NB) == 0) {
        got = true;
        break;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        err = errno;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
  }

  lock.lock();
  if (got) {
    s.count = 1;
    return WaitResult::Acquired;
  }
  s.claimed = false;
  s.cv.notify_one();
  if (err != 0) {
    lastError_ = errorFromErrno(err);
    return WaitResult::Failed;
  }
  return WaitResult::Timeout;
}

bool NamedMutex::release() {
  if (!shared_) return false;
  Shared& s = *shared_;
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.claimed || s.owner != std::this_thread::get_id() || s.count == 0) return false;
  if (--s.count > 0) return true;
  if (s.fd >= 0) ::flock(s.fd, LOCK_UN);
  s.claimed = false;
  s.cv.notify_one();
  return true;
}

}  // namespace platform::system
