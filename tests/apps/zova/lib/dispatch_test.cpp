// Handler dispatch on a zova connection in server mode, fed by a zova client over a socket pair: which
// handler each message reaches, the interposer, completion callbacks before messages, handlers that call back
// into the library, and service names and topics completing at once without a broker.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/apps/zova/lib/zova_test_util.h"
#include "tests/support/wait_until.h"

using namespace zovatest;

namespace {

// What the handlers of one test saw, in order.
struct Log {
  // Each handler run appends one entry of the form "name:topic-or-method", and each release of a
  // registration's data adds one to freed, so a test can check both the order of runs and the
  // number of releases.
  std::vector<std::string> entries;
  int freed = 0;
};

// Per-registration data built by tag(); once handed to a register call, it is deleted through
// freeTagged when the library releases it.
struct Tagged {
  Log* log;
  std::string name;
};

// Prefers the topic and falls back to the method name, with "-" when neither is set; a signal on
// "news.local" given to a record tagged "h0" logs "h0:news.local", and a call ToA given to "objA"
// logs "objA:ToA".
void record(ZOVA_Connection, ZOVA_Message m, void* data) {
  auto* t = static_cast<Tagged*>(data);
  const char* what = ZOVA_MessageGetTopic(m) ? ZOVA_MessageGetTopic(m) : ZOVA_MessageGetMethodName(m);
  t->log->entries.push_back(t->name + ":" + (what ? what : "-"));
}

// Counts the release before deleting, so log.freed tells how many registrations the library has
// let go of.
void freeTagged(void* data) {
  auto* t = static_cast<Tagged*>(data);
  ++t->log->freed;
  delete t;
}

// A server-mode connection and its client, both driven by the test's thread once connected.
class ServerPair : public ::testing::Test {
 protected:
  void SetUp() override {
    server = newConnection();
    client = newConnection();
    // Atomic because the server's thread reads it while the test's thread sets it.
    std::atomic<bool> clientUp{false};
    // The server answers the client's handshake from its own thread until the client is connected.
    auto up = std::async(std::launch::async, [&] {
      // The server takes socket end B and the client takes end A; the loop keeps the server
      // processing I/O so its side of the handshake moves forward while the client's connect call
      // blocks on this thread.
      ZOVA_Status st = ZOVA_ConnectionConnectSocket(
          server, sockets.takeB(), ZOVA_CONNECT_SERVER | ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs);
      while (st == ZOVA_STATUS_OK && !clientUp) {
        ZOVA_ConnectionProcessIO(server);
        ZOVA_ConnectionWaitForIO(server, 5);
      }
      return st;
    });
    // This returns only after the handshake, which needs the server loop above to be running at
    // the same time.
    EXPECT_EQ(ZOVA_ConnectionConnectSocket(client, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
              ZOVA_STATUS_OK);
    // Set only after the client's connect has returned, so the server loop cannot stop before the
    // client is fully up.
    clientUp = true;
    // get() joins the async task, so from here on only the test's thread drives the server.
    ASSERT_EQ(up.get(), ZOVA_STATUS_OK);
    ASSERT_EQ(stateOf(client), ZOVA_STATE_CONNECTED);
    // The server delivers only once the client consumes.
    for (int i = 0; i < 10; ++i) {
      ZOVA_ConnectionProcessIO(server);
      ZOVA_ConnectionWaitForIO(server, 5);
    }
  }

  // Heap-allocated on purpose: the registration that receives it releases it through freeTagged,
  // which also bumps log.freed.
  Tagged* tag(const std::string& name) { return new Tagged{&log, name}; }

  // An ASSERT inside a void helper returns only from the helper, and the Ref releases the message
  // on scope exit after the send.
  void sendSignal(const char* topic) {
    Ref s;
    ASSERT_EQ(ZOVA_MessageNewSignal(topic, s.out()), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_ConnectionSendMessage(client, s), ZOVA_STATUS_OK);
  }
  // The interface name is fixed; only the destination, path and method vary, since those are what
  // steer dispatch in these tests.
  void sendCall(const char* destination, const char* path, const char* method) {
    Ref m;
    ASSERT_EQ(ZOVA_MessageNewCall(destination, path, "com.example.Test", method, m.out()), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_ConnectionSendMessage(client, m), ZOVA_STATUS_OK);
  }
  // Drives the server until what the client sent is queued there (it was written before this starts).
  void arrive() {
    // Flushing first makes sure the bytes are on the socket before the server starts polling for
    // them.
    ASSERT_EQ(ZOVA_ConnectionFlush(client, kPatientMs), ZOVA_STATUS_OK);
    uint32_t bits = 0;
    // waitUntil keeps calling the predicate, which reads from the socket and stops once the
    // server's queue state reports queued messages.
    testsupport::waitUntil([&] {
      ZOVA_ConnectionProcessIO(server);
      EXPECT_EQ(ZOVA_ConnectionGetQueueState(server, &bits), ZOVA_STATUS_OK);
      if (bits & ZOVA_QUEUE_MESSAGES) return true;
      ZOVA_ConnectionWaitForIO(server, 5);
      return false;
    });
    ASSERT_TRUE(bits & ZOVA_QUEUE_MESSAGES);
    // One more pass reads anything that arrived after the first message made the queue non-empty.
    ZOVA_ConnectionProcessIO(server);
  }

  SocketPair sockets;
  Ref server, client;
  Log log;
};

TEST_F(ServerPair, ObjectPathsWithAndWithoutDestination) {
  // The object at "/a" is bound to the destination "svc.a", while the handler at "/any" is
  // registered by path alone.
  ASSERT_EQ(ZOVA_ConnectionRegisterObject(server, "/a", "svc.a", record, tag("objA"), freeTagged),
            ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionRegisterObjectPathHandler(server, "/any", record, tag("objAny"), freeTagged),
            ZOVA_STATUS_OK);
  // A second registration of a path is refused and its record (with its data) released.
  EXPECT_EQ(ZOVA_ConnectionRegisterObjectPathHandler(server, "/a", record, tag("dup"), freeTagged),
            ZOVA_STATUS_NO_MEMORY);
  EXPECT_EQ(log.freed, 1);
  ASSERT_EQ(ZOVA_ConnectionRegisterDefaultHandler(server, record, tag("default"), freeTagged),
            ZOVA_STATUS_OK);
  Ref none;
  // While any handler is registered, receiving directly is refused rather than taking messages
  // away from dispatch.
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(server, none.out(), 0), ZOVA_STATUS_NOT_ALLOWED);

