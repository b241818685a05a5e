// Connection lifecycle details of the server role over a socket pair: heartbeats, bodies released once
// whatever ends the connection, and handle and argument checks of every role call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/amqp/amqp.h"
#include "tests/platform/amqp/amqp_test_util.h"
#include "tests/platform/amqp/raw_peer.h"

using namespace amqptest;

namespace {

struct ServerPair {
  AMQP_Server* server = nullptr;
  std::unique_ptr<RawPeer> peer;
  AMQP_Channel* channel = nullptr;

  explicit ServerPair(uint16_t heartbeat = 0) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = std::make_unique<RawPeer>(sv[1]);
    EXPECT_EQ(AMQP_ServerCreate(&server, 0, 0x20000, heartbeat, AMQP_MODE_CLOSE_SOCKET, sv[0], 0),
              AMQP_STATUS_OK);
    peer->clientHandshake(heartbeat);
    AMQP_ChannelOpenArgs co{};
    peer->method(1, AMQP_CHANNEL_OPEN_METHOD, &co);
    EXPECT_EQ(AMQP_ServerProcessIO(server), AMQP_STATUS_OK);
    EXPECT_EQ(state(), AMQP_STATE_OPEN);
    EXPECT_EQ(AMQP_ServerGetNewChannel(server, &channel), AMQP_STATUS_OK);
    peer->frames();  // the handshake answers
  }
  ~ServerPair() {
    if (channel) AMQP_HandleUnref(channel);
    if (server) AMQP_HandleUnref(server);
  }
  int state() {
    int s = -1;
    EXPECT_EQ(AMQP_ServerGetState(server, &s), AMQP_STATUS_OK);
    return s;
  }
};

TEST(LifecycleTest, HeartbeatsAreSentAndASilentPeerIsDropped) {
  ServerPair p(1);
  int fd = -1, events = 0, ms = -1;
  ASSERT_EQ(AMQP_ServerGetWatch(p.server, &fd, &events, &ms), AMQP_STATUS_OK);
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, 500) << "half the interval until the next heartbeat";
  bool sawHeartbeat = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // closes after 2 s
  while (p.state() != AMQP_STATE_CLOSED && std::chrono::steady_clock::now() < end) {
    AMQP_ServerWaitForIO(p.server, 100);
    ASSERT_EQ(AMQP_ServerProcessIO(p.server), AMQP_STATUS_OK);
    for (auto& f : p.peer->frames()) sawHeartbeat |= f->type == AMQP_FRAME_HEARTBEAT;
  }
  EXPECT_TRUE(sawHeartbeat);
  EXPECT_EQ(p.state(), AMQP_STATE_CLOSED);
  const char* err = nullptr;
  ASSERT_EQ(AMQP_ServerGetLastError(p.server, &err), AMQP_STATUS_OK);
  EXPECT_THAT(err, ::testing::HasSubstr("missed heartbeats"));
}

// A peer that stops reading leaves output waiting. No heartbeat is due while it waits, so the watch must
// not report a deadline that has passed: a caller polling with it would spin without rest.
//
// The connection's clock cannot be set from here, so a round counts only when it ran within the
// peer's two-interval heartbeat window: a round the machine held up for longer is run again, because
// then the server was right to find the peer silent.
TEST(LifecycleTest, OutputWaitingForAPeerThatDoesNotReadIsNoDueHeartbeat) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kWindow = std::chrono::milliseconds(1900);  // under two 1 s intervals
  std::string big(8 << 20, 'b');                             // more than a socket pair buffers
  int counted = 0;
  for (int round = 0; round < 20 && counted == 0; ++round) {
    auto start = Clock::now();  // the server hears the peer last no earlier than this
    ServerPair p(1);
    ASSERT_EQ(AMQP_BasicDeliver(p.channel, amqp_bytes_cstring("t"), 0, 0, amqp_bytes_cstring("zvq.direct"),
                                amqp_bytes_cstring("k"), nullptr, amqp_bytes{big.size(), big.data()}, nullptr,
                                nullptr),
              AMQP_STATUS_OK);
    ASSERT_EQ(AMQP_ServerProcessIO(p.server), AMQP_STATUS_OK);
    // Past the half interval at which a heartbeat would be sent on an idle connection: the server last
    // wrote no later than now.
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(600));
    // The peer is alive (it sends a heartbeat) but still reads nothing.
    p.peer->send({AMQP_FRAME_HEARTBEAT, 0, 0, 0, 0, 0, 0, 0xCE});
    ASSERT_EQ(AMQP_ServerProcessIO(p.server), AMQP_STATUS_OK);
    int state = p.state();
    int fd = -1, events = 0, ms = -1;
    ASSERT_EQ(AMQP_ServerGetWatch(p.server, &fd, &events, &ms), AMQP_STATUS_OK);
    if (Clock::now() - start >= kWindow) continue;  // held up past the window: not a fair round
    ++counted;
    ASSERT_EQ(state, AMQP_STATE_OPEN);
    EXPECT_EQ(events, AMQP_WATCH_READ | AMQP_WATCH_WRITE);
    EXPECT_GT(ms, 0) << "the next deadline is the peer's heartbeat, two intervals after it was last heard";
  }
  EXPECT_EQ(counted, 1) << "every round was held up past the heartbeat window";
}

