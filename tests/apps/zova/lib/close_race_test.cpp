// Connections ending under callers on other threads. One table races each public call that reads a
// connection's state against a connect or disconnect that times out, against a peer that closes, and
// against the application's last release, through a private RabbitMQ broker and through a scripted peer
// that is slow to answer the close. None of them may end the process, and the last release ends its
// connection within its bound, also when the peer never answers the close. A connect or disconnect that
// times out against a peer that stops answering leaves no connection stuck: the connect may be tried again
// at once, the disconnect ends the connection and the loop runs the callbacks it owes.
//
// ZOVA_RACE_ROUNDS (default 1) sets the rounds of each row; by hand, run hundreds of them, also in the
// sanitizer builds.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/apps/zova/lib/scripted_broker.h"
#include "tests/apps/zova/lib/zova_event_loop.h"
#include "tests/apps/zova/lib/zova_test_util.h"
#include "tests/support/rabbitmq_broker.h"

using namespace zovatest;
using testsupport::RabbitBrokerEnvironment;

namespace {

int rounds() {
  const char* text = std::getenv("ZOVA_RACE_ROUNDS");
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 1;
}

// The public calls that read a connection's state, as an application's other threads make them.
enum class Call {
  kGetWatch,
  kProcessIO,
  kDispatchQueue,
  kQueueState,
  kSendSignal,
  kRpcSend,
  kSubscribe,
  kRegisterName,
  kUnregisterName,
  kSetCloseSocket,
  kLastError
};

const char* callName(Call call) {
  static const char* const names[] = {"GetWatch",       "ProcessIO",      "DispatchQueue", "QueueState",
                                      "SendSignal",     "RpcSend",        "Subscribe",     "RegisterName",
                                      "UnregisterName", "SetCloseSocket", "LastError"};
  return names[static_cast<int>(call)];
}

// Whether the status is one a call may give on a connection that is going away: a panic ends the process
// before anything is returned, and 3 is what the AMQP layer's own refusal would have leaked as.
bool legalStatus(ZOVA_Status st) {
  return st >= ZOVA_STATUS_OK && st <= ZOVA_STATUS_INTERRUPTED && st != ZOVA_STATUS_NOT_IMPLEMENTED;
}

// Makes one call; statuses that only these calls may give are checked here.
void makeCall(Call call, ZOVA_Connection c) {
  ZOVA_Status st = ZOVA_STATUS_OK;
  switch (call) {
    case Call::kGetWatch: {
      ZOVA_Watch w{};
      uint32_t ms = 0;
      st = ZOVA_ConnectionGetWatch(c, &w, &ms);
      EXPECT_TRUE(st == ZOVA_STATUS_OK || st == ZOVA_STATUS_INVALID_STATE) << st;
      break;
    }
    case Call::kProcessIO:
      st = ZOVA_ConnectionProcessIO(c);
      break;
    case Call::kDispatchQueue:
      st = ZOVA_ConnectionDispatchQueue(c);
      break;
    case Call::kQueueState: {
      uint32_t bits = 0;
      st = ZOVA_ConnectionGetQueueState(c, &bits);
      EXPECT_EQ(st, ZOVA_STATUS_OK);
      break;
    }
    case Call::kSendSignal: {
      Ref m;
      EXPECT_EQ(ZOVA_MessageNewSignal("zova.race.signal", m.out()), ZOVA_STATUS_OK);
      st = ZOVA_ConnectionSendMessage(c, m);
      break;
    }
    case Call::kRpcSend: {
      Ref m = newCall("zova.race.nobody");
      st = ZOVA_RpcSendCb(
          c, m, 50, [](ZOVA_Rpc, void*) {}, nullptr);
      break;
    }
    case Call::kSubscribe: {
      ZOVA_TopicSubscription* sub = nullptr;
      st = ZOVA_BrokerTopicSubscribeCb(
          c, "zova.race.#", nullptr, nullptr, nullptr, &sub, [](ZOVA_Rpc, void*) {}, nullptr, 1000);
      break;
    }
    case Call::kRegisterName:
      st = ZOVA_BrokerRegisterServiceNameCb(
          c, "zova.race.name", [](ZOVA_Rpc, void*) {}, nullptr, 1000);
      break;
    case Call::kUnregisterName:
      st = ZOVA_BrokerUnregisterServiceNameCb(
          c, "zova.race.name", [](ZOVA_Rpc, void*) {}, nullptr, 1000);
      break;
    case Call::kSetCloseSocket:
      st = ZOVA_ConnectionSetCloseSocket(c, 1);
      EXPECT_TRUE(st == ZOVA_STATUS_OK || st == ZOVA_STATUS_INVALID_STATE) << st;
      break;
    case Call::kLastError: {
      const char* text = nullptr;
      st = ZOVA_ConnectionGetLastError(c, &text);
      EXPECT_TRUE(st == ZOVA_STATUS_OK || st == ZOVA_STATUS_INVALID_STATE) << st;
      break;
    }
  }
  EXPECT_TRUE(legalStatus(st)) << callName(call) << " gave " << st;
}

// A thread making one call over and over until stopped; it holds a reference of its own.
class Hammer {
 public:
  Hammer(Call call, ZOVA_Connection c) : c_(ZOVA_HandleRef(c)) {
    thread_ = std::thread([this, call] {
      started_ = true;
      while (!stop_) {
        makeCall(call, c_);
        ++calls_;
      }
    });
    while (!started_) std::this_thread::yield();
  }
  ~Hammer() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long calls() const { return calls_; }

 private:
  Ref c_;
  std::atomic<bool> stop_{false}, started_{false};
  std::atomic<long> calls_{0};
  std::thread thread_;
};

// Waits (patiently) until the connection reached the state.
bool reaches(ZOVA_Connection c, int state) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatientMs);
  while (stateOf(c) != state) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits (patiently) until the connection is connected or disconnected.
bool settles(ZOVA_Connection c) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatientMs);
  for (int s = stateOf(c); s != ZOVA_STATE_CONNECTED && s != ZOVA_STATE_DISCONNECTED; s = stateOf(c)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Where a connection goes: the private broker, or the test's scripted peer over a socket pair.
enum class Peer { kRabbit, kScripted };

// What ends the connection under the calls.
enum class Ending { kConnectTimeout, kDisconnectTimeout, kPeerCloses };

struct Race {
  Peer peer;
  Ending ending;
  int timeoutMs;  // of the connect or disconnect
};

std::string raceName(const Race& r) {
  std::string name = r.peer == Peer::kRabbit ? "Rabbit" : "Scripted";
  switch (r.ending) {
    case Ending::kConnectTimeout:
      name += "Connect" + std::to_string(r.timeoutMs) + "ms";
      break;
    case Ending::kDisconnectTimeout:
      name += "Disconnect" + std::to_string(r.timeoutMs) + "ms";
      break;
    case Ending::kPeerCloses:
      name += "PeerCloses";
      break;
  }
  return name;
}

// The scripted peer is slow to answer: it stops reading for a while each time the client closes something.
ScriptedBroker::Script slowToAnswerClose() {
  return [](ScriptedBroker&, AMQP_Frame* f) {
    if (f->type == AMQP_FRAME_METHOD && f->payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the client's deadline may pass meanwhile
    }
    return false;
  };
}

class CloseRaceTest : public ::testing::TestWithParam<std::tuple<Call, Race>> {
 protected:
  void SetUp() override {
    if (std::get<1>(GetParam()).peer == Peer::kRabbit) {
      ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr);
    }
  }
};

