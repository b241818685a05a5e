// Amounts against the C library's own printf("%'.2f") in every locale on the machine, and in a set of locales
// with other separators and groupings built for the run (LOCPATH): each printed amount reads back to its
// value and prints exactly as the C library printed it.

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/report/formats.h"
#include "tests/support/command_output.h"
#include "tests/support/private_env.h"
#include "tests/support/test_locale.h"

namespace {

using platform::report::Currency;
using platform::report::FormatLocale;

// Each of them groups or marks the decimal point in its own way: "." and ",", a no-break space, U+202F, an
// apostrophe (U+2019), three and then two digits a group (en_IN).
const char* const kWanted[] = {"de_DE", "de_AT", "de_CH", "fr_FR", "fr_BE", "hu_HU",
                               "en_IN", "en_ZA", "sv_SE", "it_CH", "lt_LT", "en_US"};

// Amounts in hundredths: small, grouped once, twice and many times, and negative.
const std::int64_t kCents[] = {0,
                               5,
                               795,
                               8550,
                               100000,
                               123450,
                               -123450,
                               1234567,
                               -1234567,
                               12345678,
                               123456789,
                               1234567890,
                               -98765432,
                               9999999999,
                               99999999999999,
                               -123456789012,
                               4200000000000};

std::vector<std::string> installedLocales() {
  std::vector<std::string> out;
  const std::string list = testsupport::commandOutput("locale -a 2>/dev/null");
  std::size_t start = 0;
  for (std::size_t nl; (nl = list.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl > start) out.push_back(list.substr(start, nl - start));
  }
  return out;
}

class LocaleAmounts : public ::testing::Test {
 protected:
  // The wanted locales the machine lacks are built once for the suite, side by side.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    names_ = installedLocales();
    const std::set<std::string> have(names_.begin(), names_.end());
    std::vector<std::string> build;
    for (const char* base : kWanted) {
      const std::string name = std::string(base) + ".UTF-8";
      if (!have.count(name) && !have.count(std::string(base) + ".utf8")) build.push_back(name);
    }
    std::vector<std::future<std::string>> builds;
    for (const std::string& name : build) {
      builds.push_back(std::async(std::launch::async, [name] {
        std::string why;
        return testsupport::buildSystemLocale(*dir_ / "locales", name, &why) ? std::string() : why;
      }));
    }
    for (std::size_t i = 0; i < build.size(); ++i) {
      const std::string why = builds[i].get();
      if (why.empty())
        names_.push_back(build[i]);
      else
        skipped_.push_back(build[i] + " (" + why + ")");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override { setenv("LOCPATH", (*dir_ / "locales").c_str(), 1); }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    if (old_) platform::report::setFormatContext(*old_);
    unsetenv("LOCPATH");
  }

  // Makes the locale the process's and the format context's; false when the C library does not take it.
  bool use(const std::string& name) {
    if (!std::setlocale(LC_ALL, name.c_str())) return false;
    platform::report::FormatContext ctx;
    ctx.locale = FormatLocale::system();
    if (!old_)
      old_ = platform::report::setFormatContext(ctx);
    else
      platform::report::setFormatContext(ctx);
    return true;
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::vector<std::string> names_;
  static inline std::vector<std::string> skipped_;
  std::optional<platform::report::FormatContext> old_;
};

TEST_F(LocaleAmounts, ReadAndPrintedAsTheCLibraryPrintsThem) {
  for (const std::string& s : skipped_) std::printf("skipped locale %s\n", s.c_str());
  std::size_t checked = 0;
  for (const std::string& name : names_) {
    SCOPED_TRACE(name);
    if (!use(name)) {
      ADD_FAILURE() << "the C library does not take " << name;
      continue;
    }
    ++checked;
    for (std::int64_t cents : kCents) {
      char printed[128];
      std::snprintf(printed, sizeof printed, "%'.2f", static_cast<double>(cents) / 100.0);
      const std::optional<Currency> read = platform::report::readAmount(printed);
      ASSERT_TRUE(read.has_value()) << printed;
      EXPECT_EQ(read->units, cents * 100) << printed;
      EXPECT_EQ(platform::report::formatCurrency(Currency{cents * 100}, "Standard"), printed);
      EXPECT_EQ(platform::report::formatCurrency(Currency{cents * 100}, "#,##0.00"), printed);
      EXPECT_EQ(platform::report::applyOutputFormat(printed, "#,##0.00"), printed);
      const std::optional<double> number = platform::report::readNumber(printed);
      ASSERT_TRUE(number.has_value()) << printed;
      EXPECT_DOUBLE_EQ(*number, static_cast<double>(cents) / 100.0) << printed;
      // Where the locale groups with a typographic apostrophe, the typed one groups as well.
      std::string typed = printed;
      for (std::size_t at; (at = typed.find("\u2019")) != std::string::npos;) typed.replace(at, 3, "'");
      if (typed != printed) {
        const std::optional<Currency> again = platform::report::readAmount(typed);
        EXPECT_EQ(again ? again->units : -1, read->units) << typed;
      }
    }
  }
  EXPECT_GE(checked, 3u);
  std::printf("%zu locales checked\n", checked);
}

// A grouping the locale does not use is no number in its form: en_IN groups 12,34,567, so 1,234,567 is read
// in the program's own form and 12,34,567 in the locale's; under en_US 12,34,567 is no number.
TEST_F(LocaleAmounts, GroupsFollowTheLocalesGrouping) {
  for (const char* n : {"en_IN.UTF-8", "en_US.UTF-8"}) {
    if (std::find(names_.begin(), names_.end(), n) == names_.end()) GTEST_SKIP() << n << " is not available";
  }
  struct Case {
    const char* locale;
    const char* text;
    std::optional<std::int64_t> units;
  } cases[] = {
      {"en_IN.UTF-8", "12,34,567.50", 12345675000},
      {"en_IN.UTF-8", "1,234,567.50", 12345675000},  // the program's own form
      {"en_IN.UTF-8", "1,23,4567.50", std::nullopt},
      {"en_IN.UTF-8", "123,45,678", std::nullopt},
      {"en_US.UTF-8", "12,34,567.50", std::nullopt},
      {"en_US.UTF-8", "1,234,567.50", 12345675000},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(use(c.locale));
    const std::optional<Currency> read = platform::report::readAmount(c.text);
    EXPECT_EQ(read ? std::optional<std::int64_t>(read->units) : std::nullopt, c.units)
        << c.locale << " " << c.text;
  }
}

}  // namespace
