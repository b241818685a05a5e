// Connections against a scripted broker (the AMQP server role driven by the test), zova against zova in
// server mode, and the server mode against an AMQP client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/apps/zova/lib/scripted_broker.h"
#include "tests/apps/zova/lib/scripted_client.h"
#include "tests/apps/zova/lib/zova_event_loop.h"
#include "tests/apps/zova/lib/zova_test_util.h"
#include "tests/support/wait_until.h"

using namespace zovatest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// One "Name:  N kB" field of this process's status, in kB, or -1.
long statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long vmSizeKb() {
  return statusKb("VmSize");
}

TEST(HandshakeTest, OpensDeclaresBindsAndConsumesInOrder) {
  std::string bindExchange, bindKey;
  int bindArgs = 0;
  Scripted s;
  ASSERT_EQ(s.connect([&](ScriptedBroker&, AMQP_Frame* f) {
    if (f->type == AMQP_FRAME_METHOD && f->payload.method.id == AMQP_QUEUE_BIND_METHOD) {
      const auto& a = *static_cast<const AMQP_QueueBindArgs*>(f->payload.method.args);
      bindExchange = str(a.exchange);
      bindKey = str(a.routingKey);
      bindArgs = a.arguments.numEntries;
    }
    return false;
  }),
            ZOVA_STATUS_OK);
  EXPECT_EQ(stateOf(s.client), ZOVA_STATE_CONNECTED);
  EXPECT_THAT(s.broker->methods(), ElementsAre(AMQP_CHANNEL_OPEN_METHOD, AMQP_QUEUE_DECLARE_METHOD,
                                               AMQP_QUEUE_BIND_METHOD, AMQP_BASIC_CONSUME_METHOD));
  EXPECT_EQ(bindExchange, "zvq.direct");
  EXPECT_EQ(bindKey, ZOVA_ConnectionGetId(s.client));
  EXPECT_EQ(bindArgs, 1);
  EXPECT_THAT(bindKey, ::testing::MatchesRegex("public\\.zova\\.[0-9a-f]+\\.[0-9a-f]+"));
  // A second connect on a connection that got going is refused.
  EXPECT_EQ(ZOVA_ConnectionConnectSocket(s.client, 0, 0, 0), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_ConnectionDisconnect(s.client, 0, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(stateOf(s.client), ZOVA_STATE_DISCONNECTED);
}

TEST(HandshakeTest, ChannelCloseDuringTheHandshakeGivesDisconnected) {
  Scripted s;
  ZOVA_Status st = s.connect([](ScriptedBroker& b, AMQP_Frame* f) {
    if (f->type == AMQP_FRAME_METHOD && f->payload.method.id == AMQP_QUEUE_DECLARE_METHOD) {
      b.closeChannel(AMQP_REPLY_ACCESS_REFUSED, "ACCESS_REFUSED - no queues for you");
      return true;
    }
    return false;
  });
  EXPECT_EQ(st, ZOVA_STATUS_DISCONNECTED);
  EXPECT_EQ(stateOf(s.client), ZOVA_STATE_DISCONNECTED);
}

TEST(HandshakeTest, ChannelClosedWhenReadyIsReopenedWithoutDeclaringAgain) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  s.broker->closeChannel(AMQP_REPLY_PRECONDITION_FAILED, "PRECONDITION_FAILED - test");
  ASSERT_TRUE(s.driveUntil([&] { return s.broker->count(AMQP_BASIC_CONSUME_METHOD) == 2; }));
  EXPECT_EQ(s.broker->count(AMQP_CHANNEL_OPEN_METHOD), 2u);
  EXPECT_EQ(s.broker->count(AMQP_QUEUE_DECLARE_METHOD), 1u);
  EXPECT_EQ(s.broker->count(AMQP_QUEUE_BIND_METHOD), 1u);
  EXPECT_EQ(s.broker->consumeQueue_, "amq.gen-test");  // the declared queue, consumed again by name
  EXPECT_EQ(stateOf(s.client), ZOVA_STATE_CONNECTED);
  Ref call = newCall("svc");
  EXPECT_EQ(ZOVA_ConnectionSendMessage(s.client, call), ZOVA_STATUS_OK);
  EXPECT_EQ(s.publishedId(0), ZOVA_MessageGetMessageId(call));
}

TEST(ConnectTest, DeadlineEndsTheTransportAndClosesTheSocket) {
  Scripted s;
  // A broker that never answers the queue declaration.
  ZOVA_Status st = s.connect(
      [](ScriptedBroker&, AMQP_Frame* f) {
        return f->type == AMQP_FRAME_METHOD && f->payload.method.id == AMQP_QUEUE_DECLARE_METHOD;
      },
      200);
  // The wait runs out (11), or, on a slow machine, the deadline is processed first (7).
  EXPECT_TRUE(st == ZOVA_STATUS_TIMEOUT || st == ZOVA_STATUS_DISCONNECTED) << st;
  ZOVA_ConnectionProcessIO(s.client);
  EXPECT_EQ(stateOf(s.client), ZOVA_STATE_DISCONNECTED);
  EXPECT_THAT(lastError(s.client), HasSubstr("timed out"));
  // The broker's side sees the connection end.
  EXPECT_TRUE(s.broker->waitFor([&] { return s.broker->state() == AMQP_STATE_CLOSED; }));
}

TEST(ConnectTest, StatusChecks) {
  Ref c = newConnection();
  EXPECT_EQ(ZOVA_ConnectionConnectSocket(c, 0, 0, -2), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVA_ConnectionConnectTo(nullptr, nullptr, 0, 0), ZOVA_STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZOVA_ConnectionDisconnect(c, 0, 0), ZOVA_STATUS_INVALID_STATE);
  const char* text = nullptr;
  EXPECT_EQ(ZOVA_ConnectionGetLastError(c, &text), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_ConnectionSetLogin(c, "u", nullptr), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVA_ConnectionProcessIO(c), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_ConnectionGetMaxReceivedSize(c), 0u);
  Ref m;
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(c, m.out(), -2), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(c, m.out(), 0), ZOVA_STATUS_TIMEOUT);
}

