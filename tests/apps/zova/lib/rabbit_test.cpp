// zova through a private RabbitMQ broker: calls, replies and errors between connections, properties of
// every type, remote-call time-outs, returned calls, logins, an event-loop connection under load, and pika
// as the other party.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/scope_guard.h"
#include "tests/apps/zova/lib/zova_event_loop.h"
#include "tests/apps/zova/lib/zova_pika.h"
#include "tests/apps/zova/lib/zova_test_util.h"
#include "tests/support/private_env.h"
#include "tests/support/rabbitmq_broker.h"
#include "tests/support/wait_until.h"

using namespace zovatest;
using ::testing::HasSubstr;
using testsupport::RabbitBrokerEnvironment;

namespace {

// Runs zova connections against a private RabbitMQ broker, whose address and port come from the
// test environment, and checks what reaches the other side. connected makes a connection logged in
// as guest, and each RabbitTest first requires that a broker exists. Tests pair such connections
// to exchange calls, replies, errors, typed properties, topic signals and calls to service names,
// answered by echoHandler, answerOneCall or by hand, and waited for through Rpc handles with
// various timeouts. Others drive an EventLoop connection under load, check refused logins and
// reconnects, and start pika as the other party, reading its output file afterwards.
std::string address() {
  return RabbitBrokerEnvironment::broker()->address();
}

Ref connected() {
  Ref c = newConnection();
  // These are EXPECTs, so a failed login or connect still returns the connection, and the test
  // then fails on its state.
  EXPECT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_ConnectionConnectTo(c, address().c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
  return c;
}

class RabbitTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running when no broker was started.
  void SetUp() override { ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr); }
};

