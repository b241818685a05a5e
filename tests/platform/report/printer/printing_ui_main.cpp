#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/support/private_env.h"

// The page-setup window needs a widget application (offscreen in tests).
int main(int argc, char** argv) {
  testsupport::setUpPrivateEnvironment();
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