// One round: an event-loop connection whose loop takes the watch, processes and dispatches as zova.h says,
// another thread making the call, and the ending under both.
void raceOnce(Call call, const Race& race) {
  EventLoop loop;
  loop.maxWaitMs = 5;
  std::optional<SocketPair> sockets;
  std::unique_ptr<ScriptedBroker> broker;
  int socket = -1;
  if (race.peer == Peer::kRabbit) {
    EXPECT_EQ(ZOVA_ConnectionSetLogin(loop.connection, "guest", "guest"), ZOVA_STATUS_OK);
  } else {
    sockets.emplace();
    broker = std::make_unique<ScriptedBroker>(sockets->takeB(), slowToAnswerClose());
    socket = sockets->takeA();
  }
  // 4 while another thread drives the connection (a processing call of the table's): tried again.
  auto connect = [&](int timeoutMs) {
    ZOVA_Status st;
    do {
      st = race.peer == Peer::kRabbit
               ? ZOVA_ConnectionConnectTo(loop.connection,
                                          RabbitBrokerEnvironment::broker()->address().c_str(), 0, timeoutMs)
               : ZOVA_ConnectionConnectSocket(loop.connection, socket, ZOVA_CONNECT_CLOSE_SOCKET, timeoutMs);
    } while (st == ZOVA_STATUS_INVALID_STATE && stateOf(loop.connection) == ZOVA_STATE_NEW);
    return st;
  };
  auto disconnect = [&](int timeoutMs) {
    ZOVA_Status st;
    do {
      st = ZOVA_ConnectionDisconnect(loop.connection, 0, timeoutMs);
    } while (st == ZOVA_STATUS_INVALID_STATE && stateOf(loop.connection) == ZOVA_STATE_CONNECTED);
    return st;
  };
  loop.start();
  if (race.ending == Ending::kConnectTimeout) {
    Hammer hammer(call, loop.connection);
    ZOVA_Status st = connect(race.timeoutMs);
    EXPECT_TRUE(st == ZOVA_STATUS_OK || st == ZOVA_STATUS_TIMEOUT || st == ZOVA_STATUS_DISCONNECTED) << st;
    // A connect that timed out is ended by whichever thread drives next, unless that thread finds the
    // handshake done; one that finished is disconnected with the same time-out.
    EXPECT_TRUE(settles(loop.connection));
    if (stateOf(loop.connection) == ZOVA_STATE_CONNECTED) {
      st = disconnect(race.timeoutMs);
      EXPECT_TRUE(st == ZOVA_STATUS_OK || st == ZOVA_STATUS_TIMEOUT || st == ZOVA_STATUS_INVALID_STATE) << st;
    }
    EXPECT_TRUE(reaches(loop.connection, ZOVA_STATE_DISCONNECTED));
  } else {
    ASSERT_EQ(connect(kPatientMs), ZOVA_STATUS_OK);
    Hammer hammer(call, loop.connection);
    if (race.ending == Ending::kDisconnectTimeout) {
      ZOVA_Status st = disconnect(race.timeoutMs);
      EXPECT_TRUE(st == ZOVA_STATUS_OK || st == ZOVA_STATUS_TIMEOUT || st == ZOVA_STATUS_INVALID_STATE) << st;
    } else {
      broker->closeConnection();
    }
    EXPECT_TRUE(reaches(loop.connection, ZOVA_STATE_DISCONNECTED));
  }
  loop.halt();
}

TEST_P(CloseRaceTest, NoCallEndsTheProcess) {
  auto [call, race] = GetParam();
  for (int i = 0, n = rounds(); i < n && !HasFailure(); ++i) raceOnce(call, race);
}

constexpr Race kRaces[] = {
    {Peer::kRabbit, Ending::kConnectTimeout, 0},         {Peer::kRabbit, Ending::kConnectTimeout, 1},
    {Peer::kRabbit, Ending::kConnectTimeout, 3},         {Peer::kRabbit, Ending::kConnectTimeout, 3000},
    {Peer::kRabbit, Ending::kDisconnectTimeout, 0},      {Peer::kRabbit, Ending::kDisconnectTimeout, 1},
    {Peer::kRabbit, Ending::kDisconnectTimeout, 3},      {Peer::kRabbit, Ending::kDisconnectTimeout, 3000},
    {Peer::kScripted, Ending::kConnectTimeout, 0},       {Peer::kScripted, Ending::kConnectTimeout, 1},
    {Peer::kScripted, Ending::kConnectTimeout, 3},       {Peer::kScripted, Ending::kDisconnectTimeout, 0},
    {Peer::kScripted, Ending::kDisconnectTimeout, 1},    {Peer::kScripted, Ending::kDisconnectTimeout, 3},
    {Peer::kScripted, Ending::kDisconnectTimeout, 3000}, {Peer::kScripted, Ending::kPeerCloses, 0},
};

INSTANTIATE_TEST_SUITE_P(
    Calls, CloseRaceTest,
    ::testing::Combine(::testing::Values(Call::kGetWatch, Call::kProcessIO, Call::kDispatchQueue,
                                         Call::kQueueState, Call::kSendSignal, Call::kRpcSend,
                                         Call::kSubscribe, Call::kRegisterName, Call::kUnregisterName,
                                         Call::kSetCloseSocket, Call::kLastError),
                       ::testing::ValuesIn(kRaces)),
    [](const ::testing::TestParamInfo<std::tuple<Call, Race>>& info) {
      return std::string(callName(std::get<0>(info.param))) + "_" + raceName(std::get<1>(info.param));
    });

// ---- the last release ----

// What the other thread waits on, with no time-out, when the application lets go of the connection.
enum class Waiter { kRpcWait, kReceive };

// The far end: the private broker, or a scripted one that answers the close late or never.
enum class CloseAnswer { kRabbit, kLate, kNever };

struct ReleaseCase {
  bool eventLoop;
  Waiter waiter;
  CloseAnswer answer;
};

