#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/zova/lib/zova.h"
#include "tests/support/private_env.h"
#ifdef ZOVA_TEST_BROKER
#include "tests/support/rabbitmq_broker.h"
#endif

namespace {

// The library is set up before the first test and cleaned up after the last.
class ZovaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(ZOVA_Init(), ZOVA_STATUS_OK); }
  void TearDown() override { ZOVA_Cleanup(); }
};

}  // namespace

// The main of zova's test programs (add_test_suite ... NO_MAIN with this source): the private environment
// and the library's environment, registered here once for the whole program. Built with ZOVA_TEST_BROKER,
// the program also has a private RabbitMQ broker of its own, started after the library is set up and
// stopped before it is cleaned up.
int main(int argc, char** argv) {
  testsupport::setUpPrivateEnvironment();
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ZovaEnvironment);
#ifdef ZOVA_TEST_BROKER
  ::testing::AddGlobalTestEnvironment(new testsupport::RabbitBrokerEnvironment);
#endif
  return RUN_ALL_TESTS();
}
