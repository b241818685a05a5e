// Event-loop connections that close under callers: eight threads send calls (waited for or called back)
// while the loop thread processes and dispatches, and the connection is disconnected by another thread,
// reset by the peer or hung up in the middle of a frame, at a different point each round. Meant for the
// address and thread sanitizers: a call must never be touched after another thread released it, every
// callback runs exactly once and no waited-for call stays pending.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/apps/zova/lib/scripted_broker.h"
#include "tests/apps/zova/lib/zova_event_loop.h"
#include "tests/apps/zova/lib/zova_test_util.h"
#include "tests/support/wait_until.h"

using namespace zovatest;

namespace {

// How the peer ends the connection.
enum class Ending { kDisconnect, kReset, kHangUpMidFrame };

// A TCP proxy between the client and the scripted broker's socket. Frames from the broker pass whole, so
// that the proxy can end the connection with a reset or with half a frame.
class Proxy {
 public:
  explicit Proxy(int brokerFd) : broker_(brokerFd) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Proxy() {
    stop_ = true;
    thread_.join();
    if (client_ >= 0) ::close(client_);
    if (broker_ >= 0) ::close(broker_);
    ::close(listen_);
  }

  // A connected socket to the proxy, for the client.
  int dial() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  void end(Ending how) {
    std::lock_guard<std::mutex> g(mutex_);
    ending_ = how;
    endNow_ = true;
  }

 private:
  static bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, 100);
        continue;
      }
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Bytes of the complete frames at the front of the broker's output.
  size_t completeFrames() const {
    size_t at = 0;
    while (down_.size() - at >= 7) {
      uint32_t size = (uint32_t{down_[at + 3]} << 24) | (uint32_t{down_[at + 4]} << 16) |
                      (uint32_t{down_[at + 5]} << 8) | down_[at + 6];
      if (down_.size() - at < 8 + size) break;
      at += 8 + size;
    }
    return at;
  }
  void finish() {
    if (ending_ == Ending::kReset) {
      linger l{1, 0};  // closing sends a reset instead of the orderly end
      ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      // Half of the next frame, or of a method frame made up when none waits, then the orderly end.
      static const uint8_t kMadeUp[] = {1, 0, 1, 0, 0, 0, 20, 0, 60, 0, 40};
      size_t whole = completeFrames();
      std::vector<uint8_t> part(down_.begin() + static_cast<long>(whole), down_.end());
      if (part.size() < 2) part.assign(kMadeUp, kMadeUp + sizeof kMadeUp);
      writeAll(client_, part.data(),
               part.size() / 2 + 1 < part.size() ? part.size() / 2 + 1 : part.size() - 1);
      ::shutdown(client_, SHUT_WR);
    }
    ::close(client_);
    client_ = -1;
    ::close(broker_);
    broker_ = -1;
  }
  void run() {
    while (!stop_ && client_ < 0) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    uint8_t buf[65536];
    while (!stop_ && client_ >= 0) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (endNow_) {
          finish();
          return;
        }
      }
      pollfd p[2] = {{client_, POLLIN, 0}, {broker_, POLLIN, 0}};
      if (::poll(p, 2, 2) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0 || !writeAll(broker_, buf, static_cast<size_t>(n))) return;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(broker_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        down_.insert(down_.end(), buf, buf + n);
        size_t whole = completeFrames();
        if (!writeAll(client_, down_.data(), whole)) return;
        down_.erase(down_.begin(), down_.begin() + static_cast<long>(whole));
      }
    }
  }

  int listen_ = -1, client_ = -1, broker_ = -1;
  uint16_t port_ = 0;
  std::vector<uint8_t> down_;
  std::mutex mutex_;
  Ending ending_ = Ending::kDisconnect;
  bool endNow_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The broker answers three calls of four; the others wait for their deadline or the close.
ScriptedBroker::Script answering() {
  auto calls = std::make_shared<int>(0);
  return [calls](ScriptedBroker& b, AMQP_Frame* f) {
    if (f->type == AMQP_FRAME_METHOD) return f->payload.method.id == AMQP_BASIC_PUBLISH_METHOD;
    if (f->type != AMQP_FRAME_HEADER) return f->type == AMQP_FRAME_BODY;
    const AMQP_BasicProperties& p = f->payload.header.properties;
    std::string replyTo = str(p.replyTo), id = str(p.messageId);
    if (!replyTo.empty() && ++*calls % 4 != 0)
      b.tryDeliver({replyTo, id, "", "", {}, ""});  // refused once the channel closes
    return true;
  };
}

// What one caller thread did.
struct Caller {
  std::vector<Ref> waited;  // calls sent with ZOVA_RpcSend
  // One counter per call sent with ZOVA_RpcSendCb, and whether the status promised a callback.
  std::vector<std::unique_ptr<std::atomic<int>>> callbacks;
  std::vector<bool> promised;
};

