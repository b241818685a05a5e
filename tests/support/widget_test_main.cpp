#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/support/private_env.h"

// The shared main for suites of widgets and windows: the private environment, then a widget application
// (offscreen in tests) that lives while the tests run.
int main(int argc, char** argv) {
  testsupport::setUpPrivateEnvironment();
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