TEST_F(RabbitTest, CallReplyAndErrorBetweenTwoConnections) {
  Ref a = connected(), b = connected();
  ASSERT_EQ(stateOf(a), ZOVA_STATE_CONNECTED);
  // A connection's id serves as the destination that reaches it, so b receives this call.
  Ref call = newCall(ZOVA_ConnectionGetId(b), "Echo");
  ASSERT_EQ(ZOVA_MessageSetData(call, "payload", 7), ZOVA_STATUS_OK);
  Ref rpc;
  ASSERT_EQ(ZOVA_RpcSend(a, call, kPatientMs, rpc.out(), nullptr), ZOVA_STATUS_OK);
  // b answers with the call's body, as the "payload" check below shows.
  answerOneCall(b);
  ASSERT_EQ(ZOVA_RpcWaitForCompletion(rpc, kPatientMs), ZOVA_STATUS_OK);
  Ref reply;
  ASSERT_EQ(ZOVA_RpcGetReply(rpc, reply.out()), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetType(reply), ZOVA_MESSAGE_REPLY);
  EXPECT_EQ(body(reply), "payload");
  // The reply's correlation id equals the call's message id.
  EXPECT_STREQ(ZOVA_MessageGetCorrelationId(reply), ZOVA_MessageGetMessageId(call));

  Ref second = newCall(ZOVA_ConnectionGetId(b), "Fail");
  ASSERT_EQ(ZOVA_RpcSend(a, second, kPatientMs, rpc.out(), nullptr), ZOVA_STATUS_OK);
  Ref received, error;
  // This time b answers by hand. The received call's reply-to is a's id, so the error goes back to
  // a.
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(b, received.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetMethodName(received), "Fail");
  EXPECT_STREQ(ZOVA_MessageGetReplyTo(received), ZOVA_ConnectionGetId(a));
  ASSERT_EQ(ZOVA_MessageNewError(received, "com.example.Error.Failed", "as asked", error.out()),
            ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionSendMessage(b, error), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcWaitForCompletion(rpc, kPatientMs), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcGetReply(rpc, reply.out()), ZOVA_STATUS_OK);
  // An error answer still completes the Rpc with OK, and only the message type tells failure from
  // success.
  EXPECT_EQ(ZOVA_MessageGetType(reply), ZOVA_MESSAGE_ERROR);
  EXPECT_STREQ(ZOVA_MessageGetErrorName(reply), "com.example.Error.Failed");
  EXPECT_STREQ(ZOVA_MessageGetErrorText(reply), "as asked");
  EXPECT_EQ(ZOVA_ConnectionDisconnect(a, 0, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(stateOf(a), ZOVA_STATE_DISCONNECTED);
}

TEST_F(RabbitTest, PropertiesOfEveryTypeCrossTheBroker) {
  Ref a = connected(), b = connected();
  Ref call = newCall(ZOVA_ConnectionGetId(b), "Typed");
  const TypedProperties v;
  ASSERT_NO_FATAL_FAILURE(v.setOn(call));
  ZOVA_MessageSetStringProperty(call, "s", "text");
  // A property named like a header travels after the fixed ones: the method field keeps the real one.
  ZOVA_MessageSetStringProperty(call, "ZOVA_Method", "Shadow");
  ZOVA_MessageSetDataType(call, "application/x-test");
  ZOVA_MessageSetMandatory(call, 1);
  ASSERT_EQ(ZOVA_ConnectionSendMessage(a, call), ZOVA_STATUS_OK);

  Ref m;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(b, m.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetMethodName(m), "Typed");
  EXPECT_STREQ(ZOVA_MessageGetStringProperty(m, "ZOVA_Method"), "Shadow");
  EXPECT_STREQ(ZOVA_MessageGetDataType(m), "application/x-test");
  // The mandatory flag is read back on the far side as a boolean property named ZOVA_Mandatory.
  int32_t mandatory = 0;
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "ZOVA_Mandatory", ZOVA_PROPERTY_BOOLEAN, &mandatory), ZOVA_STATUS_OK);
  EXPECT_EQ(mandatory, 1);
  int32_t tb = 0;
  int8_t i8b = 0;
  uint8_t u8b = 0;
  int16_t i16b = 0;
  uint16_t u16b = 0;
  int32_t i32b = 0;
  uint32_t u32b = 0;
  int64_t i64b = 0;
  float fb = 0;
  double db = 0;
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "t", ZOVA_PROPERTY_BOOLEAN, &tb), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "i8", ZOVA_PROPERTY_INT8, &i8b), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "u8", ZOVA_PROPERTY_UINT8, &u8b), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "i16", ZOVA_PROPERTY_INT16, &i16b), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "u16", ZOVA_PROPERTY_UINT16, &u16b), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "i32", ZOVA_PROPERTY_INT32, &i32b), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "u32", ZOVA_PROPERTY_UINT32, &u32b), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "i64", ZOVA_PROPERTY_INT64, &i64b), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "f", ZOVA_PROPERTY_FLOAT, &fb), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "d", ZOVA_PROPERTY_DOUBLE, &db), ZOVA_STATUS_OK);
  // Booleans come back as 1 in four bytes, and every other value must cross unchanged, floats
  // included, so exact equality is used.
  EXPECT_EQ(tb, 1);
  EXPECT_EQ(i8b, v.i8);
  EXPECT_EQ(u8b, v.u8);
  EXPECT_EQ(i16b, v.i16);
  EXPECT_EQ(u16b, v.u16);
  EXPECT_EQ(i32b, v.i32);
  EXPECT_EQ(u32b, v.u32);
  EXPECT_EQ(i64b, v.i64);
  EXPECT_EQ(fb, v.f);
  EXPECT_EQ(db, v.d);
  EXPECT_STREQ(ZOVA_MessageGetStringProperty(m, "s"), "text");
}