// A time-out below -1 is refused with 2 by every call that takes one, before anything is waited for, sent or
// changed; the connection and its calls stay usable.
TEST(TimeOutTest, BelowMinusOneIsAnInvalidArgumentEverywhere) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  Ref call = newCall("svc"), pending;
  ASSERT_EQ(ZOVA_RpcSend(s.client, call, -1, pending.out(), nullptr), ZOVA_STATUS_OK);
  ZOVA_TopicSubscription* sub = nullptr;
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "t.x", nullptr, nullptr, nullptr, &sub, nullptr, nullptr,
                                      kPatientMs),
            ZOVA_STATUS_OK);
  auto callback = [](ZOVA_Rpc, void*) {};
  const std::vector<std::pair<const char*, std::function<ZOVA_Status(int)>>> calls = {
      {"ConnectTo", [&](int t) { return ZOVA_ConnectionConnectTo(s.client, nullptr, 0, t); }},
      {"ConnectSocket", [&](int t) { return ZOVA_ConnectionConnectSocket(s.client, -1, 0, t); }},
      {"Disconnect", [&](int t) { return ZOVA_ConnectionDisconnect(s.client, 0, t); }},
      {"Flush", [&](int t) { return ZOVA_ConnectionFlush(s.client, t); }},
      {"WaitForIO", [&](int t) { return ZOVA_ConnectionWaitForIO(s.client, t); }},
      {"ReceiveMessage",
       [&](int t) {
         Ref m;
         return ZOVA_ConnectionReceiveMessage(s.client, m.out(), t);
       }},
      {"RpcSend",
       [&](int t) {
         Ref c = newCall("svc"), rpc;
         return ZOVA_RpcSend(s.client, c, t, rpc.out(), nullptr);
       }},
      {"RpcSendCb",
       [&](int t) {
         Ref c = newCall("svc");
         return ZOVA_RpcSendCb(s.client, c, t, callback, nullptr);
       }},
      {"RpcWaitForCompletion", [&](int t) { return ZOVA_RpcWaitForCompletion(pending, t); }},
      {"RegisterServiceName",
       [&](int t) { return ZOVA_BrokerRegisterServiceName(s.client, "n", nullptr, nullptr, t); }},
      {"UnregisterServiceName",
       [&](int t) { return ZOVA_BrokerUnregisterServiceName(s.client, "n", nullptr, nullptr, t); }},
      {"RegisterServiceNameCb",
       [&](int t) { return ZOVA_BrokerRegisterServiceNameCb(s.client, "n", callback, nullptr, t); }},
      {"UnregisterServiceNameCb",
       [&](int t) { return ZOVA_BrokerUnregisterServiceNameCb(s.client, "n", callback, nullptr, t); }},
      {"TopicSubscribe",
       [&](int t) {
         ZOVA_TopicSubscription* out = nullptr;
         return ZOVA_BrokerTopicSubscribe(s.client, "t.x", nullptr, nullptr, nullptr, &out, nullptr, nullptr,
                                          t);
       }},
      {"TopicSubscribeCb",
       [&](int t) {
         ZOVA_TopicSubscription* out = nullptr;
         return ZOVA_BrokerTopicSubscribeCb(s.client, "t.y", nullptr, nullptr, nullptr, &out, callback,
                                            nullptr, t);
       }},
      {"TopicUnsubscribe", [&](int t) { return ZOVA_BrokerTopicUnsubscribe(sub, nullptr, nullptr, t); }},
      {"TopicUnsubscribeCb", [&](int t) { return ZOVA_BrokerTopicUnsubscribeCb(sub, callback, nullptr, t); }},
  };
  size_t binds = s.broker->count(AMQP_QUEUE_BIND_METHOD);
  for (int timeoutMs : {-2, -1000, INT_MIN}) {
    for (const auto& [name, f] : calls) {
      EXPECT_EQ(f(timeoutMs), ZOVA_STATUS_INVALID_ARGUMENT) << name << " with " << timeoutMs;
    }
  }
  EXPECT_EQ(stateOf(s.client), ZOVA_STATE_CONNECTED);
  EXPECT_EQ(ZOVA_RpcGetStatus(pending), ZOVA_RPC_PENDING);
  EXPECT_EQ(s.broker->count(AMQP_QUEUE_BIND_METHOD), binds);
  // Still held: its unbind goes out (the scripted broker leaves it unanswered).
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(sub, nullptr, nullptr, 0), ZOVA_STATUS_TIMEOUT);
}

TEST(ReceiveTest, OversizedBodiesAreDroppedEmptyAndLongOnesArrive) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  std::string id = ZOVA_ConnectionGetId(s.client);
  ASSERT_EQ(ZOVA_ConnectionSetMaxReceivedSize(s.client, 100), ZOVA_STATUS_OK);
  s.broker->deliver({id, "", "", "", {}, std::string(200, 'x')});
  s.broker->deliver({id, "", "", "", {}, ""});
  Ref m;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(s.client, m.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetType(m), ZOVA_MESSAGE_SIGNAL);
  EXPECT_STREQ(ZOVA_MessageGetTopic(m), id.c_str());
  EXPECT_EQ(body(m), "");

  // Longer than a frame: it arrives in pieces and is joined.
  ASSERT_EQ(ZOVA_ConnectionSetMaxReceivedSize(s.client, 0), ZOVA_STATUS_OK);
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  s.broker->deliver({id, "", "", "", {}, big});
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(s.client, m.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_TRUE(body(m) == big);
}

TEST(ReceiveTest, ReceivedTextsOfEveryLengthReadBack) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  std::string id = ZOVA_ConnectionGetId(s.client);
  // Short texts, and texts that together outgrow what a message keeps inline.
  for (size_t length : {1u, 60u, 255u}) {
    SCOPED_TRACE(length);
    std::string replyTo(length, 'r'), callId(length, 'c'), path = "/" + std::string(length - 1, 'p'),
                                                           iface(length, 'i'), method(length, 'm'),
                                                           value(length, 'v');
    s.broker->deliver(
        {id,
         "",
         replyTo,
         callId,
         {{"ZOVA_Interface", iface}, {"ZOVA_Method", method}, {"ZOVA_ObjectPath", path}, {"note", value}},
         "body"});
    Ref call;
    ASSERT_EQ(ZOVA_ConnectionReceiveMessage(s.client, call.out(), kPatientMs), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_MessageGetType(call), ZOVA_MESSAGE_CALL);
    EXPECT_EQ(ZOVA_MessageGetDestination(call), id);
    EXPECT_EQ(ZOVA_MessageGetReplyTo(call), replyTo);
    EXPECT_EQ(ZOVA_MessageGetMessageId(call), callId);
    EXPECT_EQ(ZOVA_MessageGetInterface(call), iface);
    EXPECT_EQ(ZOVA_MessageGetMethodName(call), method);
    EXPECT_EQ(ZOVA_MessageGetPath(call), path);
    EXPECT_EQ(ZOVA_MessageGetStringProperty(call, "note"), value);
    EXPECT_EQ(body(call), "body");
    Ref reply;
    ASSERT_EQ(ZOVA_MessageNewReply(call, reply.out()), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_MessageGetDestination(reply), replyTo);
    EXPECT_EQ(ZOVA_MessageGetCorrelationId(reply), callId);
  }
}