  // Expected routing: ToA matches both path and destination and goes to objA; ToB has the right
  // path but the wrong destination and falls to the default; ToAny reaches "/any" whatever its
  // destination; Unknown has no path handler and goes to the default.
  sendCall("svc.a", "/a", "ToA");
  sendCall("svc.b", "/a", "ToB");
  sendCall("whoever", "/any", "ToAny");
  sendCall("svc.a", "/unknown", "Unknown");
  arrive();
  // One call dispatches everything queued, and the log shows it in the order sent.
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(server), ZOVA_STATUS_OK);
  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"objA:ToA", "default:ToB", "objAny:ToAny", "default:Unknown"}));

  EXPECT_EQ(ZOVA_ConnectionUnregisterObjectPathHandler(server, "/a"), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_ConnectionUnregisterObjectPathHandler(server, "/any"), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_ConnectionUnregisterObjectPathHandler(server, nullptr), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVA_ConnectionUnregisterDefaultHandler(server), ZOVA_STATUS_OK);
  // Four releases in all: the refused duplicate, objA, objAny and the default handler.
  EXPECT_EQ(log.freed, 4);
  // With no handler left, receiving is allowed again.
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(server, none.out(), 0), ZOVA_STATUS_TIMEOUT);
}

// An answer of -1 means no interposer is registered; any other value is what interposeAnswering
// returns for each handler record.
struct InterposerCase {
  const char* name;
  int answer;
  bool withDefault;
  ZOVA_Status expected;
  std::vector<std::string> entries;
};