struct Counter {
  int released = 0;
  static void release(void* arg) { ++static_cast<Counter*>(arg)->released; }
};

TEST(LifecycleTest, BodiesAreReleasedOnceWhenThePeerGoesOrTheServerIsDestroyed) {
  std::string big(8 << 20, 'b');  // more than a socket pair buffers
  for (bool peerHangsUp : {true, false}) {
    Counter c;
    {
      ServerPair p;
      ASSERT_EQ(AMQP_BasicDeliver(p.channel, amqp_bytes_cstring("t"), 0, 0, amqp_bytes_cstring("zvq.direct"),
                                  amqp_bytes_cstring("k"), nullptr, amqp_bytes{big.size(), big.data()},
                                  Counter::release, &c),
                AMQP_STATUS_OK);
      ASSERT_EQ(AMQP_ServerProcessIO(p.server), AMQP_STATUS_OK);
      EXPECT_EQ(c.released, 0) << "still being sent";
      if (peerHangsUp) {
        p.peer.reset();
        ASSERT_EQ(AMQP_ServerProcessIO(p.server), AMQP_STATUS_OK);
        EXPECT_EQ(p.state(), AMQP_STATE_CLOSED);
        EXPECT_EQ(c.released, 1);
      }
    }
    EXPECT_EQ(c.released, 1) << (peerHangsUp ? "peer hung up" : "server destroyed");
  }
}

TEST(LifecycleTest, SmallBodiesAreCopiedAndReleasedAtOnce) {
  ServerPair p;
  Counter c;
  std::string small(100, 's');
  ASSERT_EQ(AMQP_BasicDeliver(p.channel, amqp_bytes_cstring("t"), 0, 0, amqp_bytes_cstring("e"),
                              amqp_bytes_cstring("k"), nullptr, amqp_bytes{small.size(), small.data()},
                              Counter::release, &c),
            AMQP_STATUS_OK);
  EXPECT_EQ(c.released, 1);
  small.assign(100, 'X');  // the caller may reuse its buffer at once
  ASSERT_EQ(AMQP_ServerProcessIO(p.server), AMQP_STATUS_OK);
  std::string body;
  for (auto& f : p.peer->frames()) {
    if (f->type == AMQP_FRAME_BODY) body += str(f->payload.body);
  }
  EXPECT_EQ(body, std::string(100, 's'));
}

// An empty body is not handed over, so its release is not called: a caller that takes a reference only
// for a body it hands over must not lose one.
TEST(LifecycleTest, EmptyBodiesAreNotReleased) {
  ServerPair p;
  Counter c;
  for (amqp_bytes empty : {amqp_bytes{0, nullptr}, amqp_bytes_cstring("")}) {
    ASSERT_EQ(AMQP_BasicDeliver(p.channel, amqp_bytes_cstring(""), 0, 0, amqp_bytes_cstring("zvq.direct"),
                                amqp_bytes_cstring("k"), nullptr, empty, Counter::release, &c),
              AMQP_STATUS_OK);
  }
  ASSERT_EQ(AMQP_ServerProcessIO(p.server), AMQP_STATUS_OK);
  EXPECT_EQ(c.released, 0);
  std::vector<int> types;
  for (auto& f : p.peer->frames()) {
    types.push_back(f->type);
    if (f->type == AMQP_FRAME_HEADER) {
      EXPECT_EQ(f->payload.header.bodySize, 0u);
    }
  }
  EXPECT_THAT(types, ::testing::ElementsAre(AMQP_FRAME_METHOD, AMQP_FRAME_HEADER, AMQP_FRAME_METHOD,
                                            AMQP_FRAME_HEADER))
      << "no body frames";
}

TEST(LifecycleTest, FailedSendsDoNotRelease) {
  ServerPair p;
  Counter c;
  std::string body(10, 'x');
  // Channel 1 is refused once the peer closed it and the close was acknowledged.
  AMQP_ChannelCloseArgs cc{};
  cc.replyCode = 200;
  p.peer->method(1, AMQP_CHANNEL_CLOSE_METHOD, &cc);
  ASSERT_EQ(AMQP_ServerProcessIO(p.server), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_ChannelCloseOk(p.channel), AMQP_STATUS_OK);
  EXPECT_NE(AMQP_BasicDeliver(p.channel, amqp_bytes_cstring("t"), 0, 0, amqp_bytes_cstring("e"),
                              amqp_bytes_cstring("k"), nullptr, amqp_bytes{body.size(), body.data()},
                              Counter::release, &c),
            AMQP_STATUS_OK);
  EXPECT_EQ(c.released, 0) << "the caller keeps its body when the call fails";
}

