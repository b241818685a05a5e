// Peers that break the protocol: the connection ends through connection.close (or at once) with the
// reason in GetLastError; sizes from the wire are checked before anything is allocated for them; and the
// state, watch, error, new-channel and receive calls keep answering normally throughout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <vector>

#include "platform/amqp/amqp.h"
#include "platform/amqp/internal/codec.h"
#include "tests/platform/amqp/amqp_test_util.h"
#include "tests/platform/amqp/raw_peer.h"

using namespace amqptest;

namespace {

// The server's channel-max; the peer's tune-ok leaves it standing.
constexpr uint16_t kChannelMax = 32;

class ServerErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = std::make_unique<RawPeer>(sv[1]);
    ASSERT_EQ(AMQP_ServerCreate(&server_, kChannelMax, 0x20000, 0, AMQP_MODE_CLOSE_SOCKET, sv[0], 0),
              AMQP_STATUS_OK);
  }
  void TearDown() override {
    if (channel_) AMQP_HandleUnref(channel_);
    AMQP_HandleUnref(server_);
  }

  int state() {
    int s = -1;
    EXPECT_EQ(AMQP_ServerGetState(server_, &s), AMQP_STATUS_OK);
    return s;
  }
  std::string error() {
    const char* t = nullptr;
    EXPECT_EQ(AMQP_ServerGetLastError(server_, &t), AMQP_STATUS_OK);
    return t ? t : "";
  }
  void process() { ASSERT_EQ(AMQP_ServerProcessIO(server_), AMQP_STATUS_OK); }

  // Handshake as a client would, then channel 1 opened.
  void open() {
    peer_->clientHandshake();
    AMQP_ChannelOpenArgs co{};
    peer_->method(1, AMQP_CHANNEL_OPEN_METHOD, &co);
    process();
    ASSERT_EQ(state(), AMQP_STATE_OPEN);
    ASSERT_EQ(AMQP_ServerGetNewChannel(server_, &channel_), AMQP_STATUS_OK);
    ASSERT_NE(channel_, nullptr);
    AMQP_Frame* f = nullptr;
    ASSERT_EQ(AMQP_ChannelReceive(channel_, &f), AMQP_STATUS_OK);
    EXPECT_EQ(f->payload.method.id, static_cast<uint32_t>(AMQP_CHANNEL_OPEN_METHOD));
    AMQP_FreeFrame(f);
    peer_->frames();
  }

  // The library's own calls keep answering, whatever state the connection is in.
  void expectCallsStillAnswer() {
    int fd, events, ms;
    EXPECT_EQ(AMQP_ServerGetWatch(server_, &fd, &events, &ms), AMQP_STATUS_OK);
    EXPECT_EQ(AMQP_ServerSetCloseSocket(server_, 1), AMQP_STATUS_OK);
    AMQP_Channel* none = nullptr;
    EXPECT_EQ(AMQP_ServerGetNewChannel(server_, &none), AMQP_STATUS_OK);
    EXPECT_EQ(none, nullptr);
    if (channel_) {
      AMQP_Frame* f = nullptr;
      AMQP_Status st;
      while ((st = AMQP_ChannelReceive(channel_, &f)) == AMQP_STATUS_OK) AMQP_FreeFrame(f);
      EXPECT_EQ(st, AMQP_STATUS_NONE);
    }
    error();
  }

  AMQP_Server* server_ = nullptr;
  AMQP_Channel* channel_ = nullptr;
  std::unique_ptr<RawPeer> peer_;
};

struct ErrorCase {
  const char* name;
  std::function<void(RawPeer&)> send;
  int replyCode;
  const char* reason;
  // The bad frame's extent is unknown, so nothing after it is read: the peer's close-ok goes unseen and the
  // connection ends when the peer hangs up.
  bool boundaryLost = false;
  // Sent after the handshake but before connection.open, instead of on an open channel 1.
  bool beforeOpen = false;
};

