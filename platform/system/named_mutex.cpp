// Named mutexes between threads and processes, over lock files.
#include "platform/system/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/system/folders.h"
#include "platform/text/text.h"

namespace platform::system {

// One Shared per name and process: flock locks belong to open file descriptions, so every NamedMutex of the
// same name in this process must go through the same descriptor and the same in-process owner record.
struct NamedMutex::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  bool claimed = false;  // a thread owns it in this process (or is taking the file lock for it)
  int count = 0;
  FileLock file;  // closed for an unnamed mutex
  std::string path;

  ~Shared();
};

namespace {

constexpr int kLockFileFlags = O_RDWR | O_CREAT | O_NOFOLLOW;

// Takes the file lock of `s` (blocking, or one attempt). A lock file is removed by its last user; one who
// locked the removed file must lock the new one instead. Returns 0, EWOULDBLOCK, or the error that stopped
// it.
int lockFile(NamedMutex::Shared& s, bool block) {
  for (;;) {
    if (int e = s.file.lock(FileLock::Kind::Exclusive, block)) return e;
    if (s.file.isFileAt(s.path)) return 0;
    if (!s.file.reopen(s.path, kLockFileFlags)) return s.file.error();
  }
}

std::mutex g_registryMutex;
std::map<std::string, std::weak_ptr<NamedMutex::Shared>>& registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<NamedMutex::Shared>>();
  return *r;
}

std::string encodeName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '.' || c == '{' || c == '}') {
      out += c;
    } else {
      out += '%';
      text::appendHex(out, std::string_view(&c, 1), text::HexLetters::Upper);
    }
  }
  if (out.size() > 200) out = out.substr(0, 160) + "~" + std::to_string(std::hash<std::string>{}(name));
  return out;
}

}  // namespace

NamedMutex::Shared::~Shared() {
  if (!file.isOpen()) return;
  // The last user in this process removes the file when no other process holds or waits on the lock now.
  if (file.lock(FileLock::Kind::Exclusive, false) == 0) {
    if (file.isFileAt(path)) ::unlink(path.c_str());
    file.unlock();
  }
}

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
  FileLock file(path, kLockFileFlags);
  if (!file.isOpen()) {
    lastError_ = errorFromErrno(file.error());
    return;
  }
  auto s = std::make_shared<Shared>();
  s->file = std::move(file);
  s->path = path;
  reg[name] = s;
  shared_ = std::move(s);
}

NamedMutex::~NamedMutex() {
  if (!shared_) return;
  // Ownership still held by this thread goes with the object, as closing the last handle would.
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (shared_->claimed && shared_->owner == std::this_thread::get_id() && shared_.use_count() == 1) {
      shared_->file.unlock();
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
  if (s.path.empty()) {
    s.count = 1;
    return WaitResult::Acquired;
  }
  lock.unlock();

  // Other processes: flock has no time-out, so a bounded wait polls.
  bool got = false;
  int err = 0;
  if (forever) {
    err = lockFile(s, true);
    got = err == 0;
  } else {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int e = lockFile(s, false);
      if (e == 0) {
        got = true;
        break;
      }
      if (e != EWOULDBLOCK) {
        err = e;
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
  s.file.unlock();
  s.claimed = false;
  s.cv.notify_one();
  return true;
}

}  // namespace platform::system