TEST(LifecycleTest, FramesBeyondFrameMaxAreRefusedBeforeSending) {
  ServerPair p;
  std::string huge(0x20000, 'h');
  AMQP_TableEntry e{amqp_bytes_cstring("big"), fv('S')};
  e.value.value.bytes = amqp_bytes{huge.size(), huge.data()};
  AMQP_BasicProperties props{};
  props.flags = AMQP_BASIC_HEADERS_FLAG;
  props.headers = AMQP_Table{1, &e};
  Counter c;
  std::string body(10, 'x');
  EXPECT_EQ(AMQP_BasicDeliver(p.channel, amqp_bytes_cstring("t"), 0, 0, amqp_bytes_cstring("e"),
                              amqp_bytes_cstring("k"), &props, amqp_bytes{body.size(), body.data()},
                              Counter::release, &c),
            AMQP_STATUS_TOO_LARGE);
  EXPECT_EQ(c.released, 0);
  AMQP_QueueDeclareOkArgs ok{};
  ok.queue = amqp_bytes{huge.size(), huge.data()};
  EXPECT_EQ(AMQP_ChannelSendMethod(p.channel, AMQP_QUEUE_DECLARE_OK_METHOD, &ok),
            AMQP_STATUS_INVALID_ARGUMENT)
      << "a queue name is a short string";
  AMQP_ChannelOpenOkArgs openOk{amqp_bytes{huge.size(), huge.data()}};
  EXPECT_EQ(AMQP_ChannelSendMethod(p.channel, AMQP_CHANNEL_OPEN_OK_METHOD, &openOk), AMQP_STATUS_TOO_LARGE);
  ASSERT_EQ(AMQP_ServerProcessIO(p.server), AMQP_STATUS_OK);
  EXPECT_TRUE(p.peer->frames().empty()) << "nothing of the refused frames went out";
  EXPECT_EQ(p.state(), AMQP_STATE_OPEN);
}

