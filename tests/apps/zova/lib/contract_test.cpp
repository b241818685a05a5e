// What zova.h promises about callbacks and free functions, counted call by call under contention: eight
// threads sending, binding and subscribing on one connection (event-loop or driven by the calls themselves),
// with time-outs of 0, 1 ms and 5 s, calls too large for a frame, and the connection closed or reset under
// them. A refused call (6, 2 or 1) runs no callback; every other send runs its callback exactly once; the
// broker operations run theirs exactly once when they return 0 and never otherwise; every free function
// runs exactly once, and never for a subscription that was refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/apps/zova/lib/zova_event_loop.h"
#include "tests/apps/zova/lib/zova_test_util.h"
#include "tests/support/process_resources.h"
#include "tests/support/rabbitmq_broker.h"

using namespace zovatest;
using testsupport::RabbitBrokerEnvironment;

namespace {

constexpr int kThreads = 8;
// A string property this long makes a content header larger than the 131072-byte frame maximum.
constexpr size_t kTooLarge = 140000;

enum class Underneath { Nothing, Closed, Reset };

struct Scenario {
  bool eventLoop;
  int timeoutMs;
  Underneath underneath;
};

std::string describe(const Scenario& s) {
  return std::string(s.eventLoop ? "event loop" : "driven") + ", time-out " + std::to_string(s.timeoutMs) +
         " ms, " +
         (s.underneath == Underneath::Nothing  ? "left alone"
          : s.underneath == Underneath::Closed ? "disconnected underneath"
                                               : "reset underneath");
}

const Scenario kScenarios[] = {
    {true, 0, Underneath::Nothing},  {true, 1, Underneath::Nothing},  {true, 5000, Underneath::Nothing},
    {true, 0, Underneath::Closed},   {true, 1, Underneath::Reset},    {true, 5000, Underneath::Reset},
    {false, 0, Underneath::Nothing}, {false, 1, Underneath::Nothing}, {false, 5000, Underneath::Nothing},
    {false, 0, Underneath::Reset},   {false, 1, Underneath::Closed},  {false, 5000, Underneath::Closed},
};

// One call of the library, as the application made it: the status it returned, the callbacks and free
// functions that ran for it.
struct Record {
  int status = -1;
  std::atomic<int> callbacks{0};
  std::atomic<int> frees{0};
};

void countCallback(ZOVA_Rpc, void* cookie) {
  ++static_cast<Record*>(cookie)->callbacks;
}

void countFree(void* data) {
  ++static_cast<Record*>(data)->frees;
}

void ignoreSignal(ZOVA_Connection, ZOVA_Message, void*) {}

bool refused(int status) {
  return status == ZOVA_STATUS_INVALID_HANDLE || status == ZOVA_STATUS_INVALID_ARGUMENT ||
         status == ZOVA_STATUS_NO_MEMORY;
}

// The records of one kind of call, made by several threads; addresses stay put.
struct Ledger {
  std::mutex lock;
  std::deque<Record> records;
  Record* add() {
    std::lock_guard<std::mutex> g(lock);
    return &records.emplace_back();
  }
};

// Answers every call it receives with an empty reply until stopped, so that calls with a long time-out end.
struct Responder {
  Ref connection;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Responder(const std::string& address) {
    EXPECT_EQ(ZOVA_ConnectionCreate(connection.out()), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_ConnectionSetLogin(connection, "guest", "guest"), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_ConnectionConnectTo(connection, address.c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
    thread = std::thread([this] {
      while (!stop) {
        Ref call;
        if (ZOVA_ConnectionReceiveMessage(connection, call.out(), 20) != ZOVA_STATUS_OK) continue;
        Ref reply;
        if (ZOVA_MessageNewReply(call, reply.out()) == ZOVA_STATUS_OK)
          ZOVA_ConnectionSendMessage(connection, reply);
      }
    });
  }
  ~Responder() {
    stop = true;
    thread.join();
  }
};

// The connection under test in either mode, connected to the broker.
struct Client {
  std::unique_ptr<EventLoop> loop;
  Ref driven;
  explicit Client(bool eventLoop) {
    std::string address = RabbitBrokerEnvironment::broker()->address();
    if (eventLoop) {
      loop = std::make_unique<EventLoop>();
      loop->dispatchMessages = true;
      loop->maxWaitMs = 5;
      EXPECT_EQ(ZOVA_ConnectionSetLogin(loop->connection, "guest", "guest"), ZOVA_STATUS_OK);
      EXPECT_EQ(ZOVA_ConnectionConnectTo(loop->connection, address.c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
      loop->start();
    } else {
      EXPECT_EQ(ZOVA_ConnectionCreate(driven.out()), ZOVA_STATUS_OK);
      EXPECT_EQ(ZOVA_ConnectionSetLogin(driven, "guest", "guest"), ZOVA_STATUS_OK);
      EXPECT_EQ(ZOVA_ConnectionConnectTo(driven, address.c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
    }
  }
  ZOVA_Connection get() const { return loop ? loop->connection.get() : driven.get(); }
  // A driven connection makes progress only in the application's calls: any thread may take a turn.
  void turn() const {
    if (loop) return;
    ZOVA_ConnectionProcessIO(driven);
    ZOVA_ConnectionDispatchQueue(driven);
  }
  // What happens to the connection halfway through.
  void upset(Underneath how) const {
    if (how == Underneath::Reset) {
      ZOVA_Watch w{};
      uint32_t ms = 0;
      if (ZOVA_ConnectionGetWatch(get(), &w, &ms) == ZOVA_STATUS_OK) ::shutdown(w.socket, SHUT_RDWR);
    } else if (how == Underneath::Closed) {
      // Another thread may be driving the connection at that moment (4): the close is asked again.
      for (int i = 0; i < 1000 && stateOf(get()) == ZOVA_STATE_CONNECTED; ++i) {
        if (ZOVA_ConnectionDisconnect(get(), ZOVA_CONNECT_ASYNC, 1000) != ZOVA_STATUS_INVALID_STATE) break;
        std::this_thread::yield();
      }
    }
  }
  // The application lets go: the loop stops, and the last release ends the connection (zova.h), so that
  // every queued callback and free function has run when this returns.
  void release() {
    if (loop) {
      loop->halt();
      loop->connection = Ref();
    }
    driven = Ref();
  }
};

// Runs per thread `perThread` steps of work(thread, step) on the client, upsetting the connection halfway.
void contend(const Client& client, Underneath how, int perThread,
             const std::function<void(int thread, int step)>& work) {
  std::atomic<int> done{0};
  std::atomic<bool> upset{false};
  int half = kThreads * perThread / 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        work(t, i);
        client.turn();
        if (++done >= half && !upset.exchange(true)) client.upset(how);
      }
    });
  }
  for (auto& th : threads) th.join();
}

class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr); }
};

