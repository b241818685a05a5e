#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/support/private_env.h"

// The viewer is a widget: the tests need a widget application (offscreen).
int main(int argc, char** argv) {
  testsupport::setUpPrivateEnvironment();
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