// With an answer of 0 it runs the handler itself through the record and returns 0; any other
// answer declines without running it.
int interposeAnswering(ZOVA_HandlerRecord* h, ZOVA_Connection c, ZOVA_Message m, void* data) {
  auto* answer = static_cast<int*>(data);
  if (*answer == 0) ZOVA_MessageHandlerDispatch(h, c, m);
  return *answer;
}

TEST_F(ServerPair, TopicHandlersAndTheInterposer) {
  std::vector<ZOVA_TopicSubscription*> subs(3);
  for (int i = 0; i < 3; ++i) {
    // Three subscriptions to one topic, tagged h0 to h2, so one signal should reach three records.
    ASSERT_EQ(ZOVA_BrokerTopicSubscribe(server, "news.local", record, tag("h" + std::to_string(i)),
                                        freeTagged, &subs[i], nullptr, nullptr, kPatientMs),
              ZOVA_STATUS_OK);
  }
  // A decline is made per record: with a default handler the three declined records give three
  // default entries, and without one nothing runs and the dispatch reports NOT_DISPATCHED.
  const InterposerCase cases[] = {
      {"no interposer", -1, false, ZOVA_STATUS_OK, {"h0:news.local", "h1:news.local", "h2:news.local"}},
      {"interposer runs them", 0, false, ZOVA_STATUS_OK, {"h0:news.local", "h1:news.local", "h2:news.local"}},
      {"interposer declines, default",
       1,
       true,
       ZOVA_STATUS_OK,
       {"default:news.local", "default:news.local", "default:news.local"}},
      {"interposer declines, no default", 1, false, ZOVA_STATUS_NOT_DISPATCHED, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int answer = tc.answer;
    if (tc.answer >= 0) {
      ASSERT_EQ(ZOVA_ConnectionRegisterInterposer(server, interposeAnswering, &answer, nullptr),
                ZOVA_STATUS_OK);
      // Only one interposer may be registered at a time; a second is refused with INVALID_STATE.
      EXPECT_EQ(ZOVA_ConnectionRegisterInterposer(server, interposeAnswering, &answer, nullptr),
                ZOVA_STATUS_INVALID_STATE);
    }
    if (tc.withDefault) {
      ASSERT_EQ(ZOVA_ConnectionRegisterDefaultHandler(server, record, tag("default"), freeTagged),
                ZOVA_STATUS_OK);
    }
    log.entries.clear();
    sendSignal("news.local");
    arrive();
    EXPECT_EQ(ZOVA_ConnectionDispatchQueue(server), tc.expected);
    EXPECT_EQ(log.entries, tc.entries);
    // Both unregister calls are made even in cases that registered nothing, and their results are
    // ignored, so each case starts clean.
    ZOVA_ConnectionUnregisterInterposer(server);
    ZOVA_ConnectionUnregisterDefaultHandler(server);
  }

  // A message no handler takes is not given to the interposer: a reply goes to the default handler.
  int decline = 1;
  ASSERT_EQ(ZOVA_ConnectionRegisterInterposer(server, interposeAnswering, &decline, nullptr), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionRegisterDefaultHandler(server, record, tag("default"), freeTagged),
            ZOVA_STATUS_OK);
  Ref call, reply;
  // The client sends a reply built from a call whose reply-to names another party, so the server
  // sees a reply that no handler takes.
  ASSERT_EQ(ZOVA_MessageNewCall("x", "/p", "i.f", "Answered", call.out()), ZOVA_STATUS_OK);
  ASSERT_TRUE(ZOVA_MessageSetReplyTo(call, "another.party"));
  ASSERT_EQ(ZOVA_MessageNewReply(call, reply.out()), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionSendMessage(client, reply), ZOVA_STATUS_OK);
  log.entries.clear();
  arrive();
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(server), ZOVA_STATUS_OK);
  ASSERT_EQ(log.entries.size(), 1u);
  // The reply has no topic, so the entry ends with whatever method name it carries; only the
  // "default:" prefix is checked.
  EXPECT_EQ(log.entries[0].rfind("default:", 0), 0u);
  ZOVA_ConnectionUnregisterInterposer(server);
  ZOVA_ConnectionUnregisterDefaultHandler(server);

  // Each subscription's handler is released once, when it is unsubscribed.
  int freedBefore = log.freed;
  for (auto* s : subs)
    EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(s, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  // Unsubscribing releases each subscription's data once, three releases for the three
  // subscriptions.
  EXPECT_EQ(log.freed, freedBefore + 3);
}

TEST_F(ServerPair, NothingRegisteredReleasesEveryMessage) {
  sendSignal("a.b");
  sendCall("svc", "/p", "M");
  arrive();
  // With no handler at all, dispatch reports NOT_DISPATCHED and the next lines show the queue
  // empty and a receive timing out, so the messages were dropped rather than kept.
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(server), ZOVA_STATUS_NOT_DISPATCHED);
  uint32_t bits = 0;
  ASSERT_EQ(ZOVA_ConnectionGetQueueState(server, &bits), ZOVA_STATUS_OK);
  EXPECT_FALSE(bits & ZOVA_QUEUE_MESSAGES);
  Ref none;
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(server, none.out(), 0), ZOVA_STATUS_TIMEOUT);
}

