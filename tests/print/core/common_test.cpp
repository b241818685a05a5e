/*
 * Holds one test that always passes, so it only checks that the included headers compile and link.
 */
#include "common.h"

#include <gtest/gtest.h>

#include "doubles.h"

namespace talvik {
namespace {
TEST(Placeholder, Builds) {
  SUCCEED();
}
}  // namespace
}  // namespace talvik