TEST(LifecycleTest, HandlesAndArgumentsAreChecked) {
  ServerPair p;
  auto* notConnection = reinterpret_cast<AMQP_Connection*>(p.server);
  auto* notServer = reinterpret_cast<AMQP_Server*>(p.channel);
  int i = 0;
  const char* t = nullptr;
  AMQP_Channel* ch = nullptr;
  AMQP_Frame* f = nullptr;
  EXPECT_EQ(AMQP_ConnectionGetState(notConnection, &i), AMQP_STATUS_INVALID_HANDLE);
  EXPECT_EQ(AMQP_ConnectionProcessIO(nullptr), AMQP_STATUS_INVALID_HANDLE);
  EXPECT_EQ(AMQP_ServerGetLastError(notServer, &t), AMQP_STATUS_INVALID_HANDLE);
  EXPECT_EQ(AMQP_ServerGetNewChannel(notServer, &ch), AMQP_STATUS_INVALID_HANDLE);
  EXPECT_EQ(AMQP_ChannelReceive(reinterpret_cast<AMQP_Channel*>(p.server), &f), AMQP_STATUS_INVALID_HANDLE);
  EXPECT_EQ(AMQP_ServerGetState(p.server, nullptr), AMQP_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(AMQP_ServerGetWatch(p.server, &i, &i, nullptr), AMQP_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(AMQP_ServerGetLastError(p.server, nullptr), AMQP_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(AMQP_ServerGetNewChannel(p.server, nullptr), AMQP_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(AMQP_ChannelReceive(p.channel, nullptr), AMQP_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(AMQP_ServerWaitForIO(p.server, -2), AMQP_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(AMQP_ChannelSendMethod(p.channel, 0x00630063, nullptr), AMQP_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(AMQP_ChannelSendMethod(p.channel, AMQP_QUEUE_DECLARE_OK_METHOD, nullptr),
            AMQP_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(AMQP_ChannelSendMethod(p.channel, AMQP_BASIC_PUBLISH_METHOD, nullptr),
            AMQP_STATUS_INVALID_ARGUMENT)
      << "content goes through BasicPublish/BasicDeliver";
  EXPECT_EQ(AMQP_ServerCreate(nullptr, 0, 0, 0, 0, 0, 0), AMQP_STATUS_INVALID_ARGUMENT);
  AMQP_Server* s = nullptr;
  EXPECT_EQ(AMQP_ServerCreate(&s, 0, 0, 0, 0, -1, 0), AMQP_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(AMQP_AuthPlainCreateClient(nullptr, "u", "p"), AMQP_STATUS_INVALID_ARGUMENT);
  AMQP_Connection* c = nullptr;
  EXPECT_EQ(AMQP_ConnectionCreate(&c, reinterpret_cast<AMQP_Auth*>(p.server), 1, 0, 0),
            AMQP_STATUS_INVALID_HANDLE);
  EXPECT_EQ(AMQP_ConnectionCreate(&c, nullptr, 1, 0, 0), AMQP_STATUS_OK);
  EXPECT_EQ(AMQP_ConnectionGetState(c, &i), AMQP_STATUS_OK);
  EXPECT_EQ(i, 0) << "never connected";
  EXPECT_EQ(AMQP_ConnectionOpenChannel(c, &ch), AMQP_STATUS_INVALID_STATE);
  AMQP_HandleUnref(c);
}

// A wake-up from another thread ends the wait under way, or the next one when it comes before the wait: a
// thread that read its deadlines just before must not sleep past them. Several wake-ups end one wait, not
// more. Had one been lost, the wait would run its whole minute and give AMQP_STATUS_NONE.
TEST(LifecycleTest, AWakeEndsTheWaitUnderWayOrTheNextOnce) {
  ServerPair p;
  constexpr int kMinuteMs = 60000;
  EXPECT_EQ(AMQP_ServerWake(p.server), AMQP_STATUS_OK);
  EXPECT_EQ(AMQP_ServerWake(p.server), AMQP_STATUS_OK);
  EXPECT_EQ(AMQP_ServerWaitForIO(p.server, kMinuteMs), AMQP_STATUS_OK) << "woken before it waited";
  EXPECT_EQ(AMQP_ServerWaitForIO(p.server, 0), AMQP_STATUS_NONE) << "the two wake-ups ended one wait";
  AMQP_Status waited = AMQP_STATUS_NONE;
  std::thread waiter([&] { waited = AMQP_ServerWaitForIO(p.server, kMinuteMs); });
  EXPECT_EQ(AMQP_ServerWake(p.server), AMQP_STATUS_OK);
  waiter.join();
  EXPECT_EQ(waited, AMQP_STATUS_OK);
  EXPECT_EQ(AMQP_ServerWaitForIO(p.server, 0), AMQP_STATUS_NONE);
  EXPECT_EQ(AMQP_ConnectionWake(reinterpret_cast<AMQP_Connection*>(p.server)), AMQP_STATUS_INVALID_HANDLE);
  EXPECT_EQ(AMQP_ServerWake(nullptr), AMQP_STATUS_INVALID_HANDLE);
  AMQP_Connection* never = nullptr;
  ASSERT_EQ(AMQP_ConnectionCreate(&never, nullptr, 1, 0, 0), AMQP_STATUS_OK);
  EXPECT_EQ(AMQP_ConnectionWake(never), AMQP_STATUS_INVALID_STATE) << "nothing to wait on before a connect";
  AMQP_HandleUnref(never);
}

// A flush waits for output that a peer which reads nothing keeps back: a wake-up from another thread ends
// it as it ends a WaitForIO, under way or before it began, so that its caller takes its own deadlines again.
// Had the flush gone on waiting, the peer reads everything after a minute and the flush gives
// AMQP_STATUS_OK.
TEST(LifecycleTest, AWakeEndsAFlushUnderWayOrTheNextOne) {
  std::string big(8 << 20, 'b');  // more than a socket pair buffers
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "woken before the flush" : "woken during the flush");
    ServerPair p;
    ASSERT_EQ(AMQP_BasicDeliver(p.channel, amqp_bytes_cstring("t"), 0, 0, amqp_bytes_cstring("zvq.direct"),
                                amqp_bytes_cstring("k"), nullptr, amqp_bytes{big.size(), big.data()}, nullptr,
                                nullptr),
              AMQP_STATUS_OK);
    ASSERT_EQ(AMQP_ServerProcessIO(p.server), AMQP_STATUS_OK);
    if (before) {
      EXPECT_EQ(AMQP_ServerWake(p.server), AMQP_STATUS_OK);
    }
    std::atomic<bool> done{false};
    AMQP_Status flushed = AMQP_STATUS_OK;
    std::thread flusher([&] {
      flushed = AMQP_ServerFlush(p.server, -1);
      done = true;
    });
    if (!before) {
      EXPECT_EQ(AMQP_ServerWake(p.server), AMQP_STATUS_OK);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A flush still waiting ends once the peer has read everything.
    while (!done) p.peer->frames();
    flusher.join();
    EXPECT_EQ(flushed, AMQP_STATUS_NONE) << "the wake-up did not end the flush";
    EXPECT_EQ(p.state(), AMQP_STATE_OPEN);
    EXPECT_EQ(AMQP_ServerWaitForIO(p.server, 0), AMQP_STATUS_NONE) << "the wake-up was counted twice";
  }
}

}  // namespace