// Shown by its name rather than as the struct's raw bytes (padding included).
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerErrorCases : public ServerErrorTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ServerErrorCases, EndInConnectionCloseWithTheReason) {
  const ErrorCase& c = GetParam();
  if (c.beforeOpen) {
    peer_->clientHandshake(0, false);
  } else {
    open();
  }
  c.send(*peer_);
  process();
  expectCallsStillAnswer();
  EXPECT_EQ(state(), AMQP_STATE_CLOSING);
  EXPECT_THAT(error(), ::testing::HasSubstr(std::to_string(c.replyCode)));
  EXPECT_THAT(error(), ::testing::HasSubstr(c.reason));
  bool sawClose = false;
  for (auto& f : peer_->frames()) {
    if (f->type == AMQP_FRAME_METHOD && f->payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      EXPECT_EQ(argsOf<AMQP_ConnectionCloseArgs>(f).replyCode, c.replyCode);
      sawClose = true;
    }
  }
  EXPECT_TRUE(sawClose);
  int fd = -1, events = 0, ms = -1;
  ASSERT_EQ(AMQP_ServerGetWatch(server_, &fd, &events, &ms), AMQP_STATUS_OK);
  EXPECT_GE(ms, 0) << "the close-ok wait has a deadline";
  peer_->method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, nullptr);
  process();
  if (c.boundaryLost) {
    EXPECT_EQ(state(), AMQP_STATE_CLOSING);
    peer_.reset();
    process();
  }
  EXPECT_EQ(state(), AMQP_STATE_CLOSED);
  EXPECT_THAT(error(), ::testing::HasSubstr(c.reason)) << "the reason outlives the close";
  expectCallsStillAnswer();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ServerErrorCases,
    ::testing::Values(ErrorCase{"body_size_of_4GiB",
                                [](RawPeer& p) {
                                  p.publish();
                                  p.header(1, uint64_t{1} << 32);
                                },
                                AMQP_REPLY_FRAME_ERROR, "too large"},
                      ErrorCase{"body_piece_beyond_announced_size",
                                [](RawPeer& p) {
                                  p.publish();
                                  p.header(1, 5);
                                  p.body(1, "123");
                                  p.body(1, "4567");
                                },
                                AMQP_REPLY_FRAME_ERROR, "beyond"},
                      ErrorCase{"body_without_header", [](RawPeer& p) { p.body(1, "x"); },
                                AMQP_REPLY_UNEXPECTED_FRAME, "without a header"},
                      ErrorCase{"header_without_method", [](RawPeer& p) { p.header(1, 1); },
                                AMQP_REPLY_UNEXPECTED_FRAME, "without a method"},
                      ErrorCase{"method_inside_content",
                                [](RawPeer& p) {
                                  p.publish();
                                  p.method(1, AMQP_BASIC_QOS_OK_METHOD, nullptr);
                                },
                                AMQP_REPLY_UNEXPECTED_FRAME, "inside content"},
                      ErrorCase{"frame_above_frame_max",
                                [](RawPeer& p) {
                                  p.send({AMQP_FRAME_BODY, 0, 1, 0x00, 0x02, 0x00, 0x00});
                                },
                                AMQP_REPLY_FRAME_ERROR, "frame-max", true},
                      ErrorCase{"frame_on_unopened_channel",
                                [](RawPeer& p) { p.method(7, AMQP_BASIC_QOS_OK_METHOD, nullptr); },
                                AMQP_REPLY_CHANNEL_ERROR, "not open"},
                      ErrorCase{"channel_opened_twice",
                                [](RawPeer& p) {
                                  AMQP_ChannelOpenArgs co{};
                                  p.method(1, AMQP_CHANNEL_OPEN_METHOD, &co);
                                },
                                AMQP_REPLY_CHANNEL_ERROR, "opened twice"},
                      ErrorCase{"unknown_method",
                                [](RawPeer& p) {
                                  p.send({1, 0, 1, 0, 0, 0, 4, 0, 60, 0, 99, 0xCE});
                                },
                                AMQP_REPLY_NOT_IMPLEMENTED, "method 60/99"},
                      ErrorCase{"content_on_channel_0", [](RawPeer& p) { p.body(0, "x"); },
                                AMQP_REPLY_COMMAND_INVALID, "channel 0"},
                      ErrorCase{"channel_above_channel_max",
                                [](RawPeer& p) {
                                  AMQP_ChannelOpenArgs co{};
                                  p.method(kChannelMax + 1, AMQP_CHANNEL_OPEN_METHOD, &co);
                                },
                                AMQP_REPLY_CHANNEL_ERROR, "above channel-max"},
                      ErrorCase{.name = "channel_frame_before_connection_open",
                                .send = [](RawPeer& p) { p.method(1, AMQP_BASIC_QOS_OK_METHOD, nullptr); },
                                .replyCode = AMQP_REPLY_CHANNEL_ERROR,
                                .reason = "before the connection was open",
                                .beforeOpen = true}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Frames the server drops without a word: the connection and its channels carry on (or go on closing), the
// caller never sees them, and nothing is sent in answer.
struct DiscardCase {
  const char* name;
  // Brings channel 1 or the connection into the state in question, then sends the frame to drop.
  std::function<void(AMQP_Server*, AMQP_Channel*, RawPeer&)> send;
  int state;
  std::vector<uint32_t> sent;      // methods the server sent meanwhile
  std::vector<uint32_t> received;  // methods the caller receives on channel 1
};

void PrintTo(const DiscardCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerDiscardCases : public ServerErrorTest, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(ServerDiscardCases, AreDroppedQuietly) {
  const DiscardCase& c = GetParam();
  open();
  c.send(server_, channel_, *peer_);
  process();
  EXPECT_EQ(state(), c.state) << error();
  std::vector<uint32_t> sent;
  for (auto& f : peer_->frames()) sent.push_back(f->type == AMQP_FRAME_METHOD ? f->payload.method.id : 0);
  EXPECT_EQ(sent, c.sent);
  std::vector<uint32_t> received;
  AMQP_Frame* f = nullptr;
  while (AMQP_ChannelReceive(channel_, &f) == AMQP_STATUS_OK) {
    received.push_back(f->type == AMQP_FRAME_METHOD ? f->payload.method.id : 0);
    AMQP_FreeFrame(f);
  }
  EXPECT_EQ(received, c.received);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ServerDiscardCases,
    ::testing::Values(DiscardCase{"heartbeat",
                                  [](AMQP_Server*, AMQP_Channel*, RawPeer& p) {
                                    p.send({AMQP_FRAME_HEARTBEAT, 0, 0, 0, 0, 0, 0, 0xCE});
                                  },
                                  AMQP_STATE_OPEN,
                                  {},
                                  {}},
                      DiscardCase{"frame_on_a_channel_the_peer_closed",
                                  [](AMQP_Server*, AMQP_Channel*, RawPeer& p) {
                                    AMQP_ChannelCloseArgs cc{};
                                    cc.replyCode = AMQP_REPLY_SUCCESS;
                                    p.method(1, AMQP_CHANNEL_CLOSE_METHOD, &cc);
                                    p.method(1, AMQP_BASIC_QOS_OK_METHOD, nullptr);
                                  },
                                  AMQP_STATE_OPEN,
                                  {},
                                  {AMQP_CHANNEL_CLOSE_METHOD}},
                      DiscardCase{"frame_on_a_channel_we_are_closing",
                                  [](AMQP_Server*, AMQP_Channel* ch, RawPeer& p) {
                                    ASSERT_EQ(AMQP_ChannelClose(ch), AMQP_STATUS_OK);
                                    p.method(1, AMQP_BASIC_QOS_OK_METHOD, nullptr);
                                    p.method(1, AMQP_CHANNEL_CLOSE_OK_METHOD, nullptr);
                                  },
                                  AMQP_STATE_OPEN,
                                  {AMQP_CHANNEL_CLOSE_METHOD},
                                  {AMQP_CHANNEL_CLOSE_OK_METHOD}},
                      DiscardCase{"close_ok_on_an_unopened_channel",
                                  [](AMQP_Server*, AMQP_Channel*, RawPeer& p) {
                                    p.method(5, AMQP_CHANNEL_CLOSE_OK_METHOD, nullptr);
                                  },
                                  AMQP_STATE_OPEN,
                                  {},
                                  {}},
                      DiscardCase{"frames_after_our_connection_close",
                                  [](AMQP_Server* s, AMQP_Channel*, RawPeer& p) {
                                    ASSERT_EQ(AMQP_ServerClose(s), AMQP_STATUS_OK);
                                    p.method(1, AMQP_BASIC_QOS_OK_METHOD, nullptr);
                                    p.method(0, AMQP_CONNECTION_UNBLOCKED_METHOD, nullptr);
                                  },
                                  AMQP_STATE_CLOSING,
                                  {AMQP_CONNECTION_CLOSE_METHOD},
                                  {}}),
    [](const ::testing::TestParamInfo<DiscardCase>& info) { return std::string(info.param.name); });

// The rest of a frame above frame-max arrives after the refusal: it is never read as frames of its own, so
// the reason stays the first one (not a bogus "frame of 1094795585 bytes" made of the payload).
TEST_F(ServerErrorTest, RestOfAnOversizedFrameIsNotReadAsFrames) {
  open();
  peer_->send({AMQP_FRAME_BODY, 0, 1, 0x00, 0x02, 0x00, 0x01});  // 131073 bytes announced
  process();
  std::string first = error();
  EXPECT_THAT(first, ::testing::HasSubstr("frame of 131073 bytes"));
  peer_->send(std::vector<uint8_t>(131074, 'A'));
  process();
  peer_->send(std::vector<uint8_t>(64, 'A'));
  process();
  EXPECT_EQ(error(), first);
  EXPECT_EQ(state(), AMQP_STATE_CLOSING);
  peer_.reset();
  process();
  EXPECT_EQ(state(), AMQP_STATE_CLOSED);
  EXPECT_EQ(error(), first);
}

TEST_F(ServerErrorTest, SilentPeerGetsTheCloseOkDeadline) {
  open();
  ASSERT_EQ(AMQP_ServerClose(server_), AMQP_STATUS_OK);
  EXPECT_EQ(state(), AMQP_STATE_CLOSING);
  int fd = -1, events = 0, ms = -1;
  ASSERT_EQ(AMQP_ServerGetWatch(server_, &fd, &events, &ms), AMQP_STATUS_OK);
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 3000);
}

TEST_F(ServerErrorTest, ForeignProtocolHeaderIsAnsweredAndClosed) {
  peer_->send({'A', 'M', 'Q', 'P', 1, 1, 0, 10});
  process();
  EXPECT_EQ(state(), AMQP_STATE_CLOSED);
  EXPECT_THAT(error(), ::testing::HasSubstr("AMQP 0-9-1"));
  expectCallsStillAnswer();
}

TEST_F(ServerErrorTest, PeerHangingUpMidHandshake) {
  peer_->send({'A', 'M', 'Q', 'P', 0, 0, 9, 1});
  process();
  peer_.reset();
  process();
  EXPECT_EQ(state(), AMQP_STATE_CLOSED);
  EXPECT_THAT(error(), ::testing::HasSubstr("closed by the peer"));
  expectCallsStillAnswer();
}

TEST_F(ServerErrorTest, ChannelClosedByPeerIsAcknowledgedThroughTheCaller) {
  open();
  AMQP_ChannelCloseArgs cc{};
  cc.replyCode = 200;
  cc.replyText = amqp_bytes_cstring("bye");
  peer_->method(1, AMQP_CHANNEL_CLOSE_METHOD, &cc);
  process();
  AMQP_Frame* f = nullptr;
  ASSERT_EQ(AMQP_ChannelReceive(channel_, &f), AMQP_STATUS_OK);
  EXPECT_EQ(f->payload.method.id, static_cast<uint32_t>(AMQP_CHANNEL_CLOSE_METHOD));
  AMQP_FreeFrame(f);
  EXPECT_EQ(AMQP_BasicDeliver(channel_, amqp_bytes_cstring("t"), 1, 0, amqp_bytes_cstring("e"),
                              amqp_bytes_cstring("k"), nullptr, amqp_bytes_cstring("b"), nullptr, nullptr),
            AMQP_STATUS_INVALID_STATE);
  ASSERT_EQ(AMQP_ChannelCloseOk(channel_), AMQP_STATUS_OK);
  process();
  bool sawCloseOk = false;
  for (auto& fr : peer_->frames()) sawCloseOk |= fr->payload.method.id == AMQP_CHANNEL_CLOSE_OK_METHOD;
  EXPECT_TRUE(sawCloseOk);
  // The number is free again: the peer may open channel 1 anew.
  AMQP_ChannelOpenArgs co{};
  peer_->method(1, AMQP_CHANNEL_OPEN_METHOD, &co);
  process();
  AMQP_Channel* again = nullptr;
  ASSERT_EQ(AMQP_ServerGetNewChannel(server_, &again), AMQP_STATUS_OK);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(AMQP_ChannelGetId(again), 1);
  AMQP_HandleUnref(again);
  EXPECT_EQ(state(), AMQP_STATE_OPEN);
}

// Both sides close the channel at once (the peer's close crosses ours): the caller sees the peer's close,
// answers it, and still gets the close-ok to its own close, whichever arrives first. Only then is the
// number free again.
TEST_F(ServerErrorTest, ChannelClosesCrossingEachOtherBothReachTheCaller) {
  open();
  auto nextMethod = [&]() -> uint32_t {
    AMQP_Frame* f = nullptr;
    if (AMQP_ChannelReceive(channel_, &f) != AMQP_STATUS_OK) return 0;
    uint32_t id = f->type == AMQP_FRAME_METHOD ? f->payload.method.id : 0;
    AMQP_FreeFrame(f);
    return id;
  };
  for (bool closeOkFirst : {false, true}) {
    SCOPED_TRACE(closeOkFirst ? "close-ok arrives before our answer" : "close-ok arrives after our answer");
    ASSERT_EQ(AMQP_ChannelClose(channel_), AMQP_STATUS_OK);
    AMQP_ChannelCloseArgs cc{};
    cc.replyCode = AMQP_REPLY_NOT_FOUND;
    cc.replyText = amqp_bytes_cstring("no such queue");
    cc.classId = 50;
    cc.methodId = 20;
    peer_->method(1, AMQP_CHANNEL_CLOSE_METHOD, &cc);
    if (closeOkFirst) peer_->method(1, AMQP_CHANNEL_CLOSE_OK_METHOD, nullptr);
    process();
    EXPECT_EQ(nextMethod(), static_cast<uint32_t>(AMQP_CHANNEL_CLOSE_METHOD));
    ASSERT_EQ(AMQP_ChannelCloseOk(channel_), AMQP_STATUS_OK);
    EXPECT_NE(AMQP_ChannelCloseOk(channel_), AMQP_STATUS_OK) << "answered once";
    process();
    if (!closeOkFirst) {
      EXPECT_EQ(nextMethod(), 0u) << "nothing before the peer's close-ok";
      peer_->method(1, AMQP_CHANNEL_CLOSE_OK_METHOD, nullptr);
      process();
    }
    EXPECT_EQ(nextMethod(), static_cast<uint32_t>(AMQP_CHANNEL_CLOSE_OK_METHOD));
    std::vector<uint32_t> sent;
    for (auto& f : peer_->frames()) sent.push_back(f->payload.method.id);
    EXPECT_THAT(sent, ::testing::ElementsAre(AMQP_CHANNEL_CLOSE_METHOD, AMQP_CHANNEL_CLOSE_OK_METHOD));
    EXPECT_EQ(state(), AMQP_STATE_OPEN);
    AMQP_HandleUnref(channel_);
    channel_ = nullptr;

    AMQP_ChannelOpenArgs co{};
    peer_->method(1, AMQP_CHANNEL_OPEN_METHOD, &co);
    process();
    ASSERT_EQ(AMQP_ServerGetNewChannel(server_, &channel_), AMQP_STATUS_OK);
    ASSERT_NE(channel_, nullptr) << "channel 1 is free again";
    EXPECT_EQ(nextMethod(), static_cast<uint32_t>(AMQP_CHANNEL_OPEN_METHOD));
    EXPECT_EQ(state(), AMQP_STATE_OPEN) << error();
  }
}

// Both sides close the connection at once: AMQP 0-9-1 answers a close received after sending one with
// close-ok, so the peer learns that its close arrived and need not report a broken connection; the answer
// to our own close still ends the connection.
TEST_F(ServerErrorTest, ConnectionClosesCrossingEachOtherAreAnswered) {
  open();
  ASSERT_EQ(AMQP_ServerClose(server_), AMQP_STATUS_OK);
  AMQP_ConnectionCloseArgs cc{};
  cc.replyCode = AMQP_REPLY_SUCCESS;
  cc.replyText = amqp_bytes_cstring("bye");
  peer_->method(0, AMQP_CONNECTION_CLOSE_METHOD, &cc);
  process();
  std::vector<uint32_t> sent;
  for (auto& f : peer_->frames()) sent.push_back(f->payload.method.id);
  EXPECT_THAT(sent, ::testing::ElementsAre(AMQP_CONNECTION_CLOSE_METHOD, AMQP_CONNECTION_CLOSE_OK_METHOD));
  EXPECT_EQ(state(), AMQP_STATE_CLOSING) << "the answer to our close is still to come";
  peer_->method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, nullptr);
  process();
  EXPECT_EQ(state(), AMQP_STATE_CLOSED);
  EXPECT_EQ(error(), "") << "a graceful close on both sides is no failure";
  expectCallsStillAnswer();
}

