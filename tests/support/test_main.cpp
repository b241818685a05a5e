/*
 * Sets up the private test environment before Google Mock and every test suite run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/private_env.h"

int main(int argc, char** argv) {
  testsupport::setUpPrivateEnvironment();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
