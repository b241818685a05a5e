// Linked into the in-process suites whose expected texts are written in the program's own number form: every
// test runs with the format context of "." decimals and "," grouping by three, whatever the C library's
// locale of the test process (the C locale groups no digits). Tests of other locales set their own.

#include <gtest/gtest.h>

#include "platform/report/formats.h"

namespace {

class EnglishFormats : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::report::FormatContext ctx;
    ctx.locale = platform::report::FormatLocale{};
    platform::report::setFormatContext(ctx);
  }
};

const ::testing::Environment* const kEnglishFormats = ::testing::AddGlobalTestEnvironment(new EnglishFormats);

}  // namespace