// ZOVA_RpcSendCb: "The callback runs exactly once ... unless that error is 6, 2 or 1, which leave nothing
// behind." One call in three is too large for a frame.
TEST_F(ContractTest, RemoteCallCallbackRunsExactlyOnceUnlessTheSendWasRefused) {
  Responder responder(RabbitBrokerEnvironment::broker()->address());
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(describe(s));
    Ledger ledger;
    std::string large(kTooLarge, 'x');
    // A call refused for its size stays unsent and may be sent again: each thread sends its one large call
    // over and over (building a new one each time would cost the sanitized builds minutes).
    std::vector<Ref> largeCalls;
    for (int t = 0; t < kThreads; ++t) {
      largeCalls.push_back(newCall(ZOVA_ConnectionGetId(responder.connection)));
      ASSERT_EQ(ZOVA_MessageSetStringProperty(largeCalls.back(), "large", large.c_str()), ZOVA_STATUS_OK);
    }
    {
      Client client(s.eventLoop);
      contend(client, s.underneath, 150, [&](int thread, int step) {
        Ref small;
        if (step % 3 != 0) small = newCall(ZOVA_ConnectionGetId(responder.connection));
        ZOVA_Message call = step % 3 == 0 ? largeCalls[thread].get() : small.get();
        Record* r = ledger.add();
        r->status = ZOVA_RpcSendCb(client.get(), call, s.timeoutMs, countCallback, r);
      });
      client.release();
    }
    int accepted = 0, tooLarge = 0, strays = 0, missing = 0, repeated = 0;
    for (const Record& r : ledger.records) {
      if (refused(r.status)) {
        tooLarge += r.status == ZOVA_STATUS_INVALID_ARGUMENT;
        strays += r.callbacks != 0;
      } else {
        ++accepted;
        missing += r.callbacks == 0;
        repeated += r.callbacks > 1;
      }
    }
    EXPECT_GT(tooLarge, 0) << "no call was refused for its size";
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(strays, 0) << "refused calls whose callback ran, of " << ledger.records.size() - accepted;
    EXPECT_EQ(missing, 0) << "accepted calls whose callback never ran, of " << accepted;
    EXPECT_EQ(repeated, 0) << "accepted calls whose callback ran more than once";
  }
}

