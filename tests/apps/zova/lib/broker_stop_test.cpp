// A broker that goes away while zova waits: receives and remote-call waits end with 11 within their
// time-out and the connections end up disconnected. The broker is this program's own.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/apps/zova/lib/zova_event_loop.h"
#include "tests/apps/zova/lib/zova_test_util.h"
#include "tests/support/private_env.h"
#include "tests/support/rabbitmq_broker.h"

using namespace zovatest;
using testsupport::RabbitBrokerEnvironment;

namespace {

TEST(BrokerStopTest, WaitsEndWhenTheBrokerStops) {
  testsupport::RabbitBroker* broker = RabbitBrokerEnvironment::broker();
  ASSERT_NE(broker, nullptr);
  auto connect = [&](ZOVA_Connection c) {
    EXPECT_EQ(ZOVA_ConnectionSetLogin(c, "guest", "guest"), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_ConnectionConnectTo(c, broker->address().c_str(), 0, 10000), ZOVA_STATUS_OK);
  };
  Ref receiving = newConnection(), calling = newConnection();
  connect(receiving);
  connect(calling);
  EventLoop loop;
  connect(loop.connection);
  loop.start();

  auto start = std::chrono::steady_clock::now();
  auto received = std::async(std::launch::async, [&] {
    Ref m;
    return ZOVA_ConnectionReceiveMessage(receiving, m.out(), 20000);
  });
  auto waited = std::async(std::launch::async, [&] {
    Ref call = newCall("nobody.answers"), rpc;
    EXPECT_EQ(ZOVA_RpcSend(calling, call, -1, rpc.out(), nullptr), ZOVA_STATUS_OK);
    return ZOVA_RpcWaitForCompletion(rpc, 20000);
  });
  auto loopReceived = std::async(std::launch::async, [&] {
    Ref m;
    return ZOVA_ConnectionReceiveMessage(loop.connection, m.out(), -1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  broker->stop();
  for (auto* f : {&received, &waited, &loopReceived}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(f->get(), ZOVA_STATUS_TIMEOUT);
  }
  EXPECT_LT(secondsSince(start), 15.0);
  EXPECT_EQ(stateOf(receiving), ZOVA_STATE_DISCONNECTED);
  EXPECT_EQ(stateOf(calling), ZOVA_STATE_DISCONNECTED);
  EXPECT_EQ(stateOf(loop.connection), ZOVA_STATE_DISCONNECTED);
  Ref late = newCall("x");
  EXPECT_EQ(ZOVA_ConnectionSendMessage(calling, late), ZOVA_STATUS_INVALID_STATE);
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::setUpPrivateEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new RabbitBrokerEnvironment);
  if (ZOVA_Init() != ZOVA_STATUS_OK) return 1;
  int rc = RUN_ALL_TESTS();
  ZOVA_Cleanup();
  return rc;
}