// One delivery as raw frames: the deliver method routed to `key`, a header announcing `announced` body
// bytes, and `body` as one body frame.
void writeDelivery(platform::amqp::internal::Writer& w, uint16_t ch, const std::string& key, uint64_t tag,
                   uint64_t announced, std::string_view body) {
  AMQP_BasicDeliverArgs d{};
  d.consumerTag = amqp_bytes_cstring("ctag-1");
  d.deliveryTag = tag;
  d.exchange = amqp_bytes_cstring("zvq.direct");
  d.routingKey = amqp_bytes_cstring(key.c_str());
  EXPECT_TRUE(platform::amqp::internal::encodeMethodFrame(w, ch, AMQP_BASIC_DELIVER_METHOD, &d));
  EXPECT_TRUE(platform::amqp::internal::encodeHeaderFrame(w, ch, announced, nullptr));
  platform::amqp::internal::encodeBodyFrameHeader(w, ch, static_cast<uint32_t>(body.size()));
  w.raw(body.data(), body.size());
  w.u8(platform::amqp::internal::kFrameEnd);
}

TEST(ReceiveTest, AnnouncedBodySizeAllocatesNothingAhead) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  platform::amqp::internal::Writer w;
  writeDelivery(w, s.broker->channelId(), ZOVA_ConnectionGetId(s.client), 1, 3000000000ull, "0123456789");
  long before = vmSizeKb();
  s.broker->sendRaw(w.data());
  Ref m;
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(s.client, m.out(), 300), ZOVA_STATUS_TIMEOUT);
  EXPECT_LT(vmSizeKb() - before, 512 * 1024) << "the announced 3 GB were reserved";
}

long rssKb() {
  return statusKb("VmRSS");
}

// A client that drives its connection but takes nothing holds at most its receive-queue limit: then it stops
// reading and the broker's writes stall.
TEST(ReceiveTest, AFloodedIdleClientStaysWithinItsLimit) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_ConnectionGetReceiveQueueLimit(s.client), uint64_t{ZOVA_RECEIVE_QUEUE_LIMIT_DEFAULT});
  constexpr uint64_t kLimit = 16 << 20;
  ASSERT_EQ(ZOVA_ConnectionSetReceiveQueueLimit(s.client, kLimit), ZOVA_STATUS_OK);
  platform::amqp::internal::Writer w;
  writeDelivery(w, s.broker->channelId(), ZOVA_ConnectionGetId(s.client), 1, 1024, std::string(1024, 'p'));
  long before = rssKb();
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    while (!stop) {
      ZOVA_ConnectionProcessIO(s.client);
      ZOVA_ConnectionWaitForIO(s.client, 5);
    }
  });
  size_t sent = s.broker->flood(w.data(), 200000, 2500);
  [[maybe_unused]] long grown = rssKb() - before;
  stop = true;
  driver.join();
  EXPECT_LT(sent, 200000u) << "the client never stopped reading";
  // What the client holds: messages up to its limit, each counted with its overhead.
  size_t held = 0;
  for (Ref m; ZOVA_ConnectionReceiveMessage(s.client, m.out(), 0) == ZOVA_STATUS_OK; m = Ref()) ++held;
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, kLimit / (1024 + ZOVA_RECEIVE_QUEUE_OVERHEAD) + 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory aside (and the thread sanitizer shadows every page), so
  // resident memory says little under them.
  EXPECT_LT(grown, static_cast<long>(kLimit / 1024) + 12 * 1024) << "KB resident grew";
#endif
  // Taken, the rest follows.
  Ref more;
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(s.client, more.out(), kPatientMs), ZOVA_STATUS_OK);
}

TEST(ReceiveTest, LateRepliesAreDroppedCallsToTheOwnIdDelivered) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  std::string id = ZOVA_ConnectionGetId(s.client);
  Ref call = newCall("svc");
  Ref rpc;
  ASSERT_EQ(ZOVA_RpcSend(s.client, call, 50, rpc.out(), nullptr), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_RpcWaitForCompletion(rpc, -1), ZOVA_STATUS_TIMEOUT);
  EXPECT_EQ(ZOVA_RpcGetStatus(rpc), ZOVA_RPC_FAILED);
  Ref answer;
  EXPECT_EQ(ZOVA_RpcGetReply(rpc, answer.out()), ZOVA_STATUS_TIMEOUT);
  std::string callId = s.publishedId(0);
  EXPECT_EQ(s.broker->published()[0].replyTo, id);

  s.broker->deliver({id, callId, "", "r1", {}, "too late"});                       // dropped
  s.broker->deliver({"svc.name", "unknown-call", "", "r2", {}, "not ours"});       // kept
  s.broker->deliver({id, "", "peer.id", "c1", {{"ZOVA_Method", "Hello"}}, "hi"});  // a call to us
  Ref m;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(s.client, m.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetType(m), ZOVA_MESSAGE_REPLY);
  EXPECT_EQ(body(m), "not ours");
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(s.client, m.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetType(m), ZOVA_MESSAGE_CALL);
  EXPECT_STREQ(ZOVA_MessageGetMethodName(m), "Hello");
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(s.client, m.out(), 100), ZOVA_STATUS_TIMEOUT);
}

TEST(ReceiveTest, FiniteTimeOutHoldsUnderTrafficThatCompletesNothing) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  std::string id = ZOVA_ConnectionGetId(s.client);
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      s.broker->deliver({id, "no-such-call", "", "", {}, "late"});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto start = std::chrono::steady_clock::now();
  Ref m;
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(s.client, m.out(), 300), ZOVA_STATUS_TIMEOUT);
  double took = secondsSince(start);
  stop = true;
  noise.join();
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 1.0);  // waits that each took the full time-out would run on while the traffic lasts (2 s)
}