std::string releaseName(const ReleaseCase& r) {
  std::string name = r.eventLoop ? "EventLoop" : "Driven";
  name += r.waiter == Waiter::kRpcWait ? "RpcWait" : "Receive";
  name += r.answer == CloseAnswer::kRabbit ? "Rabbit"
          : r.answer == CloseAnswer::kLate ? "LateClose"
                                           : "NoClose";
  return name;
}

class LastReleaseTest : public ::testing::TestWithParam<ReleaseCase> {
 protected:
  void SetUp() override {
    if (GetParam().answer == CloseAnswer::kRabbit) {
      ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr);
    }
  }
};

// Whether the far end of the socket was closed within the time (peer side of a socket pair).
bool hungUp(int fd, int ms) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
}

void releaseOnce(const ReleaseCase& rc) {
  ZOVA_Connection c = nullptr;
  int notified = 0;
  if (rc.eventLoop) {
    ASSERT_EQ(ZOVA_ConnectionCreateEx(
                  &c, [](ZOVA_Connection, void* n) { ++*static_cast<int*>(n); }, &notified),
              ZOVA_STATUS_OK);
  } else {
    ASSERT_EQ(ZOVA_ConnectionCreate(&c), ZOVA_STATUS_OK);
  }
  SocketPair sockets;
  std::unique_ptr<ScriptedBroker> broker;
  int peerFd = sockets.b;
  if (rc.answer == CloseAnswer::kRabbit) {
    ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
    ASSERT_EQ(
        ZOVA_ConnectionConnectTo(c, RabbitBrokerEnvironment::broker()->address().c_str(), 0, kPatientMs),
        ZOVA_STATUS_OK);
  } else {
    broker = std::make_unique<ScriptedBroker>(sockets.takeB());
    ASSERT_EQ(ZOVA_ConnectionConnectSocket(c, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
              ZOVA_STATUS_OK);
  }
  // The waiting call: an RPC wait needs only the RPC (which holds the connection for the library); a driving
  // wait is known to be under way once the connection refuses another thread's processing.
  Ref rpc;
  if (rc.waiter == Waiter::kRpcWait) {
    Ref call = newCall("zova.race.nobody");
    ASSERT_EQ(ZOVA_RpcSend(c, call, -1, rpc.out(), nullptr), ZOVA_STATUS_OK);
  }
  std::atomic<bool> done{false};
  ZOVA_Status waited = -1;
  std::thread waiter([&] {
    // A driving wait gives 4 while the test's thread probes the connection; once that thread is refused,
    // this one is waiting.
    do {
      if (rc.waiter == Waiter::kRpcWait) {
        waited = ZOVA_RpcWaitForCompletion(rpc, -1);
      } else {
        Ref m;
        waited = ZOVA_ConnectionReceiveMessage(c, m.out(), -1);
      }
    } while (waited == ZOVA_STATUS_INVALID_STATE && !rc.eventLoop);
    done = true;
  });
  if (!rc.eventLoop) {
    while (ZOVA_ConnectionProcessIO(c) != ZOVA_STATUS_INVALID_STATE) std::this_thread::yield();
  }
  // The scripted broker stops reading: its close-ok comes late, or not while the connection could wait.
  std::optional<std::unique_lock<std::recursive_mutex>> silence;
  std::thread late;
  if (rc.answer == CloseAnswer::kNever) silence.emplace(broker->hold());
  if (rc.answer == CloseAnswer::kLate) {
    std::atomic<bool> holding{false};
    late = std::thread([&broker, &holding] {
      auto hold = broker->hold();
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    while (!holding) std::this_thread::yield();
  }
  ZOVA_HandleUnref(c);  // the application's last reference
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatientMs);
  while (!done && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(done) << "the waiting thread is still waiting after the last release";
  if (rc.answer == CloseAnswer::kNever) {
    // The close was never answered, yet the socket is closed.
    EXPECT_TRUE(hungUp(peerFd, kPatientMs));
    silence.reset();
  }
  waiter.join();
  if (late.joinable()) late.join();
  EXPECT_EQ(waited, ZOVA_STATUS_TIMEOUT);
  if (rpc.get()) {
    EXPECT_EQ(ZOVA_RpcGetStatus(rpc), ZOVA_RPC_FAILED);
  }
  if (broker) {
    EXPECT_TRUE(broker->waitFor([&] { return broker->state() == AMQP_STATE_CLOSED; }, kPatientMs));
  }
}

TEST_P(LastReleaseTest, EndsTheConnectionWithinItsBound) {
  for (int i = 0, n = rounds(); i < n && !HasFailure(); ++i) releaseOnce(GetParam());
}

constexpr ReleaseCase kReleases[] = {
    {false, Waiter::kRpcWait, CloseAnswer::kRabbit}, {false, Waiter::kRpcWait, CloseAnswer::kLate},
    {false, Waiter::kRpcWait, CloseAnswer::kNever},  {false, Waiter::kReceive, CloseAnswer::kRabbit},
    {false, Waiter::kReceive, CloseAnswer::kLate},   {false, Waiter::kReceive, CloseAnswer::kNever},
    {true, Waiter::kRpcWait, CloseAnswer::kRabbit},  {true, Waiter::kRpcWait, CloseAnswer::kLate},
    {true, Waiter::kRpcWait, CloseAnswer::kNever},
};

INSTANTIATE_TEST_SUITE_P(Waiters, LastReleaseTest, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) {
                           return releaseName(info.param);
                         });

// ---- the last release while another thread's connect waits on a peer that never answers ----

// The peer of a connect that takes the connection and never writes a byte: a TCP listener on 127.0.0.1 (a
// free port), or the far end of a socket pair.
enum class SilentPeer { kTcp, kSocket };

struct ConnectReleaseCase {
  bool eventLoop;
  SilentPeer peer;
};

class ReleaseDuringConnectTest : public ::testing::TestWithParam<ConnectReleaseCase> {};

void releaseDuringConnect(const ConnectReleaseCase& rc) {
  ZOVA_Connection c = nullptr;
  if (rc.eventLoop) {
    ASSERT_EQ(ZOVA_ConnectionCreateEx(
                  &c, [](ZOVA_Connection, void*) {}, nullptr),
              ZOVA_STATUS_OK);
  } else {
    ASSERT_EQ(ZOVA_ConnectionCreate(&c), ZOVA_STATUS_OK);
  }
  std::optional<SilentListener> listener;
  SocketPair sockets;
  if (rc.peer == SilentPeer::kTcp) listener.emplace();
  // The connect has no time-out of its own: only the handshake's (far longer than the release's bound) ends
  // it without the release.
  std::atomic<bool> done{false};
  ZOVA_Status connected = -1;
  std::thread connector([&] {
    connected = rc.peer == SilentPeer::kTcp
                    ? ZOVA_ConnectionConnectTo(c, listener->address.c_str(), 0, -1)
                    : ZOVA_ConnectionConnectSocket(c, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, -1);
    done = true;
  });
  // The connect drives the connection from the moment the state says connecting.
  while (!(stateOf(c) == ZOVA_STATE_CONNECTING && ZOVA_ConnectionProcessIO(c) == ZOVA_STATUS_INVALID_STATE)) {
    std::this_thread::yield();
  }
  int peerFd = rc.peer == SilentPeer::kTcp ? ::accept(listener->fd, nullptr, nullptr) : sockets.b;
  ASSERT_GE(peerFd, 0);
  ZOVA_HandleUnref(c);  // the application's last reference
  // The release's bound is a second; the handshake's time-out, which alone ended it before, is 30 s. Half of
  // that leaves a loaded machine ample room and still tells the two apart.
  EXPECT_TRUE(hungUp(peerFd, 15000)) << "the socket outlived the release's bound";
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatientMs);
  while (!done && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(done) << "the connect is still waiting after the last release";
  connector.join();
  EXPECT_NE(connected, ZOVA_STATUS_OK);
  if (rc.peer == SilentPeer::kTcp) ::close(peerFd);
}

TEST_P(ReleaseDuringConnectTest, EndsTheConnectWithinTheReleaseBound) {
  for (int i = 0, n = rounds(); i < n && !HasFailure(); ++i) releaseDuringConnect(GetParam());
}

constexpr ConnectReleaseCase kConnectReleases[] = {
    {false, SilentPeer::kTcp},
    {false, SilentPeer::kSocket},
    {true, SilentPeer::kTcp},
    {true, SilentPeer::kSocket},
};

INSTANTIATE_TEST_SUITE_P(Connects, ReleaseDuringConnectTest, ::testing::ValuesIn(kConnectReleases),
                         [](const ::testing::TestParamInfo<ConnectReleaseCase>& info) {
                           return std::string(info.param.eventLoop ? "EventLoop" : "Driven") +
                                  (info.param.peer == SilentPeer::kTcp ? "Tcp" : "Socket");
                         });

// ---- the last release while another thread flushes ----

// A TCP listener on 127.0.0.1 (a free port) whose queue of connections not yet accepted is full: the
// kernel drops the SYN of a further connect, which therefore stays under way until its own time-out.
struct FullListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string address;
  FullListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // takes the one place
    address = "tcp:host=127.0.0.1,port=" + std::to_string(ntohs(a.sin_port));
  }
  ~FullListener() {
    ::close(filler);
    ::close(fd);
  }
};