// Service names, topic subscriptions (with a handler and its free function) and unsubscriptions: 0 means
// exactly one callback, any other status none; a subscription's free function runs exactly once when it was
// accepted (at the latest as its connection ends) and never when it was refused.
TEST_F(ContractTest, BrokerOperationsCallBackExactlyOnceWhenAcceptedAndFreeWhatTheyTook) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(describe(s));
    Ledger names, subscriptions, unsubscriptions;
    {
      Client client(s.eventLoop);
      contend(client, s.underneath, 40, [&](int thread, int step) {
        std::string name = "contract." + std::to_string(thread) + "." + std::to_string(step % 4);
        Record* n = names.add();
        n->status =
            ZOVA_BrokerRegisterServiceNameCb(client.get(), name.c_str(), countCallback, n, s.timeoutMs);
        // Threads share topics, so subscriptions meet binds under way, bound topics and failed binds.
        std::string topic = "contract.topic." + std::to_string(step % 5) + (step % 2 ? ".*" : "");
        Record* sub = subscriptions.add();
        ZOVA_TopicSubscription* handle = nullptr;
        sub->status = ZOVA_BrokerTopicSubscribeCb(client.get(), topic.c_str(), ignoreSignal, sub, countFree,
                                                  &handle, countCallback, sub, s.timeoutMs);
        if (sub->status == ZOVA_STATUS_OK && step % 2 == 0) {
          Record* un = unsubscriptions.add();
          un->status = ZOVA_BrokerTopicUnsubscribeCb(handle, countCallback, un, s.timeoutMs);
        }
      });
      client.release();
    }
    auto check = [](const char* what, Ledger& ledger, bool frees) {
      int accepted = 0, strays = 0, missing = 0, repeated = 0, badFrees = 0;
      for (const Record& r : ledger.records) {
        bool ok = r.status == ZOVA_STATUS_OK;
        accepted += ok;
        if (ok) {
          missing += r.callbacks == 0;
          repeated += r.callbacks > 1;
        } else {
          strays += r.callbacks != 0;
        }
        if (frees) badFrees += r.frees != (ok ? 1 : 0);
      }
      EXPECT_EQ(strays, 0) << what << ": refused, yet called back";
      EXPECT_EQ(missing, 0) << what << ": accepted, never called back (of " << accepted << ")";
      EXPECT_EQ(repeated, 0) << what << ": called back more than once";
      EXPECT_EQ(badFrees, 0) << what << ": free function not run exactly once per accepted subscription";
    };
    check("service names", names, false);
    check("subscriptions", subscriptions, true);
    check("unsubscriptions", unsubscriptions, false);
    EXPECT_GT(subscriptions.records.size(), 0u);
  }
}