// A client connection on one end of a socket pair and a scripted broker on the other.
struct ClientAndRawBroker {
  ~ClientAndRawBroker() {
    if (conn) AMQP_HandleUnref(conn);
  }
  // Connects (with a PLAIN login for "guest" when `password` is set, else the default one), reads the
  // protocol header, and has the broker send connection.start offering `mechanisms`; the client has not
  // read it yet.
  void start(const char* mechanisms, const char* password = nullptr) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    broker = std::make_unique<RawPeer>(sv[1]);
    broker->expectProtocolHeaderFirst();
    AMQP_Auth* login = nullptr;
    if (password) {
      ASSERT_EQ(AMQP_AuthPlainCreateClient(&login, "guest", password), AMQP_STATUS_OK);
    }
    const AMQP_Status created = AMQP_ConnectionCreate(&conn, login, 1, 0x20000, 0);
    if (login) AMQP_HandleUnref(login);
    ASSERT_EQ(created, AMQP_STATUS_OK);
    ASSERT_EQ(AMQP_ConnectionConnectSocket(conn, sv[0], nullptr, AMQP_MODE_CLOSE_SOCKET), AMQP_STATUS_OK);
    ASSERT_EQ(AMQP_ConnectionProcessIO(conn), AMQP_STATUS_OK);
    AMQP_ConnectionStartArgs s{};
    s.versionMinor = 9;
    s.mechanisms = amqp_bytes_cstring(mechanisms);
    s.locales = amqp_bytes_cstring("en_US");
    broker->method(0, AMQP_CONNECTION_START_METHOD, &s);
  }

  std::unique_ptr<RawPeer> broker;
  AMQP_Connection* conn = nullptr;
};

