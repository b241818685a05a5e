#pragma once

// Message queues addressed by thread id.

#include <cstdint>

// Thread message queues: one queue per thread, addressed by the thread's id (its kernel thread id, as
// currentThreadId gives it). A thread's queue exists from its first post or peek on; posting to a thread
// that never asked for a queue still succeeds, and the message waits there.
namespace platform::system {

struct ThreadMessage {
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
};

inline constexpr uint32_t kMessageQuit = 0x0012;

uint32_t currentThreadId();

// Queues a message for that thread; false for thread id 0.
bool postThreadMessage(uint32_t threadId, uint32_t message, uint64_t wParam, int64_t lParam);

// Takes the oldest message of the calling thread's queue; false when there is none.
bool peekThreadMessage(ThreadMessage* out);

}  // namespace platform::system