// runs counts callback invocations; order is a log shared with the default handler, so callbacks
// and messages can be ordered against each other.
struct Counter {
  int runs = 0;
  std::vector<std::string>* order;
};

// A null rpc marks a callback made at once, with nothing to wait for.
void countCallback(ZOVA_Rpc rpc, void* cookie) {
  auto* k = static_cast<Counter*>(cookie);
  ++k->runs;
  k->order->push_back(rpc ? "callback" : "callback(null)");
}

TEST_F(ServerPair, CompletionCallbacksRunOnceBeforeQueuedMessages) {
  std::vector<std::string> order;
  Counter name{0, &order};
  ASSERT_EQ(ZOVA_ConnectionRegisterDefaultHandler(
                server,
                [](ZOVA_Connection, ZOVA_Message, void* d) {
                  static_cast<std::vector<std::string>*>(d)->push_back("message");
                },
                &order, nullptr),
            ZOVA_STATUS_OK);
  // The signal is queued before the name is registered, yet the dispatch below runs the name's
  // callback first.
  sendSignal("first");
  arrive();
  ASSERT_EQ(ZOVA_BrokerRegisterServiceNameCb(server, "svc.name", countCallback, &name, kPatientMs),
            ZOVA_STATUS_OK);
  EXPECT_EQ(name.runs, 0);  // from the dispatch only
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(server), ZOVA_STATUS_OK);
  EXPECT_EQ(order, (std::vector<std::string>{"callback", "message"}));
  // A second dispatch does not run the callback again.
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(server), ZOVA_STATUS_OK);
  EXPECT_EQ(name.runs, 1);
  ZOVA_ConnectionUnregisterDefaultHandler(server);
}

