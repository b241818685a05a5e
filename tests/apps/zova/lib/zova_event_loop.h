#pragma once

// An event-loop connection for tests: a loop thread polls the connection's watch and an eventfd that the
// notify function signals, processes I/O and dispatches finished calls.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/apps/zova/lib/zova_test_util.h"

namespace zovatest {

struct EventLoop {
  Ref connection;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stop{false};
  // Set before start to dispatch received messages to the connection's handlers as well.
  bool dispatchMessages = false;
  // The longest wait of one pass; -1 (set before start) waits as long as the watch says, so that only the
  // socket, the watch's deadline and the notify function wake the loop (only the notify function while the
  // connection gives no watch).
  int maxWaitMs = 20;
  // Watches the loop took; a loop that took one waits on it.
  std::atomic<int> watches{0};
  // Passes that found no watch; a loop that found none waits for the notify function (or briefly).
  std::atomic<int> unwatched{0};
  std::thread thread;

  EventLoop() {
    EXPECT_EQ(ZOVA_ConnectionCreateEx(
                  connection.out(),
                  [](ZOVA_Connection, void* data) {
                    uint64_t one = 1;
                    ssize_t n = ::write(*static_cast<int*>(data), &one, sizeof one);
                    (void)n;
                  },
                  &wake),
              ZOVA_STATUS_OK);
  }
  void start() {
    thread = std::thread([this] {
      while (!stop) {
        ZOVA_Watch w{};
        uint32_t ms = 0;
        // No watch (the connection is new or disconnected): the socket is left alone and only the notify
        // function wakes a loop without a time limit; a limited one looks again shortly.
        bool watched = ZOVA_ConnectionGetWatch(connection, &w, &ms) == ZOVA_STATUS_OK;
        ++(watched ? watches : unwatched);
        int wait = !watched            ? (maxWaitMs >= 0 ? std::min(maxWaitMs, 5) : -1)
                   : ms == 0xFFFFFFFFu ? -1
                                       : static_cast<int>(std::min<uint32_t>(ms, 0x7FFFFFFF));
        if (maxWaitMs >= 0 && (wait < 0 || wait > maxWaitMs)) wait = maxWaitMs;
        pollfd p[2] = {{watched ? w.socket : -1,
                        static_cast<short>(((w.events & ZOVA_WATCH_READ) ? POLLIN : 0) |
                                           ((w.events & ZOVA_WATCH_WRITE) ? POLLOUT : 0)),
                        0},
                       {wake, POLLIN, 0}};
        ::poll(p, 2, wait);
        uint64_t drained;
        ssize_t n = ::read(wake, &drained, sizeof drained);
        (void)n;
        ZOVA_ConnectionProcessIO(connection);
        uint32_t bits = 0;
        ZOVA_ConnectionGetQueueState(connection, &bits);
        if (bits & ZOVA_QUEUE_WORK) {
          // Received messages are for the test's receive calls unless handlers take them.
          if (dispatchMessages || !(bits & ZOVA_QUEUE_MESSAGES)) ZOVA_ConnectionDispatchQueue(connection);
        }
      }
    });
  }
  // Ends the loop's thread; the connection stays.
  void halt() {
    stop = true;
    uint64_t one = 1;
    ssize_t n = ::write(wake, &one, sizeof one);  // a loop without a time limit waits for this
    (void)n;
    if (thread.joinable()) thread.join();
  }
  ~EventLoop() {
    halt();
    ::close(wake);
  }
};

}  // namespace zovatest
