// Our client role against our server role over a Unix socket ("unix:path=..."), and the client role on a
// socket the caller connected itself to the broker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/amqp/amqp.h"
#include "tests/platform/amqp/amqp_test_util.h"
#include "tests/support/private_env.h"

using namespace amqptest;

namespace {

struct Roles {
  AMQP_Connection* client = nullptr;
  AMQP_Server* server = nullptr;
  AMQP_Channel* serverChannel = nullptr;

  ~Roles() {
    if (serverChannel) AMQP_HandleUnref(serverChannel);
    if (server) AMQP_HandleUnref(server);
    if (client) AMQP_HandleUnref(client);
  }

  // Drives both ends until pred holds.
  bool pump(const std::function<bool()>& pred, int ms = kPatientMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(AMQP_ConnectionProcessIO(client), AMQP_STATUS_OK);
      if (server) {
        EXPECT_EQ(AMQP_ServerProcessIO(server), AMQP_STATUS_OK);
        if (!serverChannel) {
          EXPECT_EQ(AMQP_ServerGetNewChannel(server, &serverChannel), AMQP_STATUS_OK);
        }
      }
      if (pred()) return true;
      AMQP_ConnectionWaitForIO(client, 5);
    }
    return false;
  }
};

int serverState(AMQP_Server* s) {
  int st = -1;
  EXPECT_EQ(AMQP_ServerGetState(s, &st), AMQP_STATUS_OK);
  return st;
}

// Connects r's client to a new server role over a Unix socket in dir and opens channel 1 on both ends.
void connectPair(Roles& r, const testsupport::TempDir& dir, AMQP_Channel** ch) {
  std::string path = (dir / "amqp.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof sun.sun_path);
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  ASSERT_EQ(AMQP_ConnectionCreate(&r.client, nullptr, 1, 0x20000, 0), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_ConnectionConnect(r.client, ("unix:path=" + path).c_str(), 0), AMQP_STATUS_OK);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kPatientMs), 1);
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(AMQP_ServerCreate(&r.server, 4, 4096, 0, AMQP_MODE_CLOSE_SOCKET, fd, 0), AMQP_STATUS_OK);
  ASSERT_TRUE(r.pump([&] { return stateOf(r.client) == AMQP_STATE_OPEN; })) << lastError(r.client);
  EXPECT_EQ(serverState(r.server), AMQP_STATE_OPEN);

  ASSERT_EQ(AMQP_ConnectionOpenChannel(r.client, ch), AMQP_STATUS_OK);
  ASSERT_TRUE(r.pump([&] { return r.serverChannel != nullptr; }));
  AMQP_Frame* f = nullptr;
  ASSERT_EQ(AMQP_ChannelReceive(r.serverChannel, &f), AMQP_STATUS_OK);
  EXPECT_EQ(f->payload.method.id, static_cast<uint32_t>(AMQP_CHANNEL_OPEN_METHOD));
  AMQP_FreeFrame(f);
  AMQP_ChannelOpenOkArgs ok{};
  ASSERT_EQ(AMQP_ChannelSendMethod(r.serverChannel, AMQP_CHANNEL_OPEN_OK_METHOD, &ok), AMQP_STATUS_OK);
  ASSERT_TRUE(r.pump([&] { return AMQP_ChannelReceive(*ch, &f) == AMQP_STATUS_OK; }));
  EXPECT_EQ(f->payload.method.id, static_cast<uint32_t>(AMQP_CHANNEL_OPEN_OK_METHOD));
  AMQP_FreeFrame(f);
}

// A client and a server role connected with channel 1 open on both ends, for each test of the fixture;
// Base is ::testing::Test or a parameterised test.
template <class Base = ::testing::Test>
class ConnectedPair : public Base {
 protected:
  void SetUp() override {
    connectPair(r, dir, &ch);
    ASSERT_NE(ch, nullptr);
  }
  void TearDown() override {
    if (ch) AMQP_HandleUnref(ch);
  }

  testsupport::TempDir dir;
  Roles r;
  AMQP_Channel* ch = nullptr;
};
using RolesPairTest = ConnectedPair<>;

TEST_F(RolesPairTest, ClientAndServerTalkOverAUnixSocket) {
  AMQP_Frame* f = nullptr;

  // A body far beyond the negotiated 4096-byte frames goes out in pieces and arrives whole.
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  ASSERT_EQ(AMQP_BasicPublish(ch, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("k"), 0, 0, nullptr,
                              amqp_bytes{body.size(), body.data()}, nullptr, nullptr),
            AMQP_STATUS_OK);
  std::string got;
  int pieces = 0;
  uint64_t announced = 0;
  ASSERT_TRUE(r.pump([&] {
    while (AMQP_ChannelReceive(r.serverChannel, &f) == AMQP_STATUS_OK) {
      if (f->type == AMQP_FRAME_HEADER) announced = f->payload.header.bodySize;
      if (f->type == AMQP_FRAME_BODY) {
        EXPECT_LE(f->payload.body.len, 4096u - 8);
        got += str(f->payload.body);
        ++pieces;
      }
      AMQP_FreeFrame(f);
    }
    return got.size() == body.size();
  }));
  EXPECT_EQ(announced, body.size());
  EXPECT_EQ(got, body);
  EXPECT_EQ(pieces, static_cast<int>((body.size() + 4087) / 4088));

  ASSERT_EQ(AMQP_ConnectionClose(r.client), AMQP_STATUS_OK);
  ASSERT_TRUE(r.pump([&] { return stateOf(r.client) == AMQP_STATE_CLOSED; }));
  EXPECT_EQ(lastError(r.client), "");
  EXPECT_EQ(serverState(r.server), AMQP_STATE_CLOSED);
}

