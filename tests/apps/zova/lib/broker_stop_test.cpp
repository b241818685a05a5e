// A broker that goes away while zova waits: receives and remote-call waits end with 11 within their
// time-out and the connections end up disconnected. The broker is this program's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/apps/zova/lib/zova_event_loop.h"
#include "tests/apps/zova/lib/zova_test_util.h"
#include "tests/support/rabbitmq_broker.h"
#include "tests/support/wait_until.h"

using namespace zovatest;
using testsupport::RabbitBrokerEnvironment;

namespace {

// Far longer than stopping the broker takes even on a loaded machine: a wait that ends well before it can
// only have ended because the broker went away (either way the status is 11).
constexpr int kLongWait = 60000;

TEST(BrokerStopTest, WaitsEndWhenTheBrokerStops) {
  testsupport::RabbitBroker* broker = RabbitBrokerEnvironment::broker();
  ASSERT_NE(broker, nullptr);
  auto connect = [&](ZOVA_Connection c) {
    EXPECT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_ConnectionConnectTo(c, broker->address().c_str(), 0, kPatientMs), ZOVA_STATUS_OK);
  };
  Ref receiving = newConnection(), calling = newConnection();
  connect(receiving);
  connect(calling);
  EventLoop loop;
  connect(loop.connection);
  loop.start();
  // Its loop starts only after the broker stopped, so its binds never reach the broker.
  EventLoop binding;
  binding.dispatchMessages = true;
  connect(binding.connection);

  auto start = std::chrono::steady_clock::now();
  auto received = std::async(std::launch::async, [&] {
    Ref m;
    return ZOVA_ConnectionReceiveMessage(receiving, m.out(), kLongWait);
  });
  auto waited = std::async(std::launch::async, [&] {
    Ref call = newCall("nobody.answers"), rpc;
    EXPECT_EQ(ZOVA_RpcSend(calling, call, -1, rpc.out(), nullptr), ZOVA_STATUS_OK);
    return ZOVA_RpcWaitForCompletion(rpc, kLongWait);
  });
  auto loopReceived = std::async(std::launch::async, [&] {
    Ref m;
    return ZOVA_ConnectionReceiveMessage(loop.connection, m.out(), -1);
  });
  std::atomic<int> callbacks{0};
  auto countCallback = [](ZOVA_Rpc, void* cookie) { ++*static_cast<std::atomic<int>*>(cookie); };
  ZOVA_TopicSubscription *sub = nullptr, *handled = nullptr;
  Ref bindRpc;
  ASSERT_EQ(ZOVA_BrokerTopicSubscribe(binding.connection, "zvq.stop.t", nullptr, nullptr, nullptr, &sub,
                                      bindRpc.out(), nullptr, kLongWait),
            ZOVA_STATUS_OK);
  ASSERT_EQ(
      ZOVA_BrokerRegisterServiceNameCb(binding.connection, "zvq.stop.name", countCallback, &callbacks, -1),
      ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_BrokerTopicSubscribeCb(
                binding.connection, "zvq.stop.u", [](ZOVA_Connection, ZOVA_Message, void*) {}, nullptr,
                nullptr, &handled, countCallback, &callbacks, kLongWait),
            ZOVA_STATUS_OK);
  auto nameWaited = std::async(std::launch::async, [&] {
    return ZOVA_BrokerRegisterServiceName(binding.connection, "zvq.stop.w", nullptr, nullptr, kLongWait);
  });
  auto bindWaited = std::async(std::launch::async, [&] { return ZOVA_RpcWaitForCompletion(bindRpc, -1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  broker->stop();
  binding.start();
  for (auto* f : {&received, &waited, &loopReceived, &nameWaited, &bindWaited}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(45)), std::future_status::ready);
    EXPECT_EQ(f->get(), ZOVA_STATUS_TIMEOUT);
  }
  EXPECT_LT(secondsSince(start), 45.0);
  EXPECT_EQ(stateOf(receiving), ZOVA_STATE_DISCONNECTED);
  EXPECT_EQ(stateOf(calling), ZOVA_STATE_DISCONNECTED);
  EXPECT_EQ(stateOf(loop.connection), ZOVA_STATE_DISCONNECTED);
  EXPECT_EQ(stateOf(binding.connection), ZOVA_STATE_DISCONNECTED);
  // Every callback runs once; the failed binds took their topics, so the held subscriptions give 4.
  testsupport::waitUntil([&] { return callbacks >= 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(sub, nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
  EXPECT_EQ(ZOVA_BrokerTopicUnsubscribe(handled, nullptr, nullptr, 1000), ZOVA_STATUS_INVALID_STATE);
  Ref late = newCall("x");
  EXPECT_EQ(ZOVA_ConnectionSendMessage(calling, late), ZOVA_STATUS_INVALID_STATE);
}

// A connect refused because no broker listens yet may be retried on the same handle once one does.
TEST(BrokerStopTest, RefusedConnectIsRetriedOnceTheBrokerIsUp) {
  testsupport::RabbitBroker* broker = RabbitBrokerEnvironment::broker();
  ASSERT_NE(broker, nullptr);
  uint16_t port = broker->port();
  std::string address = broker->address();
  broker->stop();
  Ref c = newConnection();
  ASSERT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_ConnectionConnectTo(c, address.c_str(), 0, kPatientMs), ZOVA_STATUS_DISCONNECTED);
  EXPECT_THAT(lastError(c), ::testing::HasSubstr("refused"));
  EXPECT_EQ(ZOVA_ConnectionConnectTo(c, address.c_str(), 0, kPatientMs), ZOVA_STATUS_DISCONNECTED);
  broker->start(port);
  ASSERT_EQ(broker->port(), port);
  // A broker that has just started may take many seconds to answer its first handshake on a loaded
  // machine: the retry is given a minute, since what is looked at here is that it is allowed at all.
  EXPECT_EQ(ZOVA_ConnectionConnectTo(c, address.c_str(), 0, 60000), ZOVA_STATUS_OK);
  EXPECT_EQ(stateOf(c), ZOVA_STATE_CONNECTED);
  // Once a connect got through, the handle is used up.
  EXPECT_EQ(ZOVA_ConnectionConnectTo(c, address.c_str(), 0, kPatientMs), ZOVA_STATUS_INVALID_STATE);
}

}  // namespace
