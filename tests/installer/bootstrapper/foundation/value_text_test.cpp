/*
 * Table tests for the text-to-value helpers: each TEST fills an array of labelled cases, runs one
 * helper over every case and tags any mismatch with the case's label, so a new case is one more
 * array line.
 */
#include "installer/bootstrapper/foundation/values/value_text.h"

#include <gtest/gtest.h>

namespace {

struct BoolCase {
  const char* label;
  const char* text;
  bool expected;
};

// The cases pin down the rules: "YES" and "True" read true whatever their letter case, and any
// nonzero number, "-5" included, reads true, while "0", "no" and the empty text read false.
TEST(ValueText, ToBool) {
  const BoolCase cases[] = {
      {"yes in capitals", "YES", true},
      {"one", "1", true},
      {"a negative number", "-5", true},
      {"true in mixed case", "True", true},
      {"no", "no", false},
      {"zero", "0", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ToBool(c.text), c.expected) << c.label;
}

struct IntCase {
  const char* label;
  const char* text;
  int32_t expected;
};

// Surrounding double quotes are dropped before reading, "0x10" is expected to give 0, and "
// -7abc" gives -7 because leading blanks and a sign are accepted and trailing letters are ignored.
TEST(ValueText, ToInt) {
  const IntCase cases[] = {
      {"quoted digits", "\"42\"", 42},
      {"hexadecimal is not read", "0x10", 0},
      {"leading blanks, a sign, trailing letters", "  -7abc", -7},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt(c.text), c.expected) << c.label;
}

struct TextCase {
  const char* label;
  // A plain function pointer: the captureless lambdas below convert to it, which is how helpers
  // that take extra arguments (a separator) fit the same table.
  std::string (*convert)(const std::string&);
  const char* text;
  const char* expected;
};

TEST(ValueText, QuotesAndSplits) {
  const TextCase cases[] = {
      {"StripQuotes of two quotes", StripQuotes, "\"\"", ""},
      {"StripQuotes of one quote", StripQuotes, "\"", ""},
      {"StripQuotes of an unclosed quote", StripQuotes, "\"a", "a"},
      {"Unquote of blanks and doubled quotes", Unquote, "  \"\"a b\"\" \t", "a b"},
      {"WithoutOuterQuotes keeps a path's blanks", [](const std::string& t) { return WithoutOuterQuotes(t); },
       "\"\"/opt/set up \"", "/opt/set up "},
      {"WithoutOuterQuotes of quotes only", [](const std::string& t) { return WithoutOuterQuotes(t); },
       "\"\"\"", ""},
      {"SplitLeft stops at the first separator", [](const std::string& t) { return SplitLeft(t, '='); },
       "key=va=lue", "key"},
      {"SplitRight starts after the last separator", [](const std::string& t) { return SplitRight(t, '='); },
       "key=va=lue", "lue"},
      {"SplitRight without a separator", [](const std::string& t) { return SplitRight(t, '='); }, "plain",
       "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.convert(c.text), c.expected) << c.label;
  // ByteToString writes a true value as the digit "1".
  EXPECT_EQ(ByteToString(true), "1");
}

struct SecretCase {
  const char* name;
  bool secret;
};

// A name counts as secret when it contains a secret word in any letter case, as "AdminPassword"
// does.
TEST(ValueText, IsSecretName) {
  const SecretCase cases[] = {{"AdminPassword", true}, {"client_secret", true}, {"Version", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSecretName(c.name), c.secret) << c.name;
}

}  // namespace