int roundsFromEnvironment(int fallback) {
  const char* text = std::getenv("ZOVA_STRESS_ROUNDS");
  return text ? std::atoi(text) : fallback;
}

// The calls each caller sends once the connection began to close.
constexpr int kSendsWhileClosing = 200;

void runRound(Ending how, int round) {
  SocketPair sockets;
  ScriptedBroker broker(sockets.takeB(), answering());
  Proxy proxy(sockets.takeA());
  EventLoop loop;
  loop.dispatchMessages = true;
  ASSERT_EQ(
      ZOVA_ConnectionConnectSocket(loop.connection, proxy.dial(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
      ZOVA_STATUS_OK);
  loop.start();

  std::atomic<bool> stopCallers{false};
  std::atomic<int> attempts{0};
  std::vector<Caller> callers(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Caller& me = callers[t];
      // Each caller sends on while the connection closes and after, but only so many calls once it began to
      // close: every refused call queues its callback for the loop, and eight callers refusing as fast as
      // they can outrun the one loop that dispatches them, which then comes to processing (and to the
      // close's deadline) ever later.
      int sentWhileClosing = 0;
      for (int i = 0; !stopCallers; ++i) {
        if (stateOf(loop.connection) >= ZOVA_STATE_DISCONNECTING && ++sentWhileClosing > kSendsWhileClosing)
          break;
        ++attempts;
        Ref call = newCall("svc");
        // Time-outs from none to a few milliseconds: some calls expire while others are answered.
        int timeoutMs = (i + t) % 5 == 0 ? -1 : (i * 7 + t) % 6;
        if ((i + t) % 2 == 0) {
          Ref rpc;
          ZOVA_Status st = ZOVA_RpcSend(loop.connection, call, timeoutMs, rpc.out(), nullptr);
          if (st == ZOVA_STATUS_OK) {
            ZOVA_RpcWaitForCompletion(rpc, i % 3);
            Ref reply;
            ZOVA_RpcGetReply(rpc, reply.out());
            me.waited.push_back(std::move(rpc));
          }
        } else {
          me.callbacks.push_back(std::make_unique<std::atomic<int>>(0));
          ZOVA_Status st = ZOVA_RpcSendCb(
              loop.connection, call, timeoutMs,
              [](ZOVA_Rpc rpc, void* cookie) {
                EXPECT_NE(ZOVA_RpcGetStatus(rpc), ZOVA_RPC_PENDING);
                ++*static_cast<std::atomic<int>*>(cookie);
              },
              me.callbacks.back().get());
          me.promised.push_back(st != ZOVA_STATUS_INVALID_HANDLE && st != ZOVA_STATUS_INVALID_ARGUMENT &&
                                st != ZOVA_STATUS_NO_MEMORY);
        }
      }
    });
  }

  // A different point of the traffic each round, from the callers' first calls to a few tens of milliseconds
  // in.
  for (int i = 0; i < 10000 && attempts < 8; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::this_thread::sleep_for(std::chrono::microseconds((round * 7919) % 40000));
  if (how == Ending::kDisconnect) {
    // The loop may be driving the connection just then (4): the closing thread tries again.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatientMs);
    while (stateOf(loop.connection) < ZOVA_STATE_DISCONNECTING && std::chrono::steady_clock::now() < end) {
      ZOVA_Status st = ZOVA_ConnectionDisconnect(loop.connection, ZOVA_CONNECT_ASYNC, 5000);
      if (st != ZOVA_STATUS_OK) std::this_thread::yield();
    }
  } else {
    proxy.end(how);
  }
  testsupport::waitUntil([&] { return stateOf(loop.connection) == ZOVA_STATE_DISCONNECTED; });
  EXPECT_EQ(stateOf(loop.connection), ZOVA_STATE_DISCONNECTED) << "round " << round;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // sends on the closed connection too
  stopCallers = true;
  for (auto& t : threads) t.join();
  loop.halt();
  // What the loop did not dispatch any more, the application does.
  ZOVA_ConnectionDispatchQueue(loop.connection);

  for (Caller& c : callers) {
    for (const Ref& rpc : c.waited) {
      EXPECT_NE(ZOVA_RpcGetStatus(rpc), ZOVA_RPC_PENDING) << "round " << round;
    }
    for (size_t i = 0; i < c.callbacks.size(); ++i) {
      EXPECT_EQ(c.callbacks[i]->load(), c.promised[i] ? 1 : 0) << "round " << round;
    }
  }
}

// Topic subscriptions taken and let go from several threads while the loop thread completes their binds,
// the connection is disconnected under them, and its last reference goes while they still unsubscribe what
// they hold: a handle never reaches a freed subscription or connection, and every handler's data goes once.
void runSubscriptionRound(int round) {
  SocketPair sockets;
  // Binds are answered; unbinds never are: they fail when the connection closes.
  ScriptedBroker broker(sockets.takeB());
  auto loop = std::make_unique<EventLoop>();
  ASSERT_EQ(
      ZOVA_ConnectionConnectSocket(loop->connection, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
      ZOVA_STATUS_OK);
  loop->start();
  ZOVA_Connection c = loop->connection;
  ZOVA_TopicSubscription* standing = nullptr;
  ASSERT_EQ(
      ZOVA_BrokerTopicSubscribe(c, "s.t", nullptr, nullptr, nullptr, &standing, nullptr, nullptr, kPatientMs),
      ZOVA_STATUS_OK);

  std::atomic<int> made{0}, freed{0};
  std::atomic<bool> stopTaking{false}, connectionGone{false};
  std::atomic<int> doneTaking{0};  // threads that no longer use the connection handle
  std::atomic<int> attempts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<ZOVA_TopicSubscription*> held, spent;
      auto handler = [](ZOVA_Connection, ZOVA_Message, void*) {};
      auto freeData = [](void* data) { ++*static_cast<std::atomic<int>*>(data); };
      for (int i = 0; !stopTaking; ++i) {
        ++attempts;
        // A handler on the bound topic (no broker exchange), or a topic of its own that binds and unbinds.
        std::string topic = i % 3 == 0 ? "s." + std::to_string(t) + "." + std::to_string(i % 7) : "s.t";
        ZOVA_TopicSubscription* sub = nullptr;
        ZOVA_Status st = ZOVA_BrokerTopicSubscribeCb(
            c, topic.c_str(), handler, &freed, freeData, &sub, [](ZOVA_Rpc, void*) {}, nullptr, 1000);
        if (st == ZOVA_STATUS_OK) {
          ++made;
          held.push_back(sub);
        }
        if (held.size() > 4) {
          ZOVA_TopicSubscription* gone = held[static_cast<size_t>(i) % held.size()];
          if (ZOVA_BrokerTopicUnsubscribeCb(
                  gone, [](ZOVA_Rpc, void*) {}, nullptr, 1000) == ZOVA_STATUS_OK) {
            std::erase(held, gone);
            spent.push_back(gone);
          }
        }
        if (!spent.empty()) {
          EXPECT_EQ(
              ZOVA_BrokerTopicUnsubscribe(spent[static_cast<size_t>(i) % spent.size()], nullptr, nullptr, 0),
              ZOVA_STATUS_INVALID_STATE);
        }
      }
      // What is still held is let go while the connection's last reference goes.
      ++doneTaking;
      while (!held.empty()) {
        bool gone = connectionGone;
        for (auto it = held.begin(); it != held.end();) {
          ZOVA_Status st = ZOVA_BrokerTopicUnsubscribe(*it, nullptr, nullptr, 0);
          EXPECT_TRUE(st == ZOVA_STATUS_OK || st == ZOVA_STATUS_INVALID_STATE) << st;
          it = st == ZOVA_STATUS_INVALID_STATE || gone ? held.erase(it) : it + 1;
        }
      }
    });
  }
  for (int i = 0; i < 10000 && attempts < 40; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::this_thread::sleep_for(std::chrono::microseconds((round * 7919) % 20000));
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatientMs);
  while (stateOf(c) < ZOVA_STATE_DISCONNECTING && std::chrono::steady_clock::now() < end) {
    if (ZOVA_ConnectionDisconnect(c, ZOVA_CONNECT_ASYNC, 5000) != ZOVA_STATUS_OK) std::this_thread::yield();
  }
  testsupport::waitUntil([&] { return stateOf(c) == ZOVA_STATE_DISCONNECTED; });
  EXPECT_EQ(stateOf(c), ZOVA_STATE_DISCONNECTED) << "round " << round;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stopTaking = true;
  loop->halt();
  ZOVA_ConnectionDispatchQueue(c);
  while (doneTaking < 4) std::this_thread::yield();
  loop.reset();  // the connection's last reference, unless an unsubscription holds one just now
  connectionGone = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(freed.load(), made.load()) << "round " << round;
}

TEST(SubscriptionStressTest, SubscribersWhileTheConnectionEndsAndGoes) {
  int rounds = std::max(1, roundsFromEnvironment(12) / 2);
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) runSubscriptionRound(round);
}

class StressTest : public ::testing::TestWithParam<Ending> {};

TEST_P(StressTest, CallersSendWhileTheConnectionEnds) {
  int rounds = roundsFromEnvironment(12);
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) runRound(GetParam(), round);
}

INSTANTIATE_TEST_SUITE_P(Endings, StressTest,
                         ::testing::Values(Ending::kDisconnect, Ending::kReset, Ending::kHangUpMidFrame),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           switch (info.param) {
                             case Ending::kDisconnect:
                               return "DisconnectedByAnotherThread";
                             case Ending::kReset:
                               return "ResetByThePeer";
                             default:
                               return "HungUpMidFrame";
                           }
                         });

}  // namespace