// A broker whose tune asks for a frame-max below the protocol's minimum is refused, never echoed.
TEST(ClientErrorTest, TuneBelowTheMinimumFrameMaxIsRefused) {
  for (uint32_t frameMax : {1024u, 4095u}) {
    SCOPED_TRACE(frameMax);
    ClientAndRawBroker c;
    ASSERT_NO_FATAL_FAILURE(c.start("PLAIN"));
    AMQP_ConnectionTuneArgs t{0, frameMax, 0};
    c.broker->method(0, AMQP_CONNECTION_TUNE_METHOD, &t);
    ASSERT_EQ(AMQP_ConnectionProcessIO(c.conn), AMQP_STATUS_OK);
    std::vector<uint32_t> sent;
    for (auto& f : c.broker->frames()) sent.push_back(f->payload.method.id);
    EXPECT_THAT(sent, ::testing::ElementsAre(AMQP_CONNECTION_START_OK_METHOD, AMQP_CONNECTION_CLOSE_METHOD));
    EXPECT_EQ(stateOf(c.conn), AMQP_STATE_CLOSING);
    EXPECT_THAT(lastError(c.conn), ::testing::HasSubstr("frame-max " + std::to_string(frameMax)));
  }
}

// A broker that offers no login mechanism we have: the client closes at once and says why.
TEST(ClientErrorTest, BrokerWithoutOurMechanism) {
  ClientAndRawBroker c;
  ASSERT_NO_FATAL_FAILURE(c.start("AMQPLAIN GSSAPI"));
  ASSERT_EQ(AMQP_ConnectionProcessIO(c.conn), AMQP_STATUS_OK);
  EXPECT_EQ(stateOf(c.conn), AMQP_STATE_CLOSED);
  EXPECT_THAT(lastError(c.conn), ::testing::HasSubstr("login mechanism PLAIN"));
}

