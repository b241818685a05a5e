// Locale values: grouping and the decimal point against glibc in a locale built for the test (decimal
// comma, full stop between groups of 3 then 2), and wide characters in a UTF-8 locale.
#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/string/format_test_util.h"
#include "tests/support/private_env.h"
#include "tests/support/test_locale.h"

// glibc's newlocale keeps its copy of LOCPATH for the life of the process; not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  // Returns the suppression list read by LeakSanitizer, one "leak:" pattern per line.
  return "leak:__argz_add_sep\n";
}

namespace {

// Makes a locale current for the calling thread only, through uselocale, and undoes that when the
// scope ends. If newlocale fails, nothing changes and ok() is false.
class LocaleScope {
 public:
  LocaleScope(int mask, const char* name) : loc_(newlocale(mask, name, nullptr)) {
    if (loc_) previous_ = uselocale(loc_);
  }
  ~LocaleScope() {
    if (loc_) {
      // The previous locale is restored before the new one is freed, because freeing the locale a
      // thread is still using is undefined.
      uselocale(previous_);
      freelocale(loc_);
    }
  }
  bool ok() const { return loc_ != nullptr; }

 private:
  locale_t loc_;
  locale_t previous_ = nullptr;
};

class GroupingLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    // The locale is built once for the whole suite. "grouping 3;2" puts a full stop after the
    // first 3 digits and then after every 2, so 1234567890 becomes "1.23.45.67.890"; the decimal
    // point is a comma.
    ready_ = testsupport::buildNumericLocale(dir_->path(), "xx_NUM",
                                             "decimal_point \"<U002C>\"\n"
                                             "thousands_sep \"<U002E>\"\n"
                                             "grouping 3;2\n");
    // LOCPATH lets newlocale find "xx_NUM" in the temporary directory. It is set only when the
    // build worked, and each test asserts ready_ first.
    if (ready_) setenv("LOCPATH", dir_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // LOCPATH is removed before the directory is deleted, so no later lookup points into a missing
    // path.
    unsetenv("LOCPATH");
    delete dir_;
  }

  static testsupport::TempDir* dir_;
  static bool ready_;
};
testsupport::TempDir* GroupingLocale::dir_ = nullptr;
bool GroupingLocale::ready_ = false;

template <typename T>
void expectSameAsGlibc(const std::string& fmt, T value) {
  char expect[512];
  int en = std::snprintf(expect, sizeof expect, fmt.c_str(), value);
  strtest::Formatted got = strtest::formatAlloc(fmt.c_str(), value);
  EXPECT_EQ(got.ret, en) << fmt;
  EXPECT_EQ(got.text, std::string(expect)) << fmt << " of " << value;
}

TEST_F(GroupingLocale, GroupsAndDecimalPointAsGlibc) {
  ASSERT_TRUE(ready_) << "localedef could not build the test locale";
  LocaleScope scope(LC_NUMERIC_MASK, "xx_NUM");
  ASSERT_TRUE(scope.ok());

  EXPECT_EQ(strtest::formatAlloc("%'d", 1234567890).text, "1.23.45.67.890");
  // Grouping applies only to the integer part. The exact tie .125 comes out as ",12", matching
  // glibc.
  EXPECT_EQ(strtest::formatAlloc("%'.2f", 1234567.125).text, "12.34.567,12");
  EXPECT_EQ(strtest::formatAlloc("%f", 0.5).text, "0,500000");

  const std::vector<long long> ints = {0,      7,       999,         1000,    -1000,    12345,
                                       123456, 1234567, -1234567890, INT_MAX, LLONG_MIN};
  const std::vector<double> doubles = {0.5, 999.25, 1234.5678, -1234567.25, 1e20, 123456789012.0, 1e-3};
  for (std::string flags : {"'", "'-", "'+", "' ", "'0", "'#", "-'0"}) {
    for (std::string width : {"", "6", "18"}) {
      for (std::string prec : {"", ".0", ".3", ".12"}) {
        std::string spec = "%" + flags + width + prec;
        for (long long v : ints) {
          // Formats with '#' are compared only for floating values.
          if (flags.find('#') == std::string::npos) {
            expectSameAsGlibc(spec + "lld", v);
            expectSameAsGlibc(spec + "lli", v);
            expectSameAsGlibc(spec + "llu", v);
            // %d is used only for values that fit an int.
            if (v >= INT_MIN && v <= INT_MAX) expectSameAsGlibc(spec + "d", static_cast<int>(v));
          }
        }
        for (double v : doubles) {
          for (char conv : std::string("fFeEgG")) expectSameAsGlibc(spec + conv, v);
        }
      }
    }
  }
}

TEST_F(GroupingLocale, ThreadsFormatInTheirOwnLocales) {
  ASSERT_TRUE(ready_) << "localedef could not build the test locale";
  // Locale values are read per call, so threads with different locales never see each other's.
  std::atomic<int> wrong{0};
  auto work = [&wrong](bool grouped) {
    LocaleScope scope(LC_NUMERIC_MASK, grouped ? "xx_NUM" : "C");
    // The grouped threads expect the full-stop groups and the decimal comma. The "C" threads
    // expect no separators, as in the C-locale table rows.
    const char* expected = grouped ? "12.34.567,50|1.234" : "1234567.50|1234";
    for (int i = 0; i < 2000; ++i) {
      if (strtest::formatAlloc("%'.2f|%'d", 1234567.5, 1234).text != expected) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  // Threads 0 and 2 use "xx_NUM" and threads 1 and 3 use "C", so the two kinds run side by side.
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t % 2 == 0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WideCharacter, ConvertedByTheLocale) {
  // Only LC_CTYPE changes here, which decides how wide characters become multibyte text.
  LocaleScope scope(LC_CTYPE_MASK, "C.UTF-8");
  if (!scope.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_EQ(strtest::formatAlloc("[%C|%lc|%3lc]", u'\u00E9', u'\u20AC', u'x').text,
            "[\xC3\xA9|\xE2\x82\xAC|  x]");
  // A lone surrogate is no character of the locale: the whole call fails.
  EXPECT_EQ(strtest::formatAlloc("%C", static_cast<char16_t>(0xD800)).ret, -1);
}

}  // namespace