TEST(RpcTest, WaitRunsCallbacksOnlyAndLeavesMessagesQueued) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  std::string id = ZOVA_ConnectionGetId(s.client);
  static std::atomic<int> callbacks;
  static std::atomic<int> callbackStatus;
  callbacks = 0;
  Ref first = newCall("svc"), second = newCall("svc");
  int cookie = 7;
  ASSERT_EQ(ZOVA_RpcSendCb(
                s.client, first, kPatientMs,
                [](ZOVA_Rpc rpc, void* c) {
                  ++callbacks;
                  callbackStatus = ZOVA_RpcGetStatus(rpc);
                  EXPECT_EQ(*static_cast<int*>(c), 7);
                },
                &cookie),
            ZOVA_STATUS_OK);
  Ref rpc, again;
  ASSERT_EQ(ZOVA_RpcSend(s.client, second, kPatientMs, rpc.out(), &cookie), ZOVA_STATUS_OK);
  // The same call message again while its first call waits for an answer.
  EXPECT_EQ(ZOVA_RpcSend(s.client, second, 5000, again.out(), nullptr), ZOVA_STATUS_UNKNOWN);
  std::string firstId = s.publishedId(0), secondId = s.publishedId(1);
  s.broker->deliver({id, "", "peer", "c9", {}, "unrelated call"});
  s.broker->deliver({id, firstId, "", "a1", {}, "first answer"});
  s.broker->deliver({id, secondId, "", "a2", {{"ZOVA_ErrorName", "com.example.Bad"}}, "second answer"});
  ASSERT_EQ(ZOVA_RpcWaitForCompletion(rpc, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(callbackStatus, ZOVA_RPC_COMPLETED);
  Ref answer;
  ASSERT_EQ(ZOVA_RpcGetReply(rpc, answer.out()), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetType(answer), ZOVA_MESSAGE_ERROR);
  EXPECT_STREQ(ZOVA_MessageGetErrorName(answer), "com.example.Bad");
  void* c = nullptr;
  EXPECT_EQ(ZOVA_RpcGetCookie(rpc, &c), ZOVA_STATUS_OK);
  EXPECT_EQ(c, &cookie);
  EXPECT_EQ(ZOVA_RpcGetCallMessage(rpc), second.get());
  EXPECT_STREQ(ZOVA_RpcGetCorrelationId(rpc), secondId.c_str());
  EXPECT_EQ(ZOVA_RpcGetConnection(rpc), s.client.get());
  Ref m;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(s.client, m.out(), 0), ZOVA_STATUS_OK);
  EXPECT_EQ(body(m), "unrelated call");
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(s.client), ZOVA_STATUS_OK);
  EXPECT_EQ(callbacks, 1);
}

TEST(RpcTest, TimeOutZeroFailsAtTheNextProcessing) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  Ref call = newCall("svc");
  Ref rpc;
  ASSERT_EQ(ZOVA_RpcSend(s.client, call, 0, rpc.out(), nullptr), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_RpcGetStatus(rpc), ZOVA_RPC_FAILED);  // sending processed the connection once
  EXPECT_EQ(ZOVA_RpcWaitForCompletion(rpc, 0), ZOVA_STATUS_TIMEOUT);
}

TEST(RpcTest, FailedSendLeavesThePendingTableAndCallsBackOnce) {
  Ref c = newConnection();
  Ref call = newCall("svc");
  static std::atomic<int> calls, status;
  calls = 0;
  ASSERT_EQ(ZOVA_RpcSendCb(
                c, call, -1,
                [](ZOVA_Rpc rpc, void*) {
                  ++calls;
                  status = ZOVA_RpcGetStatus(rpc);
                },
                nullptr),
            ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(calls, 0);
  uint32_t bits = 0;
  ASSERT_EQ(ZOVA_ConnectionGetQueueState(c, &bits), ZOVA_STATUS_OK);
  EXPECT_EQ(bits, 6u);
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(c), ZOVA_STATUS_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status, ZOVA_RPC_FAILED);
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(c), ZOVA_STATUS_OK);
  EXPECT_EQ(calls, 1);
  // The same call message may be sent again at once: nothing of the failed send stayed registered.
  Ref rpc;
  EXPECT_EQ(ZOVA_RpcSend(c, call, -1, rpc.out(), nullptr), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_RpcSend(c, call, -1, rpc.out(), nullptr), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(rpc.get(), nullptr);
}

// Refused before it was registered (the same call is still pending): the callback still runs, once.
TEST(RpcTest, CallbackOfACallRefusedBeforeRegisteringRunsOnce) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  Ref call = newCall("svc"), first;
  ASSERT_EQ(ZOVA_RpcSend(s.client, call, -1, first.out(), nullptr), ZOVA_STATUS_OK);
  static std::atomic<int> calls, status;
  calls = 0;
  ASSERT_EQ(ZOVA_RpcSendCb(
                s.client, call, -1,
                [](ZOVA_Rpc rpc, void*) {
                  ++calls;
                  status = ZOVA_RpcGetStatus(rpc);
                },
                nullptr),
            ZOVA_STATUS_UNKNOWN);
  EXPECT_EQ(calls, 0);
  ZOVA_ConnectionDispatchQueue(s.client);
  ZOVA_ConnectionDispatchQueue(s.client);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status, ZOVA_RPC_FAILED);
  EXPECT_EQ(ZOVA_RpcGetStatus(first), ZOVA_RPC_PENDING);
}

