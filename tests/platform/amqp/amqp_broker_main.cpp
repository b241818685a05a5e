#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/amqp/amqp.h"
#include "tests/support/private_env.h"
#include "tests/support/rabbitmq_broker.h"

// The main of the suites that talk to a real broker: the library set up once, and a private broker of the
// program's own for its tests.
int main(int argc, char** argv) {
  testsupport::setUpPrivateEnvironment();
  ::testing::InitGoogleMock(&argc, argv);
  AMQP_Init();
  ::testing::AddGlobalTestEnvironment(new testsupport::RabbitBrokerEnvironment);
  int rc = RUN_ALL_TESTS();
  AMQP_Cleanup();
  return rc;
}