TEST_F(RabbitTest, RemoteCallTimeOuts) {
  Ref a = connected(), b = connected();
  // -1: waits until the answer comes.
  Ref call = newCall(ZOVA_ConnectionGetId(b));
  Ref rpc;
  ASSERT_EQ(ZOVA_RpcSend(a, call, -1, rpc.out(), nullptr), ZOVA_STATUS_OK);
  // The answer comes 300 ms later on another thread, so the unbounded wait really has to block.
  // get() joins that thread before a and b go out of scope.
  auto answering = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answerOneCall(b);
  });
  EXPECT_EQ(ZOVA_RpcWaitForCompletion(rpc, -1), ZOVA_STATUS_OK);
  answering.get();

  // 0: fails at once.
  Ref quick = newCall(ZOVA_ConnectionGetId(b));
  // With a zero send timeout, a zero wait returns timeout and the Rpc is already failed, not
  // pending.
  ASSERT_EQ(ZOVA_RpcSend(a, quick, 0, rpc.out(), nullptr), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_RpcWaitForCompletion(rpc, 0), ZOVA_STATUS_TIMEOUT);
  EXPECT_EQ(ZOVA_RpcGetStatus(rpc), ZOVA_RPC_FAILED);

  // Finite, unanswered: fails at its deadline even when the wait itself has none.
  Ref slow = newCall(ZOVA_ConnectionGetId(b));
  // The clock starts before the send, so the time includes the 300 ms call timeout. The bounds of
  // 0.29 and 1.5 s allow scheduling slack but catch a wait that ignored the deadline.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(ZOVA_RpcSend(a, slow, 300, rpc.out(), nullptr), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_RpcWaitForCompletion(rpc, -1), ZOVA_STATUS_TIMEOUT);
  double took = secondsSince(start);
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 1.5);
  // A wait shorter than the call's own time-out ends with the wait, the call still pending.
  Ref later = newCall(ZOVA_ConnectionGetId(b));
  ASSERT_EQ(ZOVA_RpcSend(a, later, kPatientMs, rpc.out(), nullptr), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_RpcWaitForCompletion(rpc, 100), ZOVA_STATUS_TIMEOUT);
  EXPECT_EQ(ZOVA_RpcGetStatus(rpc), ZOVA_RPC_PENDING);
  // Asking for the reply of a call still pending is refused as an invalid state instead of
  // blocking.
  Ref pending;
  EXPECT_EQ(ZOVA_RpcGetReply(rpc, pending.out()), ZOVA_STATUS_INVALID_STATE);
}

TEST_F(RabbitTest, MandatoryCallToAnUnboundNameComesBackAsNoRoute) {
  Ref a = connected();
  Ref call = newCall("nobody.listens.here");
  // The broker returns the unroutable mandatory call, and the Rpc completes with an error answer
  // whose name and text are both NO_ROUTE.
  ZOVA_MessageSetMandatory(call, 1);
  Ref rpc, answer;
  ASSERT_EQ(ZOVA_RpcSend(a, call, kPatientMs, rpc.out(), nullptr), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcWaitForCompletion(rpc, kPatientMs), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcGetReply(rpc, answer.out()), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetType(answer), ZOVA_MESSAGE_ERROR);
  EXPECT_STREQ(ZOVA_MessageGetErrorName(answer), "NO_ROUTE");
  EXPECT_STREQ(ZOVA_MessageGetErrorText(answer), "NO_ROUTE");
}

TEST_F(RabbitTest, WithoutALoginTheBrokerRefusesAndTheReasonIsKept) {
  Ref c = newConnection();
  // With no login set the broker refuses, and the reason, which mentions EXTERNAL, stays readable
  // through lastError after the connection drops.
  EXPECT_EQ(ZOVA_ConnectionConnectTo(c, address().c_str(), 0, kPatientMs), ZOVA_STATUS_DISCONNECTED);
  EXPECT_EQ(stateOf(c), ZOVA_STATE_DISCONNECTED);
  EXPECT_THAT(lastError(c), HasSubstr("EXTERNAL"));
  // A wrong password is refused as well.
  Ref d = newConnection();
  ASSERT_EQ(ZOVA_ConnectionSetLogin(d, "guest", "wrong"), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_ConnectionConnectTo(d, address().c_str(), 0, kPatientMs), ZOVA_STATUS_DISCONNECTED);
  // The kept error text must not repeat the password.
  EXPECT_THAT(lastError(d), ::testing::Not(HasSubstr("wrong")));
}