TEST(DrivingTest, ASecondThreadDrivingTheConnectionGetsInvalidState) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  std::string id = ZOVA_ConnectionGetId(s.client);
  auto receiver = std::async(std::launch::async, [&] {
    Ref m;
    ZOVA_Status st = ZOVA_ConnectionReceiveMessage(s.client, m.out(), kPatientMs);
    return std::make_pair(st, body(m));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Ref call = newCall("svc");
  Ref rpc;
  EXPECT_EQ(ZOVA_ConnectionProcessIO(s.client), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_ConnectionSendMessage(s.client, call), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_RpcSend(s.client, call, 1000, rpc.out(), nullptr), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_ConnectionFlush(s.client, 0), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_ConnectionWaitForIO(s.client, 0), ZOVA_STATUS_INVALID_STATE);
  s.broker->deliver({id, "", "", "", {}, "for the receiver"});
  auto [st, text] = receiver.get();
  EXPECT_EQ(st, ZOVA_STATUS_OK);
  EXPECT_EQ(text, "for the receiver");
  EXPECT_EQ(ZOVA_ConnectionSendMessage(s.client, call), ZOVA_STATUS_OK);  // free again
}

TEST(EventLoopTest, WaitersAreWokenWhenTheConnectionCloses) {
  SocketPair sockets;
  ScriptedBroker broker(sockets.takeB());
  EventLoop loop;
  ASSERT_EQ(
      ZOVA_ConnectionConnectSocket(loop.connection, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
      ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_ConnectionFlush(loop.connection, 0), ZOVA_STATUS_NOT_ALLOWED);
  loop.start();
  Ref call = newCall("svc");
  Ref rpc;
  ASSERT_EQ(ZOVA_RpcSend(loop.connection, call, -1, rpc.out(), nullptr), ZOVA_STATUS_OK);
  auto receiver = std::async(std::launch::async, [&] {
    Ref m;
    return ZOVA_ConnectionReceiveMessage(loop.connection, m.out(), -1);
  });
  auto waiter = std::async(std::launch::async, [&] { return ZOVA_RpcWaitForCompletion(rpc, -1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  broker.closeConnection();
  ASSERT_EQ(receiver.wait_for(std::chrono::milliseconds(kPatientMs)), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kPatientMs)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), ZOVA_STATUS_TIMEOUT);
  EXPECT_EQ(waiter.get(), ZOVA_STATUS_TIMEOUT);
  EXPECT_EQ(stateOf(loop.connection), ZOVA_STATE_DISCONNECTED);
}

// A message sent on an event-loop connection leaves from the sending thread while the application's loop
// sleeps, and what the broker sent meanwhile stays for the loop to read. The send leaves the loop nothing to
// write and no deadline to wake for, so the notify function does not run.
TEST(EventLoopTest, SendingWritesAtOnceAndLeavesReadingToTheLoop) {
  SocketPair sockets;
  ScriptedBroker broker(sockets.takeB());
  EventLoop loop;  // never started: nothing drives the connection after the connect
  ASSERT_EQ(
      ZOVA_ConnectionConnectSocket(loop.connection, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
      ZOVA_STATUS_OK);
  uint64_t notified = 0;
  ssize_t n = ::read(loop.wake, &notified, sizeof notified);  // what the connect signalled
  (void)n;
  broker.deliver({ZOVA_ConnectionGetId(loop.connection), "", "", "", {}, "waiting"});
  ASSERT_TRUE(broker.waitFor([&] { return broker.state() == AMQP_STATE_OPEN; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the delivery reaches the client's socket

  Ref call = newCall("svc", "Sent");
  ASSERT_EQ(ZOVA_ConnectionSendMessage(loop.connection, call), ZOVA_STATUS_OK);
  EXPECT_TRUE(broker.waitFor([&] { return broker.published().size() == 1; }));
  EXPECT_EQ(::read(loop.wake, &notified, sizeof notified), -1);  // not signalled
  uint32_t bits = 0;
  ASSERT_EQ(ZOVA_ConnectionGetQueueState(loop.connection, &bits), ZOVA_STATUS_OK);
  EXPECT_EQ(bits, 2u);  // the delivery was not read by the sender
  testsupport::waitUntil([&] {
    ZOVA_ConnectionProcessIO(loop.connection);
    ZOVA_ConnectionGetQueueState(loop.connection, &bits);
    return (bits & ZOVA_QUEUE_MESSAGES) != 0;
  });
  Ref m;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(loop.connection, m.out(), 0), ZOVA_STATUS_OK);
  EXPECT_EQ(body(m), "waiting");
}

// An event-loop connection to the scripted broker whose loop trusts the watch alone: it waits with no time
// limit of its own, so only the socket, the watch's deadline and the notify function wake it.
struct WatchTrustingLoop {
  SocketPair sockets;
  ScriptedBroker broker{sockets.takeB()};
  EventLoop loop;

  WatchTrustingLoop() {
    loop.maxWaitMs = -1;
    EXPECT_EQ(
        ZOVA_ConnectionConnectSocket(loop.connection, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
        ZOVA_STATUS_OK);
    loop.start();
    // Once it took a watch, the loop waits on it until something wakes it.
    testsupport::waitUntil([&] { return loop.watches > 0; });
    EXPECT_GT(loop.watches, 0);
  }
};

// Calls sent while the loop sleeps on its last watch, in order; those with a short time-out fail in time
// whatever deadlines the loop already waits for, the others stay pending.
TEST(EventLoopTest, ACallsDeadlineWakesALoopThatTrustsTheWatch) {
  const std::vector<std::vector<int>> cases = {
      {300}, {-1, 300}, {60000, 300}, {300, 60000, 200}, {60000, -1, 250, 60000}};
  for (const auto& timeouts : cases) {
    WatchTrustingLoop t;
    std::vector<Ref> calls, rpcs;
    for (int timeoutMs : timeouts) {
      calls.push_back(newCall("svc"));
      rpcs.emplace_back();
      ASSERT_EQ(ZOVA_RpcSend(t.loop.connection, calls.back(), timeoutMs, rpcs.back().out(), nullptr),
                ZOVA_STATUS_OK);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop took its watch again if woken
    }
    for (size_t i = 0; i < timeouts.size(); ++i) {
      bool shortCall = timeouts[i] >= 0 && timeouts[i] < 1000;
      // Generous: a call only misses its time when nothing wakes the loop at all.
      if (shortCall) {
        EXPECT_EQ(ZOVA_RpcWaitForCompletion(rpcs[i], 5000), ZOVA_STATUS_TIMEOUT);
      }
      EXPECT_EQ(ZOVA_RpcGetStatus(rpcs[i]), shortCall ? ZOVA_RPC_FAILED : ZOVA_RPC_PENDING)
          << "call " << i << " with time-out " << timeouts[i];
    }
  }
}

// A message larger than the socket takes at once: the sending thread writes what it can and the loop, told
// to take the watch again, writes the rest once the broker reads.
TEST(EventLoopTest, OutputTheSenderLeftQueuedIsWrittenByTheLoop) {
  WatchTrustingLoop t;
  std::string large(4 << 20, 'x');
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i / 4096 % 26);
  Ref call = newCall("svc", "Large");
  ASSERT_EQ(ZOVA_MessageSetData(call, large.data(), static_cast<uint32_t>(large.size())), ZOVA_STATUS_OK);
  {
    auto held = t.broker.hold();  // nothing is read meanwhile: the socket fills up
    ASSERT_EQ(ZOVA_ConnectionSendMessage(t.loop.connection, call), ZOVA_STATUS_OK);
  }
  // The body arrives as the loop writes it. A loop that stopped writing leaves it short for good; on a loaded
  // machine a whole transfer can take long, so only a wait in which nothing more arrived fails.
  for (size_t got = 0; got < large.size();) {
    const size_t before = got;
    ASSERT_TRUE(t.broker.waitFor([&] { return (got = t.broker.lastBodyBytes()) > before; }, kPatientMs))
        << "the output stopped after " << got << " of " << large.size() << " bytes";
  }
  ASSERT_EQ(t.broker.published().size(), 1u);
  EXPECT_TRUE(t.broker.published()[0].body == large);
}

// A call refused while another with the same message is pending calls back from the loop's dispatch, also
// when the loop sleeps with nothing to wait for.
TEST(EventLoopTest, ACallbackOfARefusedCallIsDispatchedByTheLoop) {
  WatchTrustingLoop t;
  static std::atomic<int> calledBack;
  calledBack = 0;
  auto callback = [](ZOVA_Rpc, void*) { ++calledBack; };
  Ref call = newCall("svc");
  ASSERT_EQ(ZOVA_RpcSendCb(t.loop.connection, call, -1, callback, nullptr), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_RpcSendCb(t.loop.connection, call, -1, callback, nullptr), ZOVA_STATUS_UNKNOWN);
  testsupport::waitUntil([&] { return calledBack != 0; });
  EXPECT_EQ(calledBack, 1);
}

TEST(EventLoopTest, WatchQueueStateAndDeadlines) {
  SocketPair sockets;
  ScriptedBroker broker(sockets.takeB());
  EventLoop loop;
  ZOVA_Watch w{};
  uint32_t ms = 0, bits = 0;
  EXPECT_EQ(ZOVA_ConnectionGetWatch(loop.connection, &w, &ms), ZOVA_STATUS_INVALID_STATE);  // not connected
  ASSERT_EQ(
      ZOVA_ConnectionConnectSocket(loop.connection, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
      ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionGetWatch(loop.connection, &w, &ms), ZOVA_STATUS_OK);
  EXPECT_EQ(ms, 0xFFFFFFFFu);  // nothing pending, no deadline
  EXPECT_GE(w.socket, 0);
  EXPECT_TRUE(w.events & ZOVA_WATCH_READ);
  ASSERT_EQ(ZOVA_ConnectionGetQueueState(loop.connection, &bits), ZOVA_STATUS_OK);
  EXPECT_EQ(bits, 2u);

  // A pending call's deadline shows in the watch.
  Ref call = newCall("svc"), rpc;
  ASSERT_EQ(ZOVA_RpcSend(loop.connection, call, 500, rpc.out(), nullptr), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionGetWatch(loop.connection, &w, &ms), ZOVA_STATUS_OK);
  EXPECT_LE(ms, 500u);
  EXPECT_GT(ms, 300u);

  // A message received: bits 1, 2 and 4; taking it leaves the completed call's work (after expiry).
  broker.deliver({ZOVA_ConnectionGetId(loop.connection), "", "", "", {}, "m"});
  testsupport::waitUntil([&] {
    ZOVA_ConnectionProcessIO(loop.connection);
    ZOVA_ConnectionGetQueueState(loop.connection, &bits);
    return (bits & ZOVA_QUEUE_MESSAGES) != 0;
  });
  EXPECT_EQ(bits, 7u);
  Ref m;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(loop.connection, m.out(), 0), ZOVA_STATUS_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ZOVA_ConnectionProcessIO(loop.connection);
  EXPECT_EQ(ZOVA_RpcGetStatus(rpc), ZOVA_RPC_FAILED);
  ASSERT_EQ(ZOVA_ConnectionGetQueueState(loop.connection, &bits), ZOVA_STATUS_OK);
  EXPECT_EQ(bits, 6u);
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(loop.connection), ZOVA_STATUS_OK);
  ZOVA_ConnectionGetQueueState(loop.connection, &bits);
  EXPECT_EQ(bits, 2u);
}

TEST(LogTest, EntriesReachTheHandlerWithoutThePassword) {
  static std::mutex lock;
  static std::vector<std::string> entries;
  entries.clear();
  ZOVA_SetLogHandler(
      [](const char* module, int level, const char* text, void*) {
        std::lock_guard<std::mutex> g(lock);
        entries.push_back(std::string(module) + "/" + std::to_string(level) + ": " + text);
      },
      nullptr);
  {
    Scripted s;
    ASSERT_EQ(ZOVA_ConnectionSetLogin(s.client, "user", "Sup3rSecret"), ZOVA_STATUS_OK);
    s.broker = std::make_unique<ScriptedBroker>(s.sockets.takeB());
    ASSERT_EQ(ZOVA_ConnectionConnectSocket(s.client, s.sockets.takeA(),
                                           ZOVA_CONNECT_CLOSE_SOCKET | ZOVA_CONNECT_TRACE, kPatientMs),
              ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_ConnectionSetLogin(s.client, "u", "p"), ZOVA_STATUS_INVALID_STATE);
  }
  ZOVA_SetLogHandler(nullptr, nullptr);
  std::lock_guard<std::mutex> g(lock);
  bool sawTrace = false;
  for (const auto& e : entries) {
    EXPECT_THAT(e, ::testing::Not(HasSubstr("Sup3rSecret")));
    EXPECT_EQ(e.back(), '\n') << e;
    sawTrace |= e.rfind("amqp/2: sending channel 0 connection.start-ok", 0) == 0;
  }
  EXPECT_TRUE(sawTrace);
}

// Properties that cannot travel in one frame are refused before anything is sent; the message stays open.
TEST(SendTest, OversizedHeaderTableIsRefusedAndTheMessageStaysUsable) {
  Scripted s;
  ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
  std::string huge(300000, 'h');
  for (bool asCall : {false, true}) {
    SCOPED_TRACE(asCall ? "remote call" : "plain send");
    Ref call = newCall("svc");
    ASSERT_EQ(ZOVA_MessageSetStringProperty(call, "big", huge.c_str()), ZOVA_STATUS_OK);
    if (asCall) {
      Ref rpc;
      EXPECT_EQ(ZOVA_RpcSend(s.client, call, 5000, rpc.out(), nullptr), ZOVA_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(rpc.get(), nullptr);
    } else {
      EXPECT_EQ(ZOVA_ConnectionSendMessage(s.client, call), ZOVA_STATUS_INVALID_ARGUMENT);
    }
    EXPECT_THAT(lastError(s.client), HasSubstr("frame maximum of 131072 bytes"));
    EXPECT_EQ(stateOf(s.client), ZOVA_STATE_CONNECTED);
    // Still unsent: its body can be set, and with a smaller property it goes out.
    EXPECT_EQ(ZOVA_MessageSetData(call, "ok", 2), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_MessageSetStringProperty(call, "big", "small"), ZOVA_STATUS_OK);
    Ref rpc;
    EXPECT_EQ(asCall ? ZOVA_RpcSend(s.client, call, 5000, rpc.out(), nullptr)
                     : ZOVA_ConnectionSendMessage(s.client, call),
              ZOVA_STATUS_OK);
    EXPECT_EQ(s.publishedId(asCall ? 1 : 0), ZOVA_MessageGetMessageId(call));
    // Sent: the body stays as it went out, and a body offered for it stays the caller's.
    static int released;
    released = 0;
    static char other[] = "other";
    EXPECT_EQ(ZOVA_MessageSetData(call, "no", 2), ZOVA_STATUS_INVALID_STATE);
    EXPECT_EQ(ZOVA_MessageSetDataEx(
                  call, other, 5, [](void*) { ++released; }, nullptr),
              ZOVA_STATUS_INVALID_STATE);
    EXPECT_EQ(ZOVA_MessageGetLastStatus(call), ZOVA_STATUS_INVALID_STATE);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(body(call), "ok");
  }
  EXPECT_EQ(s.broker->published().size(), 2u);
}

// Five complete messages ("m0" to "m4") on the channel, then what ends the connection: a connection.close
// with the code, or, with code 0, a frame that breaks the stream. All of it goes out in one write.
std::vector<uint8_t> fiveMessagesThenEnd(uint16_t ch, uint32_t method, const std::string& key,
                                         uint16_t code) {
  platform::amqp::internal::Writer w;
  for (int i = 0; i < 5; ++i) {
    std::string text = "m" + std::to_string(i);
    if (method == AMQP_BASIC_DELIVER_METHOD) {
      writeDelivery(w, ch, key, static_cast<uint64_t>(i + 1), 2, text);
      continue;
    }
    AMQP_BasicPublishArgs p{};
    p.exchange = amqp_bytes_cstring("zvq.topic");
    p.routingKey = amqp_bytes_cstring(key.c_str());
    EXPECT_TRUE(platform::amqp::internal::encodeMethodFrame(w, ch, method, &p));
    EXPECT_TRUE(platform::amqp::internal::encodeHeaderFrame(w, ch, 2, nullptr));
    platform::amqp::internal::encodeBodyFrameHeader(w, ch, 2);
    w.raw(text.data(), 2);
    w.u8(platform::amqp::internal::kFrameEnd);
  }
  if (code) {
    AMQP_ConnectionCloseArgs close{};
    close.replyCode = code;
    close.replyText = amqp_bytes_cstring("CONNECTION_FORCED - broker forced connection closure");
    EXPECT_TRUE(platform::amqp::internal::encodeMethodFrame(w, 0, AMQP_CONNECTION_CLOSE_METHOD, &close));
  } else {
    platform::amqp::internal::encodeBodyFrameHeader(w, ch, 2);
    w.raw("xx", 2);
    w.u8(0x00);  // not the frame end
  }
  return w.data();
}

// Receives until nothing more comes; the bodies in order.
std::vector<std::string> drain(ZOVA_Connection c) {
  std::vector<std::string> got;
  for (;;) {
    Ref m;
    if (ZOVA_ConnectionReceiveMessage(c, m.out(), 2000) != ZOVA_STATUS_OK) return got;
    got.push_back(body(m));
  }
}

TEST(ReceiveTest, MessagesArrivingWithTheCloseAreHandedOutFirst) {
  const std::vector<std::string> all = {"m0", "m1", "m2", "m3", "m4"};
  for (uint16_t code : {uint16_t{320}, uint16_t{0}}) {
    SCOPED_TRACE(code);
    Scripted s;
    ASSERT_EQ(s.connect(), ZOVA_STATUS_OK);
    s.broker->sendRaw(fiveMessagesThenEnd(s.broker->channelId(), AMQP_BASIC_DELIVER_METHOD,
                                          ZOVA_ConnectionGetId(s.client), code));
    EXPECT_EQ(drain(s.client), all);
    EXPECT_EQ(stateOf(s.client) >= ZOVA_STATE_DISCONNECTING, true);
    // The broker's text already names its code: the reason names it once.
    if (code) {
      EXPECT_THAT(lastError(s.client), HasSubstr(": 320 CONNECTION_FORCED - broker forced"));
    }
  }
}

// ---- server mode ----

TEST(ServerModeTest, ZovaAgainstZovaOverASocketPair) {
  SocketPair sockets;
  Ref server = newConnection(), client = newConnection();
  // The server is driven by its own thread: connecting, then answering one call and sending a signal.
  auto serverSide = std::async(std::launch::async, [&] {
    ZOVA_Status st = ZOVA_ConnectionConnectSocket(
        server, sockets.takeB(), ZOVA_CONNECT_SERVER | ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs);
    EXPECT_EQ(st, ZOVA_STATUS_OK);
    if (st != ZOVA_STATUS_OK) return;
    answerOneCall(server);
    Ref signal;
    EXPECT_EQ(ZOVA_MessageNewSignal("news.server", signal.out()), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_ConnectionSendMessage(server, signal), ZOVA_STATUS_OK);
  });
  ASSERT_EQ(ZOVA_ConnectionConnectSocket(client, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
            ZOVA_STATUS_OK);
  Ref call = newCall("any.service");
  ASSERT_EQ(ZOVA_MessageSetData(call, "ping", 4), ZOVA_STATUS_OK);
  Ref rpc, reply, signal;
  ASSERT_EQ(ZOVA_RpcSend(client, call, kPatientMs, rpc.out(), nullptr), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcWaitForCompletion(rpc, kPatientMs), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcGetReply(rpc, reply.out()), ZOVA_STATUS_OK);
  EXPECT_EQ(body(reply), "ping");
  serverSide.get();
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(client, signal.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetTopic(signal), "news.server");

  // The server's side of the close is driven by a receive that ends when the connection does.
  auto start = std::chrono::steady_clock::now();
  auto serverEnd = std::async(std::launch::async, [&] {
    Ref none;
    return ZOVA_ConnectionReceiveMessage(server, none.out(), 5000);
  });
  EXPECT_EQ(ZOVA_ConnectionDisconnect(client, 0, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(serverEnd.get(), ZOVA_STATUS_TIMEOUT);
  EXPECT_LT(secondsSince(start), 4.0);
  EXPECT_EQ(stateOf(server), ZOVA_STATE_DISCONNECTED);
  EXPECT_EQ(stateOf(client), ZOVA_STATE_DISCONNECTED);
}

// A zova server on one end of a socket pair and a plain AMQP client on the other, with one channel open.
struct ServerAndPeer {
  SocketPair sockets;
  Ref server = newConnection();
  AMQP_Connection* peer = nullptr;
  AMQP_Channel* ch = nullptr;

  ~ServerAndPeer() {
    if (ch) AMQP_HandleUnref(ch);
    if (peer) AMQP_HandleUnref(peer);
  }

  // Drives the client until pred holds.
  bool pump(const std::function<bool()>& pred) {
    return testsupport::waitUntil([&] {
      if (pred()) return true;
      AMQP_ConnectionProcessIO(peer);
      AMQP_ConnectionWaitForIO(peer, 10);
      return false;
    });
  }

  void open() {
    auto serverUp = std::async(std::launch::async, [&] {
      return ZOVA_ConnectionConnectSocket(server, sockets.takeB(),
                                          ZOVA_CONNECT_SERVER | ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs);
    });
    ASSERT_EQ(AMQP_ConnectionCreate(&peer, nullptr, 0, 0x20000, 0), AMQP_STATUS_OK);
    ASSERT_EQ(AMQP_ConnectionConnectSocket(peer, sockets.a, nullptr, 0), AMQP_STATUS_OK);
    ASSERT_TRUE(pump([&] {
      int st = 0;
      AMQP_ConnectionGetState(peer, &st);
      return st == AMQP_STATE_OPEN;
    }));
    ASSERT_EQ(serverUp.get(), ZOVA_STATUS_OK);
    ASSERT_EQ(AMQP_ConnectionOpenChannel(peer, &ch), AMQP_STATUS_OK);
  }
};

// A peer that publishes and closes in one write: the server hands out every message before the close.
TEST(ServerModeTest, MessagesPublishedWithTheCloseAreHandedOutFirst) {
  ServerAndPeer pair;
  ASSERT_NO_FATAL_FAILURE(pair.open());
  Ref& server = pair.server;
  AMQP_Connection* peer = pair.peer;
  AMQP_Channel* ch = pair.ch;
  ASSERT_EQ(AMQP_ConnectionFlush(peer, kPatientMs), AMQP_STATUS_OK);
  auto bytes = fiveMessagesThenEnd(AMQP_ChannelGetId(ch), AMQP_BASIC_PUBLISH_METHOD, "news", 200);
  ASSERT_EQ(::write(pair.sockets.a, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(drain(server), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(stateOf(server), ZOVA_STATE_DISCONNECTED);
}

// The server mode against a plain AMQP client: consumer tags and delivery tags as a broker gives them.
TEST(ServerModeTest, ConsumerTagsAndDeliveryTagsAsABrokerGivesThem) {
  const struct {
    const char* asked;
    const char* given;
  } cases[] = {{"my.tag", "my.tag"}, {"", "zova.consumer"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.asked);
    ServerAndPeer pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    Ref& server = pair.server;
    AMQP_Channel* ch = pair.ch;
    auto pump = [&](const std::function<bool()>& pred) { return pair.pump(pred); };
    std::vector<AMQP_Frame*> frames;
    auto next = [&]() -> AMQP_Frame* {
      AMQP_Frame* f = nullptr;
      pump([&] {
        Ref none;
        ZOVA_ConnectionReceiveMessage(server, none.out(), 5);  // drives the server
        return f || AMQP_ChannelReceive(ch, &f) == AMQP_STATUS_OK;
      });
      if (f) frames.push_back(f);
      return f;
    };
    AMQP_Frame* f = next();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->payload.method.id, AMQP_CHANNEL_OPEN_OK_METHOD);

    Ref signal;
    ASSERT_EQ(ZOVA_MessageNewSignal("t", signal.out()), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_ConnectionSendMessage(server, signal), ZOVA_STATUS_INVALID_STATE);  // nobody consumes yet

    ASSERT_EQ(AMQP_BasicConsume(ch, amqp_bytes_cstring("zova.client"), amqp_bytes_cstring(tc.asked), 0, 1, 0,
                                0, nullptr),
              AMQP_STATUS_OK);
    f = next();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->payload.method.id, AMQP_BASIC_CONSUME_OK_METHOD);
    EXPECT_EQ(str(static_cast<AMQP_BasicConsumeOkArgs*>(f->payload.method.args)->consumerTag), tc.given);

    for (uint64_t expected = 1; expected <= 2; ++expected) {
      Ref s2;
      ASSERT_EQ(ZOVA_MessageNewSignal("t", s2.out()), ZOVA_STATUS_OK);
      ASSERT_EQ(ZOVA_ConnectionSendMessage(server, s2), ZOVA_STATUS_OK);
      do {
        f = next();
      } while (f && f->type != AMQP_FRAME_METHOD);
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(f->payload.method.id, AMQP_BASIC_DELIVER_METHOD);
      const auto& d = *static_cast<AMQP_BasicDeliverArgs*>(f->payload.method.args);
      EXPECT_EQ(str(d.consumerTag), tc.given);
      EXPECT_EQ(d.deliveryTag, expected);
    }
    for (AMQP_Frame* fr : frames) AMQP_FreeFrame(fr);
  }
}

}  // namespace
