// Topic subscriptions against the scripted broker: binds refused or cut off by a channel close, spent
// subscriptions, churn, and subscriptions whose connection closed or went.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/zova/lib/zova_testing.h"
#include "tests/apps/zova/lib/scripted_broker.h"
#include "tests/apps/zova/lib/scripted_client.h"
#include "tests/apps/zova/lib/zova_test_util.h"
#include "tests/support/wait_until.h"

using namespace zovatest;

namespace {

struct Freed {
  int count = 0;
};

void noteSignal(ZOVA_Connection, ZOVA_Message, void*) {}

void countFree(void* data) {
  ++static_cast<Freed*>(data)->count;
}

std::string bindKey(AMQP_Frame* f, uint32_t method) {
  if (f->type != AMQP_FRAME_METHOD || f->payload.method.id != method) return "";
  const void* args = f->payload.method.args;
  if (method == AMQP_QUEUE_UNBIND_METHOD) {
    const auto* u = static_cast<const AMQP_QueueUnbindArgs*>(args);
    return str(u->exchange) == "zvq.topic" ? str(u->routingKey) : "";
  }
  const auto* a = static_cast<const AMQP_QueueBindArgs*>(args);
  return str(a->exchange) == "zvq.topic" ? str(a->routingKey) : "";
}

void closeNaming(ScriptedBroker& b, uint16_t code, const char* text, uint32_t method) {
  AMQP_ChannelCloseArgs a{};
  a.replyCode = code;
  a.replyText = amqp_bytes_cstring(text);
  a.classId = static_cast<uint16_t>(method >> 16);
  a.methodId = static_cast<uint16_t>(method & 0xFFFF);
  b.send(AMQP_CHANNEL_CLOSE_METHOD, &a);
}

TEST(BrokerMethodTest, RefusedTopicBindLeavesHeldSubscriptionsSafe) {
  Scripted s;
  // The broker refuses binds of "bad.*" topics the way a missing exchange is refused: closing the channel.
  ASSERT_EQ(s.connect([](ScriptedBroker& b, AMQP_Frame* f) {
    if (bindKey(f, AMQP_QUEUE_BIND_METHOD).rfind("bad.", 0) != 0) return false;
    closeNaming(b, 404, "NOT_FOUND - no exchange 'zvq.topic'", AMQP_QUEUE_BIND_METHOD);
    return true;
  }),
            ZOVA_STATUS_OK);
  // A refused waited-for subscription hands nothing out and keeps nothing: the data stays the caller's.
  Freed freed;
  for (ZOVA_HandlerFunc handler : {noteSignal, static_cast<ZOVA_HandlerFunc>(nullptr)}) {
    auto* waited = reinterpret_cast<ZOVA_TopicSubscription*>(&freed);
    EXPECT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "bad.one", handler, &freed, countFree, &waited, nullptr,
                                        nullptr, kPatientMs),
              ZOVA_STATUS_CALL_FAILED);
    EXPECT_EQ(waited, nullptr);
  }
  EXPECT_EQ(freed.count, 0);

  // The callback form, with a handler and the shared subscription held while the bind is pending.
  struct Seen {
    int runs = 0;
    int type = 0;
  } seen;
  ZOVA_TopicSubscription *withHandler = nullptr, *shared = nullptr;
  auto callback = [](ZOVA_Rpc rpc, void* cookie) {
    auto* k = static_cast<Seen*>(cookie);
    ++k->runs;
    ZOVA_Message answer = nullptr;
    if (ZOVA_RpcGetReply(rpc, &answer) == ZOVA_STATUS_OK && answer) k->type = ZOVA_MessageGetType(answer);
    ZOVA_HandleUnref(answer);
  };
  ASSERT_EQ(ZOVA_BrokerTopicSubscribeCb(s.client, "bad.two", noteSignal, &freed, countFree, &withHandler,
                                        callback, &seen, kPatientMs),
            ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_BrokerTopicSubscribeCb(s.client, "bad.two", nullptr, nullptr, nullptr, &shared, callback,
                                        &seen, kPatientMs),
            ZOVA_STATUS_OK);
  ASSERT_TRUE(pumpUntil(s.client, [&] { return seen.runs == 2; }));
  EXPECT_EQ(seen.type, ZOVA_MESSAGE_ERROR);
  EXPECT_EQ(freed.count, 1);  // the handler stood, so it went with the topic, once
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(withHandler, nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(shared, nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(freed.count, 1);
  EXPECT_EQ(stateOf(s.client), ZOVA_STATE_CONNECTED);  // the channel was reopened
}

TEST(BrokerMethodTest, ChannelCloseNamingABindFailsItAndTheNextIsResent) {
  Scripted s;
  std::atomic<int> secondSeen{0}, unbinds{0};
  ASSERT_EQ(s.connect([&](ScriptedBroker& b, AMQP_Frame* f) {
    std::string key = bindKey(f, AMQP_QUEUE_BIND_METHOD);
    if (key == "t.first") return true;  // never answered: the channel close below names it
    if (key == "t.second") {
      if (++secondSeen == 1) return true;  // lost with the first channel
      b.send(AMQP_QUEUE_BIND_OK_METHOD, nullptr);
      return true;
    }
    if (!bindKey(f, AMQP_QUEUE_UNBIND_METHOD).empty()) {
      ++unbinds;
      b.send(AMQP_QUEUE_UNBIND_OK_METHOD, nullptr);
      return true;
    }
    return false;
  }),
            ZOVA_STATUS_OK);
  ZOVA_TopicSubscription *first = nullptr, *second = nullptr;
  Ref rpc1, rpc2;
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "t.first", nullptr, nullptr, nullptr, &first, rpc1.out(),
                                      nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "t.second", nullptr, nullptr, nullptr, &second, rpc2.out(),
                                      nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  ASSERT_TRUE(pumpUntil(s.client, [&] { return secondSeen == 1; }));
  closeNaming(*s.broker, 403, "ACCESS_REFUSED - not allowed", AMQP_QUEUE_BIND_METHOD);
  ASSERT_TRUE(pumpUntil(s.client, [&] {
    return ZOVA_RpcGetStatus(rpc1) != ZOVA_RPC_PENDING && ZOVA_RpcGetStatus(rpc2) != ZOVA_RPC_PENDING;
  }));
  // The named bind completed with the broker's error; the other one went out again on the new channel.
  Ref answer1, answer2;
  ASSERT_EQ(ZOVA_RpcGetReply(rpc1, answer1.out()), ZOVA_STATUS_OK);
  ASSERT_NE(answer1.get(), nullptr);
  EXPECT_EQ(ZOVA_MessageGetType(answer1), ZOVA_MESSAGE_ERROR);
  EXPECT_STREQ(ZOVA_MessageGetErrorName(answer1), "ACCESS_REFUSED");
  ASSERT_EQ(ZOVA_RpcGetReply(rpc2, answer2.out()), ZOVA_STATUS_OK);
  EXPECT_EQ(answer2.get(), nullptr);
  EXPECT_EQ(secondSeen, 2);
  EXPECT_EQ(stateOf(s.client), ZOVA_STATE_CONNECTED);
  ZOVA_ConnectionDispatchQueue(s.client);  // the bind callbacks: t.first goes, t.second is bound
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(first, nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(second, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(unbinds, 1);
}

// A spent subscription stays a tombstone until its connection goes: every further unsubscription of it is
// refused with 4, whichever way it was spent (run under the address sanitizer, a freed one shows).
TEST(BrokerMethodTest, SpentSubscriptionsGiveInvalidStateEveryTime) {
  Scripted s;
  ASSERT_EQ(s.connect([](ScriptedBroker& b, AMQP_Frame* f) {
    if (bindKey(f, AMQP_QUEUE_BIND_METHOD).rfind("bad.", 0) == 0) {
      closeNaming(b, 404, "NOT_FOUND - no exchange 'zvq.topic'", AMQP_QUEUE_BIND_METHOD);
      return true;
    }
    if (!bindKey(f, AMQP_QUEUE_UNBIND_METHOD).empty()) {
      b.send(AMQP_QUEUE_UNBIND_OK_METHOD, nullptr);
      return true;
    }
    return false;
  }),
            ZOVA_STATUS_OK);
  enum Kind { kShared, kHandler, kFailedBind };
  const struct {
    Kind kind;
    int extra;  // unsubscriptions after the subscription was spent
  } cases[] = {{kShared, 1}, {kShared, 2}, {kHandler, 1}, {kHandler, 2}, {kFailedBind, 1}, {kFailedBind, 2}};
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << tc.kind << ", " << tc.extra << " more");
    std::string topic = (tc.kind == kFailedBind ? "bad.t" : "t.") + std::to_string(++n);
    Freed freed;
    ZOVA_TopicSubscription* subs[2] = {};
    if (tc.kind == kFailedBind) {
      // Held through the callback form while the bind is refused.
      int runs = 0;
      auto done = [](ZOVA_Rpc, void* cookie) { ++*static_cast<int*>(cookie); };
      ASSERT_EQ(ZOVA_BrokerTopicSubscribeCb(s.client, topic.c_str(), noteSignal, &freed, countFree, &subs[0],
                                            done, &runs, kPatientMs),
                ZOVA_STATUS_OK);
      ASSERT_TRUE(pumpUntil(s.client, [&] { return runs == 1; }));
      EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(subs[0], nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
    } else {
      // Two holds: a shared subscription taken twice, or a handler subscription beside a second one.
      for (auto& sub : subs) {
        ASSERT_EQ(
            ZOVA_BrokerTopicSubscribe(s.client, topic.c_str(), tc.kind == kHandler ? noteSignal : nullptr,
                                      &freed, countFree, &sub, nullptr, nullptr, kPatientMs),
            ZOVA_STATUS_OK);
      }
      EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(subs[0], nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
      if (tc.kind == kShared) {
        EXPECT_EQ(subs[0], subs[1]);
        EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(subs[1], nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
      }
    }
    for (int i = 0; i < tc.extra; ++i) {
      EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(subs[0], nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
      EXPECT_EQ(ZOVA_BrokerTopicUnsubscribeCb(
                    subs[0], [](ZOVA_Rpc, void*) {}, nullptr, 1000),
                ZOVA_STATUS_INVALID_STATE);
    }
    EXPECT_EQ(freed.count, tc.kind == kShared ? 0 : 1);  // a handler's data goes once
    // The other handler subscription is still live and unsubscribes normally.
    if (tc.kind == kHandler) {
      EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(subs[1], nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
      EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(subs[1], nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
      EXPECT_EQ(freed.count, 2);
    }
  }
}

// Subscription slots: made in all, and live (made but not holding a spent subscription).
struct SlotCount {
  size_t made = 0, spent = 0;
  SlotCount() { ZOVA_TestSubscriptionSlots(&made, &spent); }
  size_t live() const { return made - spent; }
};

// The broker answers every unbind.
bool answerUnbinds(ScriptedBroker& b, AMQP_Frame* f) {
  if (bindKey(f, AMQP_QUEUE_UNBIND_METHOD).empty()) return false;
  b.send(AMQP_QUEUE_UNBIND_OK_METHOD, nullptr);
  return true;
}

// Subscribing and unsubscribing again and again beside a standing subscription reuses the spent ones' slots:
// what is kept stays flat, and a spent handle whose slot a later subscription took still gives 4.
TEST(TopicChurnTest, SpentSubscriptionsKeepOnlyReusedSlots) {
  Scripted s;
  ASSERT_EQ(s.connect(answerUnbinds), ZOVA_STATUS_OK);
  ZOVA_TopicSubscription* standing = nullptr;
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "churn.t", nullptr, nullptr, nullptr, &standing, nullptr,
                                      nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  SlotCount before;
  Freed freed;
  constexpr int kPairs = 100000;
  for (int i = 0; i < kPairs; ++i) {
    ZOVA_TopicSubscription* sub = nullptr;
    // A handler subscription of its own, or one more hold of the shared one.
    bool handler = i % 2 == 0;
    ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "churn.t", handler ? noteSignal : nullptr, &freed,
                                        countFree, &sub, nullptr, nullptr, kPatientMs),
              ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_BrokerTopicUnsubscribe(sub, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  }
  SlotCount after;
  EXPECT_LE(after.made, before.made + 1);
  EXPECT_LE(after.spent, before.spent + 1);
  EXPECT_EQ(after.live(), before.live());
  EXPECT_EQ(freed.count, kPairs / 2);

  ZOVA_TopicSubscription *old = nullptr, *reuser = nullptr;
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "churn.t", noteSignal, &freed, countFree, &old, nullptr,
                                      nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_BrokerTopicUnsubscribe(old, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "churn.t", noteSignal, &freed, countFree, &reuser, nullptr,
                                      nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  EXPECT_NE(old, reuser);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(old, nullptr, nullptr, 5000), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(reuser, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(standing, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(standing, nullptr, nullptr, 5000), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(SlotCount().live(), before.live() - 1);
  // A value never handed out is no subscription at all.
  EXPECT_EQ(
      ZOVA_BrokerTopicUnsubscribe(reinterpret_cast<ZOVA_TopicSubscription*>(&freed), nullptr, nullptr, 0),
      ZOVA_STATUS_INVALID_ARGUMENT);
}

// A slot reused as often as its generation counts (2^32 subscriptions, here made up by ageing the free slots)
// is retired instead of wrapping round: a handle spent before never names a later subscription.
TEST(TopicChurnTest, ASlotAtItsLastGenerationIsNotReused) {
  Scripted s;
  ASSERT_EQ(s.connect(answerUnbinds), ZOVA_STATUS_OK);
  ZOVA_TopicSubscription* standing = nullptr;
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "wrap.t", nullptr, nullptr, nullptr, &standing, nullptr,
                                      nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  Freed freed;
  // From 2^32 - 1 uses on (a full turn back to the spent handle's generation) to just short of the last one.
  for (uint64_t uses : {uint64_t{UINT32_MAX}, uint64_t{UINT32_MAX} - 1, uint64_t{UINT32_MAX} - 3}) {
    SCOPED_TRACE(testing::Message() << uses << " uses");
    ZOVA_TopicSubscription* spent = nullptr;
    ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "wrap.t", noteSignal, &freed, countFree, &spent, nullptr,
                                        nullptr, kPatientMs),
              ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_BrokerTopicUnsubscribe(spent, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
    ZOVA_TestAgeSubscriptionSlots(uses);
    std::vector<ZOVA_TopicSubscription*> later;
    for (int i = 0; i < 4; ++i) {
      later.push_back(nullptr);
      ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "wrap.t", noteSignal, &freed, countFree, &later.back(),
                                          nullptr, nullptr, kPatientMs),
                ZOVA_STATUS_OK);
      EXPECT_NE(later.back(), spent);
      ASSERT_EQ(ZOVA_BrokerTopicUnsubscribe(later.back(), nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
      EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(spent, nullptr, nullptr, 0), ZOVA_STATUS_INVALID_STATE);
    }
    for (ZOVA_TopicSubscription* sub : later) {
      EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(sub, nullptr, nullptr, 0), ZOVA_STATUS_INVALID_STATE);
    }
  }
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(standing, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
}

// Subscriptions still held when their connection is freed are freed with it; their handles give 4 after.
TEST(TopicLifetimeTest, HeldSubscriptionsGoWithTheirConnection) {
  SlotCount before;
  Freed freed;
  ZOVA_TopicSubscription *withHandler = nullptr, *shared = nullptr;
  {
    Scripted s;
    ASSERT_EQ(s.connect(answerUnbinds), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "held.t", noteSignal, &freed, countFree, &withHandler,
                                        nullptr, nullptr, kPatientMs),
              ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "held.u", nullptr, nullptr, nullptr, &shared, nullptr,
                                        nullptr, kPatientMs),
              ZOVA_STATUS_OK);
    EXPECT_EQ(SlotCount().live(), before.live() + 2);
  }
  EXPECT_EQ(freed.count, 1);
  EXPECT_EQ(SlotCount().live(), before.live());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(withHandler, nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
    EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(shared, nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
  }
  EXPECT_EQ(freed.count, 1);
}

// Once the connection closed no unbind can go out: the last hold of a topic is let go without one and gives
// 4 (what sending the unbind gives); holds before the last give 0 as ever.
TEST(TopicLifetimeTest, TheLastHoldOnAClosedConnectionIsLetGo) {
  enum Held { kShared, kHandler, kBoth, kBindPending };
  for (Held held : {kShared, kHandler, kBoth, kBindPending}) {
    SCOPED_TRACE(testing::Message() << "held " << held);
    Scripted s;
    ASSERT_EQ(s.connect([](ScriptedBroker& b, AMQP_Frame* f) {
      return bindKey(f, AMQP_QUEUE_BIND_METHOD) == "never.t" || answerUnbinds(b, f);
    }),
              ZOVA_STATUS_OK);
    SlotCount before;
    Freed freed;
    int bindAnswers = 0;
    std::vector<ZOVA_TopicSubscription*> subs;
    auto take = [&](ZOVA_HandlerFunc handler) {
      subs.push_back(nullptr);
      if (held == kBindPending) {
        ASSERT_EQ(ZOVA_BrokerTopicSubscribeCb(
                      s.client, "never.t", handler, &freed, countFree, &subs.back(),
                      [](ZOVA_Rpc, void* cookie) { ++*static_cast<int*>(cookie); }, &bindAnswers, -1),
                  ZOVA_STATUS_OK);
      } else {
        ASSERT_EQ(ZOVA_BrokerTopicSubscribe(s.client, "closed.t", handler, &freed, countFree, &subs.back(),
                                            nullptr, nullptr, kPatientMs),
                  ZOVA_STATUS_OK);
      }
    };
    if (held != kShared) take(noteSignal);
    if (held == kShared || held == kBoth) take(nullptr);
    s.broker->closeConnection();
    // Driven without dispatching, so that a pending bind is failed but its answer not yet handled.
    testsupport::waitUntil([&] {
      if (stateOf(s.client) == ZOVA_STATE_DISCONNECTED) return true;
      ZOVA_ConnectionProcessIO(s.client);
      ZOVA_ConnectionWaitForIO(s.client, 10);
      return false;
    });
    ASSERT_EQ(stateOf(s.client), ZOVA_STATE_DISCONNECTED);
    for (size_t i = 0; i < subs.size(); ++i) {
      bool last = i + 1 == subs.size();
      EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(subs[i], nullptr, nullptr, kPatientMs),
                last ? ZOVA_STATUS_INVALID_STATE : ZOVA_STATUS_OK);
    }
    for (ZOVA_TopicSubscription* sub : subs) {
      EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(sub, nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
    }
    EXPECT_EQ(SlotCount().live(), before.live());
    EXPECT_EQ(freed.count, held == kShared ? 0 : 1);
    ZOVA_ConnectionDispatchQueue(s.client);  // a pending bind's failure is handled now, once
    EXPECT_EQ(bindAnswers, held == kBindPending ? 1 : 0);
    EXPECT_EQ(SlotCount().live(), before.live());
  }
}

}  // namespace