// A sending thread learns whether output waits for the driving thread: none when the socket took it all,
// some while the peer reads nothing and the socket is full, none again once the driver wrote the rest.
TEST_F(RolesPairTest, SendQueuedTellsWhetherOutputWaitsForTheDriver) {
  auto publish = [&](const std::string& body) {
    return AMQP_BasicPublish(ch, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("k"), 0, 0, nullptr,
                             amqp_bytes{body.size(), const_cast<char*>(body.data())}, nullptr, nullptr);
  };
  int waiting = -1;
  ASSERT_EQ(publish("small"), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_ConnectionSendQueued(r.client, &waiting), AMQP_STATUS_OK);
  EXPECT_EQ(waiting, 0);

  std::string large(4 << 20, 'x');
  ASSERT_EQ(publish(large), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_ConnectionSendQueued(r.client, &waiting), AMQP_STATUS_OK);
  EXPECT_EQ(waiting, 1);  // the server reads nothing meanwhile

  size_t got = 0;
  AMQP_Frame* f = nullptr;
  ASSERT_TRUE(r.pump([&] {
    while (AMQP_ChannelReceive(r.serverChannel, &f) == AMQP_STATUS_OK) {
      if (f->type == AMQP_FRAME_BODY) got += f->payload.body.len;
      AMQP_FreeFrame(f);
    }
    return got == large.size() + 5;
  }));
  ASSERT_EQ(AMQP_ConnectionSendQueued(r.client, &waiting), AMQP_STATUS_OK);
  EXPECT_EQ(waiting, 0);
}

// Both ends close at the same moment: each answers the other's close and waits for the answer to its own,
// so neither hangs up on the other and both end without an error.
TEST_F(RolesPairTest, ClosesFromBothEndsAtOnceEndCleanly) {
  ASSERT_EQ(AMQP_ConnectionClose(r.client), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_ServerClose(r.server), AMQP_STATUS_OK);
  ASSERT_TRUE(r.pump(
      [&] { return stateOf(r.client) == AMQP_STATE_CLOSED && serverState(r.server) == AMQP_STATE_CLOSED; }));
  EXPECT_EQ(lastError(r.client), "");
  const char* serverError = nullptr;
  ASSERT_EQ(AMQP_ServerGetLastError(r.server, &serverError), AMQP_STATUS_OK);
  EXPECT_STREQ(serverError, "");
}

// Owns a published body until the connection releases it, counting the releases.
struct Handed {
  std::string body;
  std::atomic<int>* released;
  static void release(void* arg) {
    auto* h = static_cast<Handed*>(arg);
    ++*h->released;
    delete h;
  }
};

AMQP_Status publishHanded(AMQP_Channel* ch, std::string body, std::atomic<int>* released) {
  auto* h = new Handed{std::move(body), released};
  AMQP_Status st = AMQP_BasicPublish(ch, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("k"), 0, 0,
                                     nullptr, amqp_bytes{h->body.size(), h->body.data()}, Handed::release, h);
  if (st != AMQP_STATUS_OK) delete h;  // refused: never handed over
  return st;
}

struct PublishCase {
  int threads;
  bool sendQueued;  // each publisher writes its own message out instead of leaving it to the driver
};

class ConcurrentPublishTest : public ConnectedPair<::testing::TestWithParam<PublishCase>> {};

