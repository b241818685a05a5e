// Message queues between threads, by thread id.
#include "platform/system/thread_messages.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>

namespace platform::system {

namespace {

// One lock guards the map and every queue in it, so a post from one thread and a peek from another
// never touch a queue at the same time.
std::mutex g_lock;
std::map<uint32_t, std::deque<ThreadMessage>>& queues() {
  // Made on first use and never destroyed, so a post or peek that runs during static destruction
  // still finds the map.
  static auto* all = new std::map<uint32_t, std::deque<ThreadMessage>>();
  return *all;
}

}  // namespace

uint32_t currentThreadId() {
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

bool postThreadMessage(uint32_t threadId, uint32_t message, uint64_t wParam, int64_t lParam) {
  if (threadId == 0) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  // operator[] creates the target thread's queue on its first post.
  queues()[threadId].push_back(ThreadMessage{message, wParam, lParam});
  return true;
}

bool peekThreadMessage(ThreadMessage* out) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = queues().find(currentThreadId());
  if (it == queues().end() || it->second.empty()) return false;
  // A null `out` still removes the message, which discards it.
  if (out) *out = it->second.front();
  it->second.pop_front();
  return true;
}

}  // namespace platform::system