// A flush with no time-out waits on a TCP connect that never completes (an asynchronous connect, driven by
// the application's own calls): the last release on another thread ends it within the release's bound,
// where only the handshake's time-out (30 s) ended it before.
TEST(ReleaseDuringFlushTest, EndsAFlushOnAConnectWithinTheReleaseBound) {
  for (int i = 0, n = rounds(); i < n && !HasFailure(); ++i) {
    ZOVA_Connection c = nullptr;
    ASSERT_EQ(ZOVA_ConnectionCreate(&c), ZOVA_STATUS_OK);
    FullListener listener;
    ASSERT_EQ(ZOVA_ConnectionConnectTo(c, listener.address.c_str(), ZOVA_CONNECT_ASYNC, -1), ZOVA_STATUS_OK);
    std::atomic<bool> done{false};
    ZOVA_Status flushed = -1;
    std::thread flusher([&] {
      // 4 while the test's thread probes the connection; once that thread is refused, this one flushes.
      do {
        flushed = ZOVA_ConnectionFlush(c, -1);
      } while (flushed == ZOVA_STATUS_INVALID_STATE && stateOf(c) == ZOVA_STATE_CONNECTING);
      done = true;
    });
    while (!done && ZOVA_ConnectionProcessIO(c) != ZOVA_STATUS_INVALID_STATE) std::this_thread::yield();
    EXPECT_FALSE(done) << "the flush ended before the release: " << flushed;
    ZOVA_HandleUnref(c);  // the application's last reference
    // As for a connect under way: half the handshake's time-out tells the two apart on a loaded machine.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(done) << "the flush is still waiting after the last release";
    flusher.join();
    EXPECT_NE(flushed, ZOVA_STATUS_OK);
  }
}

// ---- a peer that stops answering ----

// How a connection is driven while its connect to a peer that never speaks times out: by the application's
// calls (a connect that waits, or one that returns at once and is waited for with WaitForIO), or in
// event-loop mode without a loop or with a loop that started before the connect.
enum class Driving { kDriven, kDrivenAsyncWait, kEventLoopNoLoop, kEventLoopWithLoop };

std::string drivingName(Driving d) {
  switch (d) {
    case Driving::kDriven:
      return "Driven";
    case Driving::kDrivenAsyncWait:
      return "DrivenAsyncWaitForIO";
    case Driving::kEventLoopNoLoop:
      return "EventLoopNoLoop";
    case Driving::kEventLoopWithLoop:
      return "EventLoopWithLoop";
  }
  return "";
}

class RetryAfterConnectTimeoutTest : public ::testing::TestWithParam<Driving> {
 protected:
  void SetUp() override { ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr); }
};