// Threads publish while another drives the connection: everything arrives, whole and in each publisher's
// order. Publishers that write themselves release the lock around the socket, so one thread's send may
// carry what others queued meanwhile, and the driver reads and writes at the same time.
TEST_P(ConcurrentPublishTest, EverythingArrivesWholeAndInOrder) {
  const PublishCase& c = GetParam();
  const int perThread = 3000 / c.threads;
  std::atomic<int> released{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < c.threads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // Every seventh body is large enough to be sent in place rather than copied.
        std::string body(i % 7 == 0 ? 5000 : 40, static_cast<char>('a' + i % 26));
        std::string tag = std::to_string(t) + ":" + std::to_string(i) + ":";
        body.replace(0, tag.size(), tag);
        EXPECT_EQ(publishHanded(ch, std::move(body), &released), AMQP_STATUS_OK);
        if (c.sendQueued) {
          EXPECT_EQ(AMQP_ConnectionSendQueued(r.client, nullptr), AMQP_STATUS_OK);
        }
      }
    });
  }
  std::vector<int> next(c.threads, 0);
  int total = 0;
  bool inOrder = true;
  std::string body;
  uint64_t expected = 0;
  // Bodies of 5000 bytes come in two pieces at this connection's 4096-byte frame-max.
  EXPECT_TRUE(r.pump(
      [&] {
        AMQP_Frame* f = nullptr;
        while (AMQP_ChannelReceive(r.serverChannel, &f) == AMQP_STATUS_OK) {
          if (f->type == AMQP_FRAME_HEADER) {
            expected = f->payload.header.bodySize;
            body.clear();
          } else if (f->type == AMQP_FRAME_BODY) {
            body += str(f->payload.body);
            if (body.size() == expected) {
              int t = std::atoi(body.c_str());
              bool known = t >= 0 && t < c.threads;
              int i = known ? next[t] : -1;
              std::string tag = std::to_string(t) + ":" + std::to_string(i) + ":";
              inOrder &= known && body.rfind(tag, 0) == 0 && body.size() == (i % 7 == 0 ? 5000u : 40u);
              if (known) ++next[t];
              ++total;
            }
          }
          AMQP_FreeFrame(f);
        }
        return total == perThread * c.threads;
      },
      kPatientMs));
  for (auto& p : publishers) p.join();
  EXPECT_EQ(total, perThread * c.threads);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(released.load(), perThread * c.threads);
}

INSTANTIATE_TEST_SUITE_P(Publishers, ConcurrentPublishTest,
                         ::testing::Values(PublishCase{1, false}, PublishCase{4, true}));

// One thread drives the connection while another takes the frames off the channel: every frame queued
// by the driver reaches the taker, in order, and a taker that finds nothing waiting finds it later.
TEST_F(RolesPairTest, FramesTakenOnAnotherThreadThanTheDriverArriveInOrder) {
  constexpr int kMessages = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  bool inOrder = true;
  std::thread taker([&] {
    int next = 0;
    while (!stop && next < kMessages) {
      AMQP_Frame* f = nullptr;
      if (AMQP_ChannelReceive(r.serverChannel, &f) != AMQP_STATUS_OK) {
        std::this_thread::yield();
        continue;
      }
      if (f->type == AMQP_FRAME_BODY) {
        inOrder = inOrder && str(f->payload.body) == std::to_string(next);
        taken = ++next;
      }
      AMQP_FreeFrame(f);
    }
  });
  int sent = 0;
  bool done = r.pump(
      [&] {
        // A few at a time, so that the taker also finds the channel empty between them.
        for (int i = 0; i < 5 && sent < kMessages; ++i, ++sent) {
          std::string body = std::to_string(sent);
          EXPECT_EQ(AMQP_BasicPublish(ch, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("k"), 0, 0,
                                      nullptr, amqp_bytes{body.size(), body.data()}, nullptr, nullptr),
                    AMQP_STATUS_OK);
        }
        return taken == kMessages;
      },
      60000);
  stop = true;
  taker.join();
  EXPECT_TRUE(done) << taken << " of " << kMessages << " taken";
  EXPECT_TRUE(inOrder);
}

// The peer hangs up while threads are writing: the connection ends, every body it accepted is released
// exactly once, and none is freed while a thread is still sending it. The moment of the hang-up falls
// differently each round.
class PeerHangUpTest : public ConnectedPair<::testing::TestWithParam<int>> {};

TEST_P(PeerHangUpTest, WhileThreadsSendReleasesEveryBodyOnce) {
  std::atomic<int> accepted{0}, released{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&] {
      for (int i = 0; i < 1000 && !stop; ++i) {
        // Sent in place: the connection holds the caller's bytes until they went out.
        if (publishHanded(ch, std::string(5000, 'x'), &released) != AMQP_STATUS_OK) break;
        ++accepted;
        AMQP_ConnectionSendQueued(r.client, nullptr);
        std::this_thread::yield();  // the driving thread gets the lock too
      }
    });
  }
  int received = 0;
  EXPECT_TRUE(r.pump(
      [&] {
        AMQP_Frame* f = nullptr;
        while (AMQP_ChannelReceive(r.serverChannel, &f) == AMQP_STATUS_OK) {
          if (f->type == AMQP_FRAME_HEADER) ++received;
          AMQP_FreeFrame(f);
        }
        return received >= 200;
      },
      kPatientMs));
  AMQP_HandleUnref(r.serverChannel);
  r.serverChannel = nullptr;
  AMQP_HandleUnref(r.server);  // closes its socket
  r.server = nullptr;
  EXPECT_TRUE(r.pump([&] { return stateOf(r.client) == AMQP_STATE_CLOSED; }));
  stop = true;
  for (auto& p : publishers) p.join();
  EXPECT_EQ(released.load(), accepted.load());
}

INSTANTIATE_TEST_SUITE_P(Rounds, PeerHangUpTest, ::testing::Range(0, 8));

}  // namespace