// A broker that refuses the login and echoes the password: the error shows the mask wherever the password
// stood, also for a password that the mask itself contains.
TEST(ClientErrorTest, RefusalEchoingThePasswordShowsOnlyTheMask) {
  const struct {
    const char* password;
    const char* expected;
  } cases[] = {
      {"Pa55", "403 ACCESS_REFUSED - refused *** for ***"},
      {"*", "403 ACCESS_REFUSED - refused *** for ***"},
      {"**", "403 ACCESS_REFUSED - refused *** for ***"},
      {"***", "403 ACCESS_REFUSED - refused *** for ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    ClientAndRawBroker client;
    ASSERT_NO_FATAL_FAILURE(client.start("PLAIN", c.password));
    ASSERT_EQ(AMQP_ConnectionProcessIO(client.conn), AMQP_STATUS_OK);
    const std::string text = std::string("refused ") + c.password + " for " + c.password;
    AMQP_ConnectionCloseArgs cc{};
    cc.replyCode = AMQP_REPLY_ACCESS_REFUSED;
    cc.replyText = amqp_bytes_cstring(text.c_str());
    client.broker->method(0, AMQP_CONNECTION_CLOSE_METHOD, &cc);
    ASSERT_EQ(AMQP_ConnectionProcessIO(client.conn), AMQP_STATUS_OK);
    EXPECT_THAT(lastError(client.conn), ::testing::HasSubstr(c.expected));
  }
}

}  // namespace
