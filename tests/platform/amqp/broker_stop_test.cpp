// A broker that goes away under an open connection: the connection ends as closed with a reason, and
// nothing the caller does afterwards crashes, fails oddly or hangs. This program has a broker of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/amqp/amqp.h"
#include "tests/platform/amqp/amqp_test_util.h"
#include "tests/support/rabbitmq_broker.h"

using namespace amqptest;
using testsupport::RabbitBrokerEnvironment;

namespace {

TEST(BrokerStopTest, ConnectionEndsClosedWithoutCrashOrHang) {
  testsupport::RabbitBroker* broker = RabbitBrokerEnvironment::broker();
  ASSERT_NE(broker, nullptr);
  AMQP_Connection* conn = nullptr;
  ASSERT_EQ(AMQP_ConnectionCreate(&conn, nullptr, 1, 0x20000, 0), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_ConnectionConnect(conn, broker->address().c_str(), 0), AMQP_STATUS_OK);
  ASSERT_TRUE(pumpUntil(conn, [&] { return stateOf(conn) == AMQP_STATE_OPEN; }));
  AMQP_Channel* ch = nullptr;
  ASSERT_EQ(AMQP_ConnectionOpenChannel(conn, &ch), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_QueueDeclare(ch, amqp_bytes_cstring(""), 0, 0, 1, 0, 0, nullptr), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_BasicConsume(ch, amqp_bytes_cstring(""), amqp_bytes_cstring(""), 0, 1, 1, 0, nullptr),
            AMQP_STATUS_OK);
  int oks = 0;
  ASSERT_TRUE(pumpUntil(conn, [&] {
    AMQP_Frame* f = nullptr;
    while (AMQP_ChannelReceive(ch, &f) == AMQP_STATUS_OK) {
      ++oks;
      AMQP_FreeFrame(f);
    }
    return oks == 3;
  }));

  broker->stop();

  EXPECT_TRUE(pumpUntil(conn, [&] { return stateOf(conn) == AMQP_STATE_CLOSED; }));
  EXPECT_THAT(lastError(conn), ::testing::AnyOf(::testing::HasSubstr("CONNECTION_FORCED"),
                                                ::testing::HasSubstr("closed by the peer")));

  // Every operation still answers, none of them as a failure of the library's own calls.
  int fd = 0, events = 0, ms = 0;
  EXPECT_EQ(AMQP_ConnectionGetWatch(conn, &fd, &events, &ms), AMQP_STATUS_OK);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(AMQP_ConnectionProcessIO(conn), AMQP_STATUS_OK);
  EXPECT_EQ(AMQP_ConnectionWaitForIO(conn, 1000), AMQP_STATUS_OK);
  EXPECT_EQ(AMQP_ConnectionSetCloseSocket(conn, 1), AMQP_STATUS_OK);
  AMQP_Frame* f = nullptr;
  EXPECT_EQ(AMQP_ChannelReceive(ch, &f), AMQP_STATUS_NONE);
  EXPECT_EQ(AMQP_BasicPublish(ch, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("k"), 0, 0, nullptr,
                              amqp_bytes_cstring("late"), nullptr, nullptr),
            AMQP_STATUS_CLOSED);
  AMQP_Channel* again = nullptr;
  EXPECT_EQ(AMQP_ConnectionOpenChannel(conn, &again), AMQP_STATUS_CLOSED);
  EXPECT_EQ(AMQP_ConnectionClose(conn), AMQP_STATUS_OK);
  AMQP_HandleUnref(ch);
  AMQP_HandleUnref(conn);
}

}  // namespace