// A connect to a peer that takes the TCP connection and never says a word times out, closes its socket and
// leaves the handle to be tried again: the same handle then connects to the private broker at once. The loop
// waits as zova.h says: on the watch's own time with no limit of its own, and, while the connection gives no
// watch, for its notify function alone.
TEST_P(RetryAfterConnectTimeoutTest, TheSameHandleConnectsAtOnce) {
  const Driving d = GetParam();
  const bool eventLoop = d == Driving::kEventLoopNoLoop || d == Driving::kEventLoopWithLoop;
  std::optional<EventLoop> loop;
  Ref driven;
  if (eventLoop) {
    loop.emplace();
    loop->maxWaitMs = -1;
    if (d == Driving::kEventLoopWithLoop) {
      // The loop found no watch on the new connection and waits for its notify function alone.
      loop->start();
      ASSERT_TRUE(testsupport::waitUntil([&] { return loop->unwatched > 0; }));
    }
  } else {
    driven = newConnection();
  }
  ZOVA_Connection c = eventLoop ? loop->connection.get() : driven.get();
  ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
  SilentListener mute;
  if (d == Driving::kDrivenAsyncWait) {
    ASSERT_EQ(ZOVA_ConnectionConnectTo(c, mute.address.c_str(), ZOVA_CONNECT_ASYNC, 300), ZOVA_STATUS_OK);
    // The application processes and waits in turn. Each wait ends by the connect's deadline, and the one
    // that reaches it ends the connect: the peer sends nothing that processing could act on.
    bool endedByWait = false;
    for (int i = 0; i < 1000; ++i) {
      ZOVA_ConnectionProcessIO(c);
      if (stateOf(c) != ZOVA_STATE_CONNECTING) break;
      ZOVA_ConnectionWaitForIO(c, 2000);
      if ((endedByWait = stateOf(c) != ZOVA_STATE_CONNECTING)) break;
    }
    EXPECT_TRUE(endedByWait) << "the wait that reached the connect's deadline left the connect under way";
  } else {
    EXPECT_EQ(ZOVA_ConnectionConnectTo(c, mute.address.c_str(), 0, 300), ZOVA_STATUS_TIMEOUT);
  }
  EXPECT_EQ(stateOf(c), ZOVA_STATE_DISCONNECTED);
  EXPECT_NE(lastError(c).find("timed out"), std::string::npos) << lastError(c);
  int peer = ::accept(mute.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(hungUp(peer, kPatientMs)) << "the timed-out connect kept its socket";
  ::close(peer);

  ASSERT_EQ(ZOVA_ConnectionConnectTo(c, RabbitBrokerEnvironment::broker()->address().c_str(), 0, kPatientMs),
            ZOVA_STATUS_OK);
  EXPECT_EQ(stateOf(c), ZOVA_STATE_CONNECTED);
  if (d == Driving::kEventLoopWithLoop) {
    // The connect told the loop, which now waits on the connection's watch.
    EXPECT_TRUE(testsupport::waitUntil([&] { return loop->watches > 0; }));
  }
  // The running loop's pass is waited for.
  EXPECT_EQ(ZOVA_ConnectionDisconnect(c, 0, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_TRUE(reaches(c, ZOVA_STATE_DISCONNECTED));
}

// The running loop ends an asynchronous connect at its deadline, and a receive waiting on another thread
// returns as the connect ends: a connect tried again at once from that thread starts (0), rather than find
// the loop still finishing its pass (4). Then the same handle connects to the private broker at once.
TEST(RetryAfterConnectTimeoutTest, AnAsynchronousConnectEndedByTheLoopIsTriedAgainAtOnce) {
  ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr);
  EventLoop loop;
  loop.maxWaitMs = -1;
  ZOVA_Connection c = loop.connection;
  ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
  SilentListener mute;
  loop.start();
  // The loop is still in its pass in a few rounds of a hundred when nothing waits for it.
  for (int i = 0, n = 200 * rounds(); i < n && !HasFailure(); ++i) {
    ASSERT_EQ(ZOVA_ConnectionConnectTo(c, mute.address.c_str(), ZOVA_CONNECT_ASYNC, 2), ZOVA_STATUS_OK)
        << "round " << i;
    Ref m;
    ASSERT_EQ(ZOVA_ConnectionReceiveMessage(c, m.out(), -1), ZOVA_STATUS_TIMEOUT);
    ASSERT_EQ(stateOf(c), ZOVA_STATE_DISCONNECTED);
  }
  ASSERT_EQ(ZOVA_ConnectionConnectTo(c, RabbitBrokerEnvironment::broker()->address().c_str(), 0, kPatientMs),
            ZOVA_STATUS_OK);
  EXPECT_EQ(stateOf(c), ZOVA_STATE_CONNECTED);
}

// An asynchronous connect whose deadline passed while nothing processed the connection (driven by an
// application that had no call to make, or in event-loop mode before the loop woke) has timed out all the
// same: a connect tried again ends it and starts, rather than give 4 for a connect still under way.
TEST(RetryAfterConnectTimeoutTest, AnAsynchronousConnectPastItsDeadlineIsTriedAgain) {
  ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr);
  for (bool eventLoop : {false, true}) {
    SCOPED_TRACE(eventLoop ? "event loop" : "driven");
    Ref c;
    if (eventLoop) {
      ASSERT_EQ(ZOVA_ConnectionCreateEx(
                    c.out(), [](ZOVA_Connection, void*) {}, nullptr),
                ZOVA_STATUS_OK);
    } else {
      c = newConnection();
    }
    ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
    SilentListener mute;
    ASSERT_EQ(ZOVA_ConnectionConnectTo(c, mute.address.c_str(), ZOVA_CONNECT_ASYNC, 20), ZOVA_STATUS_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // past the deadline, whatever the load
    EXPECT_EQ(stateOf(c), ZOVA_STATE_CONNECTING);
    ASSERT_EQ(
        ZOVA_ConnectionConnectTo(c, RabbitBrokerEnvironment::broker()->address().c_str(), 0, kPatientMs),
        ZOVA_STATUS_OK);
    EXPECT_EQ(stateOf(c), ZOVA_STATE_CONNECTED);
    EXPECT_EQ(ZOVA_ConnectionDisconnect(c, 0, kPatientMs), ZOVA_STATUS_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Driving, RetryAfterConnectTimeoutTest,
                         ::testing::Values(Driving::kDriven, Driving::kDrivenAsyncWait,
                                           Driving::kEventLoopNoLoop, Driving::kEventLoopWithLoop),
                         [](const ::testing::TestParamInfo<Driving>& info) {
                           return drivingName(info.param);
                         });

// ---- a connect that fails at any step of the set-up ----

// Where the peer stops answering the client's set-up, and how: silent from then on, resetting the
// connection, or closing the channel the client's next request came on.
struct SetUpFailure {
  const char* name;
  int answers;  // of the client's requests (HandshakePeer)
  HandshakePeer::Then then;
  ZOVA_Status status;  // of a connect that waits
};

constexpr SetUpFailure kSetUpFailures[] = {
    {"Accept", 0, HandshakePeer::Then::kSilent, ZOVA_STATUS_TIMEOUT},
    {"Start", 1, HandshakePeer::Then::kSilent, ZOVA_STATUS_TIMEOUT},
    {"Tune", 2, HandshakePeer::Then::kSilent, ZOVA_STATUS_TIMEOUT},
    {"OpenOk", 3, HandshakePeer::Then::kSilent, ZOVA_STATUS_TIMEOUT},
    {"ChannelOpenOk", 4, HandshakePeer::Then::kSilent, ZOVA_STATUS_TIMEOUT},
    {"DeclareOk", 5, HandshakePeer::Then::kSilent, ZOVA_STATUS_TIMEOUT},
    {"BindOk", 6, HandshakePeer::Then::kSilent, ZOVA_STATUS_TIMEOUT},
    {"ResetAfterStart", 1, HandshakePeer::Then::kReset, ZOVA_STATUS_DISCONNECTED},
    {"ResetAfterOpenOk", 3, HandshakePeer::Then::kReset, ZOVA_STATUS_DISCONNECTED},
    {"ResetAfterDeclareOk", 5, HandshakePeer::Then::kReset, ZOVA_STATUS_DISCONNECTED},
    {"ChannelClosedAtDeclare", 4, HandshakePeer::Then::kCloseChannel, ZOVA_STATUS_TIMEOUT},
};

// How the failed connect is made: by a connect that waits on a connection the library drives, by one that
// waits while an event loop runs, or by an asynchronous connect that the loop completes.
enum class ConnectMode { kDriven, kEventLoop, kEventLoopAsync };

std::string connectModeName(ConnectMode m) {
  switch (m) {
    case ConnectMode::kDriven:
      return "Driven";
    case ConnectMode::kEventLoop:
      return "EventLoop";
    case ConnectMode::kEventLoopAsync:
      return "EventLoopAsync";
  }
  return "";
}

class RetryAfterFailedSetUpTest : public ::testing::TestWithParam<std::tuple<SetUpFailure, ConnectMode>> {
 protected:
  void SetUp() override { ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr); }
};

// The connection works: a call to a service name it registered comes back to it, so its queue was declared,
// bound and consumed on the broker it is connected to now.
void expectWorking(ZOVA_Connection c) {
  const std::string name = std::string("zova.retry.") + ZOVA_ConnectionGetId(c);
  ASSERT_EQ(ZOVA_BrokerRegisterServiceName(c, name.c_str(), nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  Ref call = newCall(name.c_str());
  ASSERT_EQ(ZOVA_ConnectionSendMessage(c, call), ZOVA_STATUS_OK);
  Ref received;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(c, received.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetMessageId(received), ZOVA_MessageGetMessageId(call));
}

// A connect that fails at any step of the set-up, the broker's connection.open-ok and what follows it
// included, closes what it opened and leaves the handle to be tried again: the same handle then connects to
// the private broker at once and works. The loop waits as zova.h says (the watch's own time, the notify
// function alone while there is no watch).
TEST_P(RetryAfterFailedSetUpTest, TheSameHandleConnectsAtOnce) {
  const auto& [failure, mode] = GetParam();
  std::optional<EventLoop> loop;
  Ref driven;
  if (mode == ConnectMode::kDriven) {
    driven = newConnection();
  } else {
    loop.emplace();
    loop->maxWaitMs = -1;
    loop->start();
  }
  ZOVA_Connection c = loop ? loop->connection.get() : driven.get();
  ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
  HandshakePeer peer(failure.answers, failure.then);
  if (mode == ConnectMode::kEventLoopAsync) {
    ASSERT_EQ(ZOVA_ConnectionConnectTo(c, peer.address().c_str(), ZOVA_CONNECT_ASYNC, 300), ZOVA_STATUS_OK);
    EXPECT_TRUE(reaches(c, ZOVA_STATE_DISCONNECTED));
  } else {
    EXPECT_EQ(ZOVA_ConnectionConnectTo(c, peer.address().c_str(), 0, 300), failure.status) << lastError(c);
  }
  EXPECT_EQ(stateOf(c), ZOVA_STATE_DISCONNECTED);
  if (failure.then != HandshakePeer::Then::kReset) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return peer.clientHungUp(); }))
        << "the failed connect left its socket open";
  }

  ASSERT_EQ(ZOVA_ConnectionConnectTo(c, RabbitBrokerEnvironment::broker()->address().c_str(), 0, kPatientMs),
            ZOVA_STATUS_OK);
  EXPECT_EQ(stateOf(c), ZOVA_STATE_CONNECTED);
  expectWorking(c);
  EXPECT_EQ(ZOVA_ConnectionDisconnect(c, 0, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(stateOf(c), ZOVA_STATE_DISCONNECTED);
  // Once it connected, the handle is spent.
  EXPECT_EQ(ZOVA_ConnectionConnectTo(c, RabbitBrokerEnvironment::broker()->address().c_str(), 0, kPatientMs),
            ZOVA_STATUS_INVALID_STATE);
}

INSTANTIATE_TEST_SUITE_P(Steps, RetryAfterFailedSetUpTest,
                         ::testing::Combine(::testing::ValuesIn(kSetUpFailures),
                                            ::testing::Values(ConnectMode::kDriven, ConnectMode::kEventLoop,
                                                              ConnectMode::kEventLoopAsync)),
                         [](const ::testing::TestParamInfo<std::tuple<SetUpFailure, ConnectMode>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  connectModeName(std::get<1>(info.param));
                         });

// ---- the loop while another thread connects ----

// Blocks the library's warning that the channel closed during the set-up, on the connecting thread, until
// the test lets it go.
struct HeldWarning {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  static void handler(const char* module, int level, const char* text, void* data) {
    auto* h = static_cast<HeldWarning*>(data);
    if (std::string(module) != "zova" || level != 1 || !std::strstr(text, "channel closed")) return;
    std::unique_lock<std::mutex> g(h->mutex);
    h->entered = true;
    h->cv.notify_all();
    h->cv.wait_for(g, std::chrono::milliseconds(kPatientMs), [h] { return h->released; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mutex);
    released = true;
    cv.notify_all();
  }
};

// A loop that waits as zova.h says sleeps while another thread's connect that waits drives the connection,
// here held inside the library with output queued: the loop, woken by its notify function, is told to wait
// for the next one, rather than find the socket ready again and again with its processing refused. The
// connect then ends with the peer's hang-up and the same handle connects to the private broker.
TEST(LoopDuringConnectTest, TheLoopSleepsWhileAnotherThreadsConnectDrives) {
  ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr);
  EventLoop loop;
  loop.maxWaitMs = -1;
  ZOVA_Connection c = loop.connection;
  ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
  std::optional<HandshakePeer> peer;
  peer.emplace(4, HandshakePeer::Then::kCloseChannel);
  HeldWarning held;
  ZOVA_SetLogHandler(HeldWarning::handler, &held);
  loop.start();
  ZOVA_Status connected = -1;
  std::thread connector([&, address = peer->address()] {
    connected = ZOVA_ConnectionConnectTo(c, address.c_str(), 0, kPatientMs);
  });
  {
    std::unique_lock<std::mutex> g(held.mutex);
    ASSERT_TRUE(held.cv.wait_for(g, std::chrono::milliseconds(kPatientMs), [&] { return held.entered; }));
  }
  // The loop is told the watch may have changed, takes it, and waits.
  const int before = loop.watches + loop.unwatched;
  uint64_t one = 1;
  ASSERT_EQ(::write(loop.wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_TRUE(testsupport::waitUntil([&] { return loop.watches + loop.unwatched > before; }));
  const int woken = loop.watches + loop.unwatched;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int passes = loop.watches + loop.unwatched - woken;
  held.release();
  peer.reset();  // hangs up
  connector.join();
  ZOVA_SetLogHandler(nullptr, nullptr);
  EXPECT_LE(passes, 2) << "the loop spun while the connect drove the connection";
  EXPECT_EQ(connected, ZOVA_STATUS_DISCONNECTED);
  ASSERT_EQ(ZOVA_ConnectionConnectTo(c, RabbitBrokerEnvironment::broker()->address().c_str(), 0, kPatientMs),
            ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_ConnectionDisconnect(c, 0, kPatientMs), ZOVA_STATUS_OK);
}

// ---- a disconnect from another thread while the loop is busy ----

// A busy event-loop connection (another connection publishes, on its own thread, to a topic this one
// subscribes to, and the loop dispatches the signals to the subscription's handler) is disconnected from the
// test's thread, in the waiting and the asynchronous form: the disconnect waits for the loop's pass rather
// than give 4, and the peer's answer to the close makes it 0.
TEST(BusyDisconnectTest, ADisconnectFromAnotherThreadIsNeverRefused) {
  ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr);
  const std::string address = RabbitBrokerEnvironment::broker()->address();
  Ref publisher = newConnection();
  ASSERT_EQ(ZOVA_ConnectionSetLogin(publisher, "guest", "guest"), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionConnectTo(publisher, address.c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
  const std::string topic = std::string("zova.busy.") + ZOVA_ConnectionGetId(publisher);
  struct Publishing {
    std::atomic<bool> stop{false};
    std::thread thread;
    void end() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
    ~Publishing() { end(); }
  } publishing;
  publishing.thread = std::thread([&] {
    Ref signal;
    while (!publishing.stop) {
      ASSERT_EQ(ZOVA_MessageNewSignal(topic.c_str(), signal.out()), ZOVA_STATUS_OK);
      ASSERT_EQ(ZOVA_MessageSetData(signal, "busy", 4), ZOVA_STATUS_OK);
      ASSERT_EQ(ZOVA_ConnectionSendMessage(publisher, signal), ZOVA_STATUS_OK);
    }
  });
  for (int i = 0, n = 100 * rounds(); i < n && !HasFailure(); ++i) {
    EventLoop loop;
    loop.maxWaitMs = -1;
    loop.dispatchMessages = true;
    ZOVA_Connection c = loop.connection;
    ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
    loop.start();
    ASSERT_EQ(ZOVA_ConnectionConnectTo(c, address.c_str(), 0, kPatientMs), ZOVA_STATUS_OK) << "round " << i;
    std::atomic<int> signals{0};
    ZOVA_TopicSubscription* sub = nullptr;
    ASSERT_EQ(ZOVA_BrokerTopicSubscribe(
                  c, topic.c_str(),
                  [](ZOVA_Connection, ZOVA_Message, void* n) { ++*static_cast<std::atomic<int>*>(n); },
                  &signals, nullptr, &sub, nullptr, nullptr, kPatientMs),
              ZOVA_STATUS_OK);
    ASSERT_TRUE(testsupport::waitUntil([&] { return signals > 0; })) << "round " << i;
    const int flags = i % 2 ? ZOVA_CONNECT_ASYNC : 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ZOVA_ConnectionDisconnect(c, flags, kPatientMs), ZOVA_STATUS_OK)
        << "round " << i << ", state " << stateOf(c) << ", after " << secondsSince(start) << " s";
    ASSERT_TRUE(reaches(c, ZOVA_STATE_DISCONNECTED)) << "round " << i;
    loop.halt();
  }
  publishing.end();
  EXPECT_EQ(ZOVA_ConnectionDisconnect(publisher, 0, kPatientMs), ZOVA_STATUS_OK);
}

struct UnansweredClose {
  int flags;      // of the disconnect
  int timeoutMs;  // of the disconnect
  ZOVA_Status status;
};

class UnansweredCloseTest : public ::testing::TestWithParam<UnansweredClose> {};

// A call waits with no time-out on an event-loop connection whose loop waits as zova.h says (the watch's own
// time, here none); another thread's disconnect meets a peer that never answers the close. The disconnect
// ends the connection all the same (state 4, socket closed) and, when it waits, says that the peer never
// answered (11, time-out 0 included), and the call's callback runs from the loop's
// ZOVA_ConnectionDispatchQueue. A second disconnect finds nothing left to close.
TEST_P(UnansweredCloseTest, EndsTheConnectionAndTheLoopRunsTheOwedCallback) {
  const UnansweredClose uc = GetParam();
  SocketPair sockets;
  ScriptedBroker broker(sockets.takeB(), [](ScriptedBroker&, AMQP_Frame* f) {
    return f->type == AMQP_FRAME_METHOD && f->payload.method.id == AMQP_CHANNEL_CLOSE_METHOD;
  });
  EventLoop loop;
  loop.maxWaitMs = -1;
  ZOVA_Connection c = loop.connection;
  ASSERT_EQ(ZOVA_ConnectionConnectSocket(c, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
            ZOVA_STATUS_OK);
  loop.start();
  ASSERT_TRUE(testsupport::waitUntil([&] { return loop.watches > 0; }));

  struct Owed {
    std::atomic<int> runs{0};
    std::atomic<int> status{0};
    std::atomic<std::thread::id> thread{};
  } owed;
  Ref call = newCall("zova.stall.nobody");
  ASSERT_EQ(ZOVA_RpcSendCb(
                c, call, -1,
                [](ZOVA_Rpc rpc, void* cookie) {
                  auto* o = static_cast<Owed*>(cookie);
                  o->status = ZOVA_RpcGetStatus(rpc);
                  o->thread = std::this_thread::get_id();
                  ++o->runs;
                },
                &owed),
            ZOVA_STATUS_OK);
  ASSERT_TRUE(broker.waitFor([&] { return broker.published().size() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZOVA_ConnectionDisconnect(c, uc.flags, uc.timeoutMs), uc.status);
  EXPECT_TRUE(testsupport::waitUntil([&] { return owed.runs > 0; }))
      << "the call's callback never ran after the disconnect";
  const double seconds = secondsSince(start);
  EXPECT_TRUE(reaches(c, ZOVA_STATE_DISCONNECTED));
  EXPECT_TRUE(broker.waitFor([&] { return broker.state() == AMQP_STATE_CLOSED; }))
      << "the socket stayed open";
  EXPECT_EQ(ZOVA_ConnectionDisconnect(c, 0, uc.timeoutMs), ZOVA_STATUS_INVALID_STATE);
  const std::thread::id loopThread = loop.thread.get_id();
  loop.halt();
  EXPECT_EQ(owed.runs, 1);
  EXPECT_EQ(owed.status, ZOVA_RPC_FAILED);
  EXPECT_EQ(owed.thread.load(), loopThread) << "not run by the loop's dispatch";
  // Reported rather than asserted: a loaded machine may hold a thread back, and the bound above ends a hang.
  RecordProperty("callback_after_seconds", std::to_string(seconds));
}

INSTANTIATE_TEST_SUITE_P(Disconnects, UnansweredCloseTest,
                         ::testing::Values(UnansweredClose{0, 300, ZOVA_STATUS_TIMEOUT},
                                           UnansweredClose{0, 0, ZOVA_STATUS_TIMEOUT},
                                           UnansweredClose{0, 1, ZOVA_STATUS_TIMEOUT},
                                           UnansweredClose{ZOVA_CONNECT_ASYNC, 300, ZOVA_STATUS_OK}),
                         [](const ::testing::TestParamInfo<UnansweredClose>& info) {
                           return std::string(info.param.flags & ZOVA_CONNECT_ASYNC ? "Async" : "Waiting") +
                                  std::to_string(info.param.timeoutMs) + "ms";
                         });

// How the peer meets a disconnect (HandshakePeer: 7 answers make the set-up, then the channel's close and
// the connection's close are the next two requests).
struct CloseEnding {
  const char* name;
  int answers;
  HandshakePeer::Then then;
  int timeoutMs;  // of the disconnect
  ZOVA_Status status;
};

constexpr CloseEnding kCloseEndings[] = {
    {"Answered", 9, HandshakePeer::Then::kSilent, kPatientMs, ZOVA_STATUS_OK},
    {"ResetAtChannelClose", 7, HandshakePeer::Then::kReset, kPatientMs, ZOVA_STATUS_DISCONNECTED},
    {"ResetAtConnectionClose", 8, HandshakePeer::Then::kReset, kPatientMs, ZOVA_STATUS_DISCONNECTED},
    {"SilentAtConnectionClose", 8, HandshakePeer::Then::kSilent, 300, ZOVA_STATUS_TIMEOUT},
};

class CloseEndingTest : public ::testing::TestWithParam<std::tuple<CloseEnding, bool>> {};

// A disconnect that waits gives 0 only when the peer answered the close; a peer that hangs up instead ends
// the connection all the same, and the disconnect says so (7, the reason in the last error) rather than
// report a close that never happened. Driven by the library, and by a loop that waits as zova.h says.
TEST_P(CloseEndingTest, SaysWhetherThePeerAnsweredTheClose) {
  const auto& [ending, eventLoop] = GetParam();
  std::optional<EventLoop> loop;
  Ref driven;
  if (eventLoop) {
    loop.emplace();
    loop->maxWaitMs = -1;
    loop->start();
  } else {
    driven = newConnection();
  }
  ZOVA_Connection c = loop ? loop->connection.get() : driven.get();
  HandshakePeer peer(ending.answers, ending.then);
  ASSERT_EQ(ZOVA_ConnectionConnectTo(c, peer.address().c_str(), 0, kPatientMs), ZOVA_STATUS_OK)
      << lastError(c);
  EXPECT_EQ(ZOVA_ConnectionDisconnect(c, 0, ending.timeoutMs), ending.status) << lastError(c);
  EXPECT_EQ(stateOf(c), ZOVA_STATE_DISCONNECTED);
  if (ending.status == ZOVA_STATUS_OK) {
    EXPECT_STREQ(lastError(c).c_str(), "");
  } else {
    EXPECT_STRNE(lastError(c).c_str(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, CloseEndingTest,
                         ::testing::Combine(::testing::ValuesIn(kCloseEndings), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<CloseEnding, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_EventLoop" : "_Driven");
                         });

// Where a flush with no time-out of its own waits while a connect or disconnect with one is under way: on a
// TCP connect the peer's host never completes, or behind output a peer that stopped reading never takes.
enum class StuckFlush { kTcpConnect, kUnreadOutput };

class FlushAtDeadlineTest : public ::testing::TestWithParam<StuckFlush> {};

// The application drives an asynchronous connect or disconnect by flushing: the flush ends at the connect's
// or disconnect's deadline with 11 and the connection ended (state 4), where it waited for the handshake's
// own time-out (30 s) or for ever.
TEST_P(FlushAtDeadlineTest, EndsAtTheConnectOrDisconnectDeadline) {
  const StuckFlush where = GetParam();
  Ref c = newConnection();
  std::optional<FullListener> listener;
  SocketPair sockets;
  std::optional<ScriptedBroker> broker;
  std::unique_lock<std::recursive_mutex> unread;
  if (where == StuckFlush::kTcpConnect) {
    listener.emplace();
    ASSERT_EQ(ZOVA_ConnectionConnectTo(c, listener->address.c_str(), ZOVA_CONNECT_ASYNC, 100),
              ZOVA_STATUS_OK);
  } else {
    broker.emplace(sockets.takeB());
    ASSERT_EQ(ZOVA_ConnectionConnectSocket(c, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
              ZOVA_STATUS_OK);
    unread = broker->hold();  // the peer reads nothing more
    Ref signal;
    ASSERT_EQ(ZOVA_MessageNewSignal("zova.stuck", signal.out()), ZOVA_STATUS_OK);
    const std::string bytes(256 * 1024, 'x');
    ASSERT_EQ(ZOVA_MessageSetData(signal, bytes.data(), static_cast<uint32_t>(bytes.size())), ZOVA_STATUS_OK);
    // Far more than the socket's buffers hold: most of it stays queued behind the peer.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(ZOVA_ConnectionSendMessage(c, signal), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_ConnectionDisconnect(c, ZOVA_CONNECT_ASYNC, 100), ZOVA_STATUS_OK);
  }
  std::atomic<bool> done{false};
  ZOVA_Status flushed = -1;
  std::thread flusher([&] {
    flushed = ZOVA_ConnectionFlush(c, -1);
    done = true;
  });
  // Half the handshake's time-out tells the two apart on a loaded machine.
  EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); }, std::chrono::seconds(15)))
      << "the flush outlived the deadline";
  if (unread.owns_lock()) unread.unlock();  // lets a flush that is still waiting finish
  flusher.join();
  EXPECT_EQ(flushed, ZOVA_STATUS_TIMEOUT);
  EXPECT_EQ(stateOf(c), ZOVA_STATE_DISCONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Where, FlushAtDeadlineTest,
                         ::testing::Values(StuckFlush::kTcpConnect, StuckFlush::kUnreadOutput),
                         [](const ::testing::TestParamInfo<StuckFlush>& info) {
                           return info.param == StuckFlush::kTcpConnect ? "TcpConnect" : "UnreadOutput";
                         });

}  // namespace