// zova.h: the application's last release of a connection ends it. 100 connections, each with a call, a
// service-name bind and a topic subscription outstanding and handlers registered, released with and without
// a disconnect first (and no dispatch after it): every descriptor is closed again, every callback and every
// free function has run exactly once. The call's callback, run by the release, sends a follow-up call on the
// connection its call names: refused (6, 2 or 1) it is never called back, else exactly once, in the release.
TEST_F(ContractTest, ReleasingAConnectionEndsItWhateverItHasOutstanding) {
  constexpr int kConnections = 100;
  std::string address = RabbitBrokerEnvironment::broker()->address();
  const struct {
    bool eventLoop;
    bool disconnectFirst;
  } rounds[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(std::string(round.eventLoop ? "event loop" : "driven") +
                 (round.disconnectFirst ? ", disconnected first" : ", released connected"));
    size_t descriptorsBefore = testsupport::openDescriptorCount();
    std::deque<Record> calls, binds, subscriptions, handlers, followUps;
    // A call's cookie: its own record and the follow-up's.
    struct Chain {
      Record* call;
      Record* followUp;
    };
    std::deque<Chain> chains;
    auto sendFollowUp = [](ZOVA_Rpc rpc, void* cookie) {
      auto* chain = static_cast<Chain*>(cookie);
      ++chain->call->callbacks;
      Ref next = newCall("contract.nobody");
      chain->followUp->status =
          ZOVA_RpcSendCb(ZOVA_RpcGetConnection(rpc), next, 60000, countCallback, chain->followUp);
    };
    for (int i = 0; i < kConnections; ++i) {
      Ref c;
      if (round.eventLoop) {
        // The application's loop never runs: nothing is dispatched before the release.
        ASSERT_EQ(ZOVA_ConnectionCreateEx(
                      c.out(), [](ZOVA_Connection, void*) {}, nullptr),
                  ZOVA_STATUS_OK);
      } else {
        ASSERT_EQ(ZOVA_ConnectionCreate(c.out()), ZOVA_STATUS_OK);
      }
      ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
      ASSERT_EQ(ZOVA_ConnectionConnectTo(c, address.c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
      Record* h = &handlers.emplace_back();
      ASSERT_EQ(ZOVA_ConnectionRegisterDefaultHandler(c, ignoreSignal, h, countFree), ZOVA_STATUS_OK);
      Record* o = &handlers.emplace_back();
      ASSERT_EQ(ZOVA_ConnectionRegisterObjectPathHandler(c, "/obj", ignoreSignal, o, countFree),
                ZOVA_STATUS_OK);
      // Nobody answers the call and its time-out is far off.
      Ref call = newCall("contract.nobody");
      Chain* chain = &chains.emplace_back(Chain{&calls.emplace_back(), &followUps.emplace_back()});
      ASSERT_EQ(ZOVA_RpcSendCb(c, call, 60000, sendFollowUp, chain), ZOVA_STATUS_OK);
      Record* b = &binds.emplace_back();
      std::string name = "contract.release." + std::to_string(i);
      ASSERT_EQ(ZOVA_BrokerRegisterServiceNameCb(c, name.c_str(), countCallback, b, 60000), ZOVA_STATUS_OK);
      Record* sub = &subscriptions.emplace_back();
      ZOVA_TopicSubscription* handle = nullptr;
      ASSERT_EQ(ZOVA_BrokerTopicSubscribeCb(c, "contract.release.*", ignoreSignal, sub, countFree, &handle,
                                            countCallback, sub, 60000),
                ZOVA_STATUS_OK);
      if (round.disconnectFirst) {
        EXPECT_EQ(ZOVA_ConnectionDisconnect(c, 0, kPatientMs), ZOVA_STATUS_OK);
      }
      // The reference goes here, with the call, the bind and the subscription possibly still outstanding.
    }
    EXPECT_EQ(testsupport::openDescriptorCount(), descriptorsBefore);
    auto count = [](const std::deque<Record>& records, bool frees) {
      int wrong = 0;
      for (const Record& r : records) wrong += (frees ? r.frees.load() : r.callbacks.load()) != 1;
      return wrong;
    };
    EXPECT_EQ(count(calls, false), 0) << "calls not called back exactly once";
    int wrongFollowUps = 0;
    for (const Record& r : followUps) wrongFollowUps += r.callbacks != (refused(r.status) ? 0 : 1);
    EXPECT_EQ(wrongFollowUps, 0) << "follow-up calls whose callback count disagrees with their status";
    EXPECT_EQ(count(binds, false), 0) << "binds not called back exactly once";
    EXPECT_EQ(count(subscriptions, false), 0) << "subscriptions not called back exactly once";
    EXPECT_EQ(count(subscriptions, true), 0) << "subscription data not freed exactly once";
    EXPECT_EQ(count(handlers, true), 0) << "handler data not freed exactly once";
  }
}

// zova.h: the last release ends the connection there and then, also while a thread drives it in a wait on
// a call nobody answers (time-outs -1: only the end of the connection ends that wait). The waiting thread
// holds the call, not the connection; the release comes from another thread, or from the callback of another
// call that the wait itself runs. The wait returns with the call failed, the handler's free function ran
// once, the socket is closed.
TEST_F(ContractTest, ReleasingAConnectionEndsTheWaitOfAThreadDrivingIt) {
  std::string address = RabbitBrokerEnvironment::broker()->address();
  for (bool fromCallback : {false, true}) {
    SCOPED_TRACE(fromCallback ? "released by a callback the wait runs" : "released by another thread");
    size_t descriptorsBefore = testsupport::openDescriptorCount();
    Ref c;
    ASSERT_EQ(ZOVA_ConnectionCreate(c.out()), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_ConnectionConnectTo(c, address.c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
    Record handler;
    ASSERT_EQ(ZOVA_ConnectionRegisterDefaultHandler(c, ignoreSignal, &handler, countFree), ZOVA_STATUS_OK);
    Ref call = newCall("contract.nobody");
    Ref rpc;
    ASSERT_EQ(ZOVA_RpcSend(c, call, -1, rpc.out(), nullptr), ZOVA_STATUS_OK);
    ZOVA_Connection kept = c.get();
    if (fromCallback) {
      // Its time-out has passed by the time the wait looks: the wait runs the callback, which lets go.
      Ref other = newCall("contract.nobody");
      auto releaseIt = [](ZOVA_Rpc, void* cookie) { delete static_cast<Ref*>(cookie); };
      auto* owner = new Ref(std::move(c));
      ZOVA_Status st = ZOVA_RpcSendCb(kept, other, 0, releaseIt, owner);
      ASSERT_EQ(st, ZOVA_STATUS_OK);
    }
    std::promise<ZOVA_Status> waited;
    std::future<ZOVA_Status> result = waited.get_future();
    std::thread waiter([&] {
      // Refused (4) while this thread's probe below drives the connection for a moment.
      ZOVA_Status st;
      while ((st = ZOVA_RpcWaitForCompletion(rpc, -1)) == ZOVA_STATUS_INVALID_STATE)
        std::this_thread::yield();
      waited.set_value(st);
    });
    if (!fromCallback) {
      // Released once the waiter drives the connection: processing it here is refused then (4).
      while (ZOVA_ConnectionProcessIO(c) == ZOVA_STATUS_OK) std::this_thread::yield();
      c = Ref();
    }
    bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the release left the waiting thread blocked on the open socket";
    if (!ended) {
      // Rescue: the call still holds the connection, whose socket is cut so that the wait ends.
      ZOVA_Watch w{};
      uint32_t ms = 0;
      if (ZOVA_ConnectionGetWatch(kept, &w, &ms) == ZOVA_STATUS_OK) ::shutdown(w.socket, SHUT_RDWR);
    }
    waiter.join();
    EXPECT_EQ(result.get(), ZOVA_STATUS_TIMEOUT);
    EXPECT_EQ(ZOVA_RpcGetStatus(rpc), ZOVA_RPC_FAILED);
    EXPECT_EQ(handler.frees, 1);
    rpc = Ref();
    EXPECT_EQ(testsupport::openDescriptorCount(), descriptorsBefore);
  }
}

// A release from the notify function of an event-loop connection, run inside the call that started an
// asynchronous connect or disconnect: the call returns and the connection ended, its socket closed, its
// handler's free function run once.
TEST_F(ContractTest, ReleasingAConnectionFromItsNotifyFunctionEndsIt) {
  std::string address = RabbitBrokerEnvironment::broker()->address();
  for (bool connect : {true, false}) {
    SCOPED_TRACE(connect ? "an asynchronous connect" : "an asynchronous disconnect");
    size_t descriptorsBefore = testsupport::openDescriptorCount();
    // The notify function lets go of the connection once armed.
    struct Owner {
      Ref connection;
      std::atomic<bool> armed{false};
    } owner;
    auto notify = [](ZOVA_Connection, void* data) {
      auto* o = static_cast<Owner*>(data);
      if (o->armed.exchange(false)) o->connection = Ref();
    };
    ASSERT_EQ(ZOVA_ConnectionCreateEx(owner.connection.out(), notify, &owner), ZOVA_STATUS_OK);
    ZOVA_Connection c = owner.connection.get();
    ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
    Record handler;
    ASSERT_EQ(ZOVA_ConnectionRegisterDefaultHandler(c, ignoreSignal, &handler, countFree), ZOVA_STATUS_OK);
    if (!connect) {
      ASSERT_EQ(ZOVA_ConnectionConnectTo(c, address.c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
    }
    owner.armed = true;
    if (connect) {
      EXPECT_EQ(ZOVA_ConnectionConnectTo(c, address.c_str(), ZOVA_CONNECT_ASYNC, kPatientMs), ZOVA_STATUS_OK);
    } else {
      EXPECT_EQ(ZOVA_ConnectionDisconnect(c, ZOVA_CONNECT_ASYNC, kPatientMs), ZOVA_STATUS_OK);
    }
    EXPECT_EQ(owner.connection.get(), nullptr) << "the notify function never ran";
    EXPECT_EQ(handler.frees, 1);
    EXPECT_EQ(testsupport::openDescriptorCount(), descriptorsBefore);
  }
}

}  // namespace