TEST_F(RabbitTest, RetryAfterAFailedConnectKeepsTheLogin) {
  Ref c = newConnection();
  ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
  // A socket path that does not exist: the attempt fails at once and may be retried.
  testsupport::TempDir dir;
  std::string missing = "unix:path=" + (dir / "no-such-socket").string();
  EXPECT_EQ(ZOVA_ConnectionConnectTo(c, missing.c_str(), 0, kPatientMs), ZOVA_STATUS_DISCONNECTED);
  EXPECT_EQ(stateOf(c), ZOVA_STATE_DISCONNECTED);
  EXPECT_THAT(lastError(c), HasSubstr("cannot connect"));
  // The second attempt reuses the login set before the failure, which the broker would otherwise
  // refuse.
  EXPECT_EQ(ZOVA_ConnectionConnectTo(c, address().c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(stateOf(c), ZOVA_STATE_CONNECTED);
}

TEST_F(RabbitTest, ThousandCallsFromEightThreadsOnOneEventLoopConnection) {
  // 1000 calls, 125 from each of 8 threads. Even threads use the callback form and odd threads
  // wait, so each form makes 500 calls.
  constexpr int kThreads = 8, kPerThread = 125, kCalls = kThreads * kPerThread;
  Ref responder = connected();
  EventLoop loop;
  // The connection is logged in and connected before the loop starts, so the loop thread takes
  // over a connection that is already up.
  ASSERT_EQ(ZOVA_ConnectionSetLogin(loop.connection, "guest", "guest"), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionConnectTo(loop.connection, address().c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
  loop.start();
  std::atomic<bool> stop{false};
  // The responder echoes each body on its own thread, and the 50 ms receive lets it see stop. An
  // ASSERT here ends only this lambda, not the test.
  std::thread answering([&] {
    while (!stop) {
      Ref call;
      if (ZOVA_ConnectionReceiveMessage(responder, call.out(), 50) != ZOVA_STATUS_OK) continue;
      Ref reply;
      ASSERT_EQ(ZOVA_MessageNewReply(call, reply.out()), ZOVA_STATUS_OK);
      std::string b = body(call);
      ZOVA_MessageSetData(reply, b.data(), static_cast<uint32_t>(b.size()));
      ASSERT_EQ(ZOVA_ConnectionSendMessage(responder, reply), ZOVA_STATUS_OK);
    }
  });

  // These are static so the captureless completion callback, which can reach only globals, can
  // count into them, and they are reset here for reruns.
  static std::vector<std::atomic<int>> completions(kCalls);
  static std::atomic<int> badAnswers;
  for (auto& c : completions) c = 0;
  badAnswers = 0;
  std::string target = ZOVA_ConnectionGetId(responder);
  std::vector<std::thread> senders;
  std::atomic<int> waitedOk{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The index is both the body and, cast to a pointer, the callback cookie, so for example
        // index 257 must come back as "257".
        intptr_t index = t * kPerThread + i;
        std::string text = std::to_string(index);
        Ref call = newCall(target.c_str());
        ZOVA_MessageSetData(call, text.data(), static_cast<uint32_t>(text.size()));
        if (t % 2 == 0) {
          ASSERT_EQ(ZOVA_RpcSendCb(
                        loop.connection, call, kPatientMs,
                        [](ZOVA_Rpc rpc, void* cookie) {
                          auto i = reinterpret_cast<intptr_t>(cookie);
                          // Each call's slot is bumped once per completion, so a callback that
                          // runs twice or never leaves a count other than 1.
                          ++completions[static_cast<size_t>(i)];
                          Ref reply;
                          if (ZOVA_RpcGetReply(rpc, reply.out()) != ZOVA_STATUS_OK ||
                              body(reply) != std::to_string(i)) {
                            ++badAnswers;
                          }
                        },
                        reinterpret_cast<void*>(index)),
                    ZOVA_STATUS_OK);
        } else {
          Ref rpc, reply;
          ASSERT_EQ(ZOVA_RpcSend(loop.connection, call, kPatientMs, rpc.out(), nullptr), ZOVA_STATUS_OK);
          ASSERT_EQ(ZOVA_RpcWaitForCompletion(rpc, kPatientMs), ZOVA_STATUS_OK);
          ASSERT_EQ(ZOVA_RpcGetReply(rpc, reply.out()), ZOVA_STATUS_OK);
          // The waited form counts matching echoes in waitedOk, while the callback form reports
          // mismatches through badAnswers.
          if (body(reply) == text) ++waitedOk;
          ++completions[static_cast<size_t>(index)];
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  // Callbacks may still be outstanding after the senders join, so the total is polled for up to 30
  // seconds.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto total = [&] {
    int n = 0;
    for (auto& c : completions) n += c;
    return n;
  };
  while (total() < kCalls && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a second callback would show now
  stop = true;
  answering.join();
  int wrong = 0;
  // Each slot must be exactly 1: 0 means a lost answer and 2 a repeated callback.
  for (auto& c : completions) wrong += c != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(badAnswers, 0);
  // kCalls / 2 is 500, the calls made by the odd threads.
  EXPECT_EQ(waitedOk, kCalls / 2);
}

TEST_F(RabbitTest, PikaReadsAndWritesTheHeaders) {
  Ref a = connected();
  testsupport::TempDir dir;
  // Pika gets the broker port and a's id, sends a call to a, and records a's reply in the output
  // file.
  pid_t pika = startPika({"broker", std::to_string(RabbitBrokerEnvironment::broker()->port()),
                          ZOVA_ConnectionGetId(a), (dir / "out").string()});
  Ref call;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(a, call.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetType(call), ZOVA_MESSAGE_CALL);
  EXPECT_STREQ(ZOVA_MessageGetInterface(call), "com.example.Pika");
  EXPECT_STREQ(ZOVA_MessageGetMethodName(call), "Hello");
  EXPECT_STREQ(ZOVA_MessageGetPath(call), "/pika");
  EXPECT_STREQ(ZOVA_MessageGetReplyTo(call), "pika.peer");
  EXPECT_STREQ(ZOVA_MessageGetDataType(call), "text/plain");
  EXPECT_EQ(body(call), "from pika");
  // Pika's headers arrive typed, and each is read with the type it was sent as: 7 as INT32, the
  // flag as boolean, and 2^40 as INT64.
  int32_t count = 0, flag = 0;
  int64_t big = 0;
  EXPECT_EQ(ZOVA_MessageGetProperty(call, "count", ZOVA_PROPERTY_INT32, &count), ZOVA_STATUS_OK);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(ZOVA_MessageGetProperty(call, "flag", ZOVA_PROPERTY_BOOLEAN, &flag), ZOVA_STATUS_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(ZOVA_MessageGetProperty(call, "big", ZOVA_PROPERTY_INT64, &big), ZOVA_STATUS_OK);
  EXPECT_EQ(big, int64_t{1} << 40);
  EXPECT_STREQ(ZOVA_MessageGetStringProperty(call, "name"), "text");

  Ref reply;
  ASSERT_EQ(ZOVA_MessageNewReply(call, reply.out()), ZOVA_STATUS_OK);
  uint8_t t = 1, u8 = 100;
  int8_t i8 = 5;
  int16_t i16 = -300;
  uint16_t u16 = 65000;
  int32_t i32 = -70000;
  uint32_t u32 = 4000000000u;
  // Each value needs its type: 65000 and 4000000000 fit only unsigned, -70000 needs 32 bits, and
  // 5000000000 needs 64.
  int64_t i64 = 5000000000LL;
  double d = 3.0;
  ZOVA_MessageSetProperty(reply, "t", ZOVA_PROPERTY_BOOLEAN, &t);
  ZOVA_MessageSetProperty(reply, "i8", ZOVA_PROPERTY_INT8, &i8);
  ZOVA_MessageSetProperty(reply, "u8", ZOVA_PROPERTY_UINT8, &u8);
  ZOVA_MessageSetProperty(reply, "i16", ZOVA_PROPERTY_INT16, &i16);
  ZOVA_MessageSetProperty(reply, "u16", ZOVA_PROPERTY_UINT16, &u16);
  ZOVA_MessageSetProperty(reply, "i32", ZOVA_PROPERTY_INT32, &i32);
  ZOVA_MessageSetProperty(reply, "u32", ZOVA_PROPERTY_UINT32, &u32);
  ZOVA_MessageSetProperty(reply, "i64", ZOVA_PROPERTY_INT64, &i64);
  ZOVA_MessageSetProperty(reply, "d", ZOVA_PROPERTY_DOUBLE, &d);
  ZOVA_MessageSetStringProperty(reply, "s", "zova text");
  ZOVA_MessageSetData(reply, "from zova", 9);
  ASSERT_EQ(ZOVA_ConnectionSendMessage(a, reply), ZOVA_STATUS_OK);
  ASSERT_EQ(waitPika(pika, 30), 0);
  auto got = readPikaOutput(dir / "out");
  EXPECT_EQ(got["body"], "from zova");
  EXPECT_EQ(got["correlation_id"], "pika-1");
  EXPECT_EQ(got["header.t"], "bool:True");
  EXPECT_EQ(got["header.i8"], "int:5");
  EXPECT_EQ(got["header.u8"], "int:100");
  EXPECT_EQ(got["header.i16"], "int:-300");
  EXPECT_EQ(got["header.u16"], "int:65000");
  EXPECT_EQ(got["header.i32"], "int:-70000");
  // 4000000000 from UINT32 is reported as int, while 5000000000 from INT64 is reported as long.
  EXPECT_EQ(got["header.u32"], "int:4000000000");
  EXPECT_EQ(got["header.i64"], "long:5000000000");
  EXPECT_EQ(got["header.d"], "long:3");  // pika reads doubles as integers
  EXPECT_EQ(got["header.s"], "str:zova text");
}

// ---- handlers, service names and topics through the broker ----

// Answers each call with a reply carrying the call's body.
void echoHandler(ZOVA_Connection c, ZOVA_Message call, void* data) {
  // data is the caller's atomic counter. It is bumped before any failure, so a call whose reply
  // could not be made still counts as seen.
  ++*static_cast<std::atomic<int>*>(data);
  ZOVA_Message reply = nullptr;
  if (ZOVA_MessageNewReply(call, &reply) != ZOVA_STATUS_OK) return;
  std::string b = body(call);
  ZOVA_MessageSetData(reply, b.data(), static_cast<uint32_t>(b.size()));
  EXPECT_EQ(ZOVA_ConnectionSendMessage(c, reply), ZOVA_STATUS_OK);
  // The handler made the reply, so it drops its own reference after sending.
  ZOVA_HandleUnref(reply);
}

void countSignal(ZOVA_Connection, ZOVA_Message, void* data) {
  ++*static_cast<std::atomic<int>*>(data);
}

// The completion callback for broker requests, where the cookie is the test's atomic counter.
void countCompletion(ZOVA_Rpc, void* cookie) {
  ++*static_cast<std::atomic<int>*>(cookie);
}

TEST_F(RabbitTest, ServiceNameCalledThroughAnObjectPathHandler) {
  Ref client = connected(), service = connected();
  const char* name = "zvq.test.echo";
  std::atomic<int> answered{0};
  // newCall gives path /obj, so calls to this name reach the handler registered for /obj.
  ASSERT_EQ(ZOVA_BrokerRegisterServiceName(service, name, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionRegisterObjectPathHandler(service, "/obj", echoHandler, &answered, nullptr),
            ZOVA_STATUS_OK);
  std::atomic<bool> stop{false};
  // The service is pumped by hand until stop: it waits up to 20 ms for input, processes it, then
  // dispatches queued messages to the handlers.
  std::thread serving([&] {
    while (!stop) {
      ZOVA_ConnectionWaitForIO(service, 20);
      ZOVA_ConnectionProcessIO(service);
      ZOVA_ConnectionDispatchQueue(service);
    }
  });
  // The guard stops and joins the thread if an ASSERT ends the test early, and after the normal
  // join below it finds the thread no longer joinable.
  platform::system::ScopeGuard joiner([&] {
    stop = true;
    if (serving.joinable()) serving.join();
  });
  for (const char* payload : {"first", "second"}) {
    Ref call = newCall(name, "Echo"), rpc, reply;
    ASSERT_EQ(ZOVA_MessageSetData(call, payload, static_cast<uint32_t>(std::strlen(payload))),
              ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_RpcSend(client, call, kPatientMs, rpc.out(), nullptr), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_RpcWaitForCompletion(rpc, kPatientMs), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_RpcGetReply(rpc, reply.out()), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_MessageGetType(reply), ZOVA_MESSAGE_REPLY);
    EXPECT_EQ(body(reply), payload);
  }
  stop = true;
  serving.join();
  EXPECT_EQ(answered, 2);

  // Once the name is gone, a mandatory call to it comes back unrouted.
  ASSERT_EQ(ZOVA_BrokerUnregisterServiceName(service, name, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  Ref call = newCall(name, "Echo"), rpc, answer;
  ZOVA_MessageSetMandatory(call, 1);
  ASSERT_EQ(ZOVA_RpcSend(client, call, kPatientMs, rpc.out(), nullptr), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcWaitForCompletion(rpc, kPatientMs), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcGetReply(rpc, answer.out()), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetErrorName(answer), "NO_ROUTE");
  // The handler registered at the start must still be present to be removed.
  EXPECT_EQ(ZOVA_ConnectionUnregisterObjectPathHandler(service, "/obj"), ZOVA_STATUS_OK);
}

TEST_F(RabbitTest, TopicsWithSeveralHandlersAndWildcards) {
  Ref publisher = connected(), listener = connected();
  std::atomic<int> h1{0}, h2{0}, oneWord{0}, anyWords{0};
  struct Sub {
    const char* topic;
    std::atomic<int>* count;
    ZOVA_TopicSubscription* s = nullptr;
  } subs[] = {{"zvq.news.a", &h1}, {"zvq.news.a", &h2}, {"zvq.news.*", &oneWord}, {"zvq.#", &anyWords}};
  for (auto& sub : subs) {
    ASSERT_EQ(ZOVA_BrokerTopicSubscribe(listener, sub.topic, countSignal, sub.count, nullptr, &sub.s, nullptr,
                                        nullptr, kPatientMs),
              ZOVA_STATUS_OK);
  }
  // zvq.news.a matches all four subscriptions, zvq.news.b matches * and #, zvq.news.b.c matches
  // only #, and other.news.a matches none. That gives counts of 1, 1, 2 and 3.
  for (const char* topic : {"zvq.news.a", "zvq.news.b", "zvq.news.b.c", "other.news.a"}) {
    Ref signal;
    ASSERT_EQ(ZOVA_MessageNewSignal(topic, signal.out()), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_ConnectionSendMessage(publisher, signal), ZOVA_STATUS_OK);
  }
  // The # count reaching 3 means the last match arrived.
  ASSERT_TRUE(pumpUntil(
      listener, [&] { return anyWords == 3; }, kPatientMs));
  pumpUntil(
      listener, [] { return false; }, 200);  // nothing more arrives
  EXPECT_EQ(h1, 1);
  EXPECT_EQ(h2, 1);
  EXPECT_EQ(oneWord, 2);
  EXPECT_EQ(anyWords, 3);
  for (auto& sub : subs)
    EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(sub.s, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);

  // The shared subscription: held twice, the broker binding goes with the second unsubscription.
  ZOVA_TopicSubscription *first = nullptr, *second = nullptr;
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(listener, "zvq.shared.t", nullptr, nullptr, nullptr, &first, nullptr,
                                      nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(listener, "zvq.shared.t", nullptr, nullptr, nullptr, &second, nullptr,
                                      nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  // Subscribing twice to the same topic returns the same subscription object.
  EXPECT_EQ(first, second);
  auto publish = [&] {
    Ref signal;
    ASSERT_EQ(ZOVA_MessageNewSignal("zvq.shared.t", signal.out()), ZOVA_STATUS_OK);
    ASSERT_EQ(ZOVA_ConnectionSendMessage(publisher, signal), ZOVA_STATUS_OK);
  };
  // After one unsubscription the binding remains, so the signal still arrives, and with no handler
  // it is taken by ReceiveMessage.
  ASSERT_EQ(ZOVA_BrokerTopicUnsubscribe(first, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  publish();
  Ref got;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(listener, got.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetTopic(got), "zvq.shared.t");
  ASSERT_EQ(ZOVA_BrokerTopicUnsubscribe(second, nullptr, nullptr, kPatientMs), ZOVA_STATUS_OK);
  publish();
  // After the second, nothing arrives within 500 ms.
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(listener, got.out(), 500), ZOVA_STATUS_TIMEOUT);
}

TEST_F(RabbitTest, EventLoopConnectionWithTheCallbackForms) {
  Ref publisher = connected();
  EventLoop loop;
  loop.dispatchMessages = true;
  ASSERT_EQ(ZOVA_ConnectionSetLogin(loop.connection, "guest", "guest"), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionConnectTo(loop.connection, address().c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
  loop.start();
  std::atomic<int> completions{0}, signals{0}, answered{0};
  ASSERT_EQ(ZOVA_BrokerRegisterServiceNameCb(loop.connection, "zvq.test.loop", countCompletion, &completions,
                                             kPatientMs),
            ZOVA_STATUS_OK);
  ASSERT_EQ(
      ZOVA_ConnectionRegisterObjectPathHandler(loop.connection, "/obj", echoHandler, &answered, nullptr),
      ZOVA_STATUS_OK);
  ZOVA_TopicSubscription* sub = nullptr;
  ASSERT_EQ(ZOVA_BrokerTopicSubscribeCb(loop.connection, "zvq.loop.news", countSignal, &signals, nullptr,
                                        &sub, countCompletion, &completions, kPatientMs),
            ZOVA_STATUS_OK);
  // Registering the name and subscribing each run countCompletion once, so 2 means both finished
  // before any message is sent.
  ASSERT_TRUE(testsupport::waitUntil([&] { return completions == 2; }));

  Ref signal, call = newCall("zvq.test.loop", "Echo"), rpc, reply;
  ASSERT_EQ(ZOVA_MessageNewSignal("zvq.loop.news", signal.out()), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionSendMessage(publisher, signal), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_MessageSetData(call, "loop", 4), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcSend(publisher, call, kPatientMs, rpc.out(), nullptr), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcWaitForCompletion(rpc, kPatientMs), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_RpcGetReply(rpc, reply.out()), ZOVA_STATUS_OK);
  EXPECT_EQ(body(reply), "loop");
  ASSERT_TRUE(testsupport::waitUntil([&] { return signals == 1; }));

  ASSERT_EQ(ZOVA_BrokerTopicUnsubscribeCb(sub, countCompletion, &completions, kPatientMs), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_BrokerUnregisterServiceNameCb(loop.connection, "zvq.test.loop", countCompletion,
                                               &completions, kPatientMs),
            ZOVA_STATUS_OK);
  // The unsubscription and the unregistering add two more completions, 4 in all, and the 100 ms
  // sleep gives any repeated callback time to show.
  ASSERT_TRUE(testsupport::waitUntil([&] { return completions == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(completions, 4);  // each callback once
  // The handler answered the one Echo call.
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(ZOVA_ConnectionUnregisterObjectPathHandler(loop.connection, "/obj"), ZOVA_STATUS_OK);
}

// pika as an independent caller of a service name, answered by an object-path handler.
TEST_F(RabbitTest, PikaCallsAServiceNameAnsweredByAHandler) {
  Ref service = connected();
  std::atomic<int> answered{0};
  ASSERT_EQ(ZOVA_BrokerRegisterServiceName(service, "zvq.pika.svc", nullptr, nullptr, kPatientMs),
            ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_ConnectionRegisterObjectPathHandler(service, "/pika", echoHandler, &answered, nullptr),
            ZOVA_STATUS_OK);
  testsupport::TempDir dir;
  pid_t pika = startPika({"broker", std::to_string(RabbitBrokerEnvironment::broker()->port()), "zvq.pika.svc",
                          (dir / "out").string()});
  // pumpUntil drives the service until the handler has answered pika once, and then pika's exit
  // status and output are checked.
  ASSERT_TRUE(pumpUntil(service, [&] { return answered == 1; }));
  ASSERT_EQ(waitPika(pika, 30), 0);
  auto got = readPikaOutput(dir / "out");
  EXPECT_EQ(got["body"], "from pika");
  EXPECT_EQ(got["correlation_id"], "pika-1");
  EXPECT_EQ(ZOVA_BrokerUnregisterServiceName(service, "zvq.pika.svc", nullptr, nullptr, kPatientMs),
            ZOVA_STATUS_OK);
}
}  // namespace