TEST_F(ServerPair, ServiceNamesAndTopicsCompleteAtOnce) {
  // A null rpc out-parameter is accepted when the caller does not want the RPC.
  EXPECT_EQ(ZOVA_BrokerRegisterServiceName(server, "svc.one", nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  Ref rpc;
  ASSERT_EQ(ZOVA_BrokerRegisterServiceName(server, "svc.two", rpc.out(), nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  // Without a broker the RPC is already completed, and it has no reply, correlation id or call
  // message.
  EXPECT_EQ(ZOVA_RpcGetStatus(rpc), ZOVA_RPC_COMPLETED);
  Ref answer;
  EXPECT_EQ(ZOVA_RpcGetReply(rpc, answer.out()), ZOVA_STATUS_OK);
  EXPECT_EQ(answer.get(), nullptr);
  EXPECT_EQ(ZOVA_RpcGetCorrelationId(rpc), nullptr);
  EXPECT_EQ(ZOVA_RpcGetCallMessage(rpc), nullptr);
  EXPECT_EQ(ZOVA_BrokerUnregisterServiceName(server, "svc.one", nullptr, nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  // Rejected in turn: a null name, a timeout of -2, and the callback form with a null callback.
  EXPECT_EQ(ZOVA_BrokerRegisterServiceName(server, nullptr, nullptr, nullptr, 1000),
            ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVA_BrokerRegisterServiceName(server, "x", nullptr, nullptr, -2), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVA_BrokerRegisterServiceNameCb(server, "x", nullptr, nullptr, 1000),
            ZOVA_STATUS_INVALID_ARGUMENT);

  // The shared subscription: the same one twice; the first unsubscription only lowers its count.
  ZOVA_TopicSubscription *s1 = nullptr, *s2 = nullptr;
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(server, "t.shared", nullptr, nullptr, nullptr, &s1, nullptr, nullptr,
                                      kPatientMs),
            ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(server, "t.shared", nullptr, nullptr, nullptr, &s2, nullptr, nullptr,
                                      kPatientMs),
            ZOVA_STATUS_OK);
  // With no handler, a second subscription to the same topic returns the same subscription object.
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(s1, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(s2, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);

  // The callback form: a bound topic calls back at once with no RPC; a new one from the dispatch.
  std::vector<std::string> order;
  Counter k{0, &order};
  ZOVA_TopicSubscription *a = nullptr, *b = nullptr;
  // "t.cb" is not yet bound, so the callback is held until a dispatch instead of running now.
  ASSERT_EQ(ZOVA_BrokerTopicSubscribeCb(server, "t.cb", nullptr, nullptr, nullptr, &a, countCallback, &k,
                                        kPatientMs),
            ZOVA_STATUS_OK);
  // Unsubscribing the only subscription of a topic not yet bound is refused.
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(a, nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(k.runs, 0);
  ZOVA_ConnectionDispatchQueue(server);
  EXPECT_EQ(k.runs, 1);
  // The topic is now bound, so this subscription's callback runs at once with a null rpc: runs
  // becomes 2 and order gains "callback(null)".
  ASSERT_EQ(ZOVA_BrokerTopicSubscribeCb(server, "t.cb", nullptr, nullptr, nullptr, &b, countCallback, &k,
                                        kPatientMs),
            ZOVA_STATUS_OK);
  EXPECT_EQ(order, (std::vector<std::string>{"callback", "callback(null)"}));
  // This unsubscribe's callback runs at once, taking runs to 3; the one for the next unsubscribe
  // is only seen after a dispatch, taking it to 4.
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribeCb(a, countCallback, &k, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(k.runs, 3);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribeCb(b, countCallback, &k, kPatientMs), ZOVA_STATUS_OK);
  ZOVA_ConnectionDispatchQueue(server);
  EXPECT_EQ(k.runs, 4);
}

TEST_F(ServerPair, TopicRulesOfTheTopicExchange) {
  // "." separates words, "*" stands for exactly one word, "#" for any number including none, and
  // "*" inside a word is literal.
  const struct {
    const char* pattern;
    const char* topic;
    bool match;
  } cases[] = {
      {"a.b", "a.b", true},      {"a.b", "a.c", false},   {"a.*", "a.b", true},
      {"a.*", "a", false},       {"a.*", "a.b.c", false}, {"a.#", "a", true},
      {"a.#", "a.b.c", true},    {"#", "x.y", true},      {"*.b.#", "a.b", true},
      {"*.b.#", "a.c.b", false}, {"a.#.z", "a.z", true},  {"a.#.z", "a.b.c.z", true},
      {"a.#.z", "a.b.c", false}, {"a*.b", "ax.b", false}, {"#.#", "a.b", true},
      {"a.*.c", "a..c", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.pattern) + " ~ " + tc.topic);
    ZOVA_TopicSubscription* s = nullptr;
    ASSERT_EQ(ZOVA_BrokerTopicSubscribe(server, tc.pattern, record, tag("w"), freeTagged, &s, nullptr,
                                        nullptr, kPatientMs),
              ZOVA_STATUS_OK);
    // Without this dispatch the subscription would not yet be bound when the signal arrives.
    ZOVA_ConnectionDispatchQueue(server);  // the bind completes
    log.entries.clear();
    sendSignal(tc.topic);
    arrive();
    // A match gives OK and one log entry; no match gives NOT_DISPATCHED and none.
    EXPECT_EQ(ZOVA_ConnectionDispatchQueue(server), tc.match ? ZOVA_STATUS_OK : ZOVA_STATUS_NOT_DISPATCHED);
    EXPECT_EQ(log.entries.size(), tc.match ? 1u : 0u);
    EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(s, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  }

  // A signal matching an exact and two wildcard subscriptions runs each handler once.
  std::vector<ZOVA_TopicSubscription*> subs(3);
  const char* patterns[] = {"m.n", "m.*", "#"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ZOVA_BrokerTopicSubscribe(server, patterns[i], record, tag(patterns[i]), freeTagged, &subs[i],
                                        nullptr, nullptr, kPatientMs),
              ZOVA_STATUS_OK);
  }
  ZOVA_ConnectionDispatchQueue(server);
  log.entries.clear();
  sendSignal("m.n");
  arrive();
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(server), ZOVA_STATUS_OK);
  // One signal runs each of the three matching handlers once, in the order they were subscribed
  // here.
  EXPECT_EQ(log.entries, (std::vector<std::string>{"m.n:m.n", "m.*:m.n", "#:m.n"}));
  for (auto* s : subs)
    EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(s, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
}

// Each handler unsubscribes its own subscription and the next one while the signal is being dispatched: the
// handlers chosen for the signal all run, each record's data goes once after its run, and the spent
// subscriptions give 4 after.
struct Unsubscriber {
  Log* log;
  std::string name;
  // The fixture's subscription vector; index is this handler's own position in it.
  std::vector<ZOVA_TopicSubscription*>* subs;
  size_t index;
  std::vector<ZOVA_Status> statuses;
};

// Unsubscribes its own subscription and the next one, bounded by the vector's size, so the last
// handler touches only its own.
void unsubscribeDuringDispatch(ZOVA_Connection, ZOVA_Message, void* data) {
  auto* u = static_cast<Unsubscriber*>(data);
  u->log->entries.push_back(u->name);
  for (size_t i = u->index; i < u->index + 2 && i < u->subs->size(); ++i) {
    u->statuses.push_back(ZOVA_BrokerTopicUnsubscribe((*u->subs)[i], nullptr, nullptr, 1000));
  }
}

TEST_F(ServerPair, HandlersUnsubscribingDuringDispatch) {
  std::vector<ZOVA_TopicSubscription*> subs(3);
  std::vector<std::unique_ptr<Unsubscriber>> handlers;
  for (size_t i = 0; i < subs.size(); ++i) {
    handlers.push_back(
        std::make_unique<Unsubscriber>(Unsubscriber{&log, "h" + std::to_string(i), &subs, i, {}}));
    // The release callback only counts releases; the unique_ptrs in handlers own the Unsubscriber
    // objects.
    ASSERT_EQ(ZOVA_BrokerTopicSubscribe(
                  server, "u.t", unsubscribeDuringDispatch, handlers.back().get(),
                  [](void* data) { static_cast<Unsubscriber*>(data)->log->freed++; }, &subs[i], nullptr,
                  nullptr, 1000),
              ZOVA_STATUS_OK);
  }
  ZOVA_ConnectionDispatchQueue(server);  // the bind completes
  // Reset so only releases caused by the dispatch below are counted.
  log.freed = 0;
  sendSignal("u.t");
  arrive();
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(server), ZOVA_STATUS_OK);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"h0", "h1", "h2"}));
  EXPECT_EQ(log.freed, 3);
  // h0 spent h0 and h1, h1 found h1 spent and spent h2, h2 found h2 spent.
  EXPECT_EQ(handlers[0]->statuses, (std::vector<ZOVA_Status>{ZOVA_STATUS_OK, ZOVA_STATUS_OK}));
  EXPECT_EQ(handlers[1]->statuses, (std::vector<ZOVA_Status>{ZOVA_STATUS_INVALID_STATE, ZOVA_STATUS_OK}));
  EXPECT_EQ(handlers[2]->statuses, (std::vector<ZOVA_Status>{ZOVA_STATUS_INVALID_STATE}));
  // Every subscription is already spent, so one more unsubscribe is refused with INVALID_STATE.
  for (auto* s : subs)
    EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(s, nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
}

struct Reentrant {
  ZOVA_Connection peer;
  int runs = 0;
  // Each status starts at -1, so a step the handler never reached still shows.
  ZOVA_Status sendStatus = -1, rpcStatus = -1, unregisterStatus = -1;
};

// Unregisters itself, sends a signal and waits on a call that nobody answers, all from inside dispatch.
void reentrantHandler(ZOVA_Connection c, ZOVA_Message, void* data) {
  auto* r = static_cast<Reentrant*>(data);
  ++r->runs;
  // The handler removes its own registration, so the second call, "Again", finds no handler and
  // the dispatch returns NOT_DISPATCHED.
  r->unregisterStatus = ZOVA_ConnectionUnregisterObjectPathHandler(c, "/re");
  ZOVA_Message s = nullptr;
  ZOVA_MessageNewSignal("from.handler", &s);
  r->sendStatus = ZOVA_ConnectionSendMessage(c, s);
  ZOVA_HandleUnref(s);
  ZOVA_Message call = nullptr;
  ZOVA_MessageNewCall("nobody", "/x", "i.f", "Wait", &call);
  ZOVA_Rpc rpc = nullptr;
  // Nobody answers "nobody", so the wait ends on its 100 timeout; if the send fails, rpcStatus
  // stays -1.
  if (ZOVA_RpcSend(c, call, 100, &rpc, nullptr) == ZOVA_STATUS_OK) {
    r->rpcStatus = ZOVA_RpcWaitForCompletion(rpc, 100);
    ZOVA_HandleUnref(rpc);
  }
  ZOVA_HandleUnref(call);
}

TEST_F(ServerPair, HandlersMayCallBackIntoTheLibrary) {
  Reentrant r{client};
  ASSERT_EQ(ZOVA_ConnectionRegisterObjectPathHandler(server, "/re", reentrantHandler, &r, nullptr),
            ZOVA_STATUS_OK);
  sendCall("svc", "/re", "Go");
  sendCall("svc", "/re", "Again");
  arrive();
  // Only "Go" reached the handler; it had unregistered "/re" before "Again" was dispatched.
  EXPECT_EQ(ZOVA_ConnectionDispatchQueue(server), ZOVA_STATUS_NOT_DISPATCHED);  // the second found none
  EXPECT_EQ(r.runs, 1);
  EXPECT_EQ(r.unregisterStatus, ZOVA_STATUS_OK);
  EXPECT_EQ(r.sendStatus, ZOVA_STATUS_OK);
  EXPECT_EQ(r.rpcStatus, ZOVA_STATUS_TIMEOUT);
  Ref signal;
  // The signal sent from inside the handler reaches the client.
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(client, signal.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetTopic(signal), "from.handler");
}

// A call waited for by the library dispatches queued messages while handlers are registered; without
// handlers they stay for the application's receive.
TEST_F(ServerPair, WaitsDispatchQueuedMessagesOnlyToHandlers) {
  // Sends a call from the server that nobody answers and waits out its 100 timeout; while it
  // waits, the library may dispatch what is queued.
  auto waitUnanswered = [&] {
    Ref call, rpc;
    ASSERT_EQ(ZOVA_MessageNewCall("nobody", "/x", "i.f", "Wait", call.out()), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_RpcSend(server, call, 100, rpc.out(), nullptr), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_RpcWaitForCompletion(rpc, 100), ZOVA_STATUS_TIMEOUT);
  };
  sendSignal("kept");
  arrive();
  waitUnanswered();
  Ref kept;
  // No handler was registered during the wait, so "kept" stays queued and a receive with a zero
  // timeout gets it.
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(server, kept.out(), 0), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetTopic(kept), "kept");

  ASSERT_EQ(ZOVA_ConnectionRegisterDefaultHandler(server, record, tag("default"), freeTagged),
            ZOVA_STATUS_OK);
  sendSignal("handled");
  arrive();
  waitUnanswered();
  // The default handler ran during the wait, with no explicit dispatch call.
  EXPECT_EQ(log.entries, (std::vector<std::string>{"default:handled"}));
  ZOVA_ConnectionUnregisterDefaultHandler(server);
}

}  // namespace
