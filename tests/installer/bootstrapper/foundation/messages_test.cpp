/*
 * Checks the installer's message layer: CFatalException's placeholder substitution and message
 * lookup, and the localized string tables that back them. The substitution test feeds template,
 * error number and two payloads through the static Substitute and compares each result. The table
 * tests fix which languages and message ids exist. They require every language to carry the same
 * placeholders as English. They also pin how a locale id falls back to a table.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/string_table.h"

namespace {

// One row of the substitution table: the template, the signed error number and the two payload
// strings, with the exact text Substitute must produce.
struct SubstCase {
  const char* text;
  int32_t error;
  const char* one;
  const char* two;
  const char* expected;
};

TEST(FatalException, SubstitutionTable) {
  const SubstCase cases[] = {
      {"Bad Arguments for %PayloadTwo:%PayloadOne", 0, "cfgfile", "", "Bad Arguments for :cfgfile"},
      {"Failed to open file %PayloadOne, error %error", 2, "/tmp/x", "",
       "Failed to open file /tmp/x, error 2"},
      {"%error %error", -5, "", "", "-5 -5"},
      // What a payload brings in is not expanded again.
      {"%PayloadOne|%PayloadTwo", 7, "%PayloadTwo %error", "two", "%PayloadTwo %error|two"},
      {"%PayloadOnePayloadTwo", 0, "A", "B", "APayloadTwo"},
      {"100% done %", 0, "", "", "100% done %"},
  };
  // The cases show that substitution is a single pass: an empty payload removes its placeholder,
  // and text brought in by a payload is not scanned again. Only the exact token is matched, so
  // "%PayloadOnePayloadTwo" becomes "A" followed by the literal rest. A lone % stays as it is.
  for (const auto& c : cases) {
    EXPECT_EQ(CFatalException::Substitute(c.text, c.error, c.one, c.two), c.expected) << c.text;
  }
}

TEST(FatalException, ConstructorsAndMessage) {
  CFatalException e(kErrBadArguments, "cfgfile", 0);
  EXPECT_EQ(e.GetMessage(1033), "Bad Arguments for :cfgfile");
  CFatalException open(kErrOpenFile, "/x", 13);
  EXPECT_EQ(open.GetMessage(1033), "Failed to open file /x, error 13");
  std::string t = "e=%error";
  // The error is taken as unsigned and printed signed, so 0xFFFFFFFF appears as -1.
  CFatalException(1, 0xFFFFFFFFu).ReplaceErrorNumber(t);
  EXPECT_EQ(t, "e=-1");
  CFatalException d;
  EXPECT_EQ(d.id, 1);
  EXPECT_EQ(CFatalException(kErrUnknown, 0).GetMessage(1049),
            "Unknown Error, check the logs for more detail");
}

// Collects every placeholder token in s, duplicates included, so two messages match only if each
// placeholder occurs equally often.
std::multiset<std::string> placeholders(const std::string& s) {
  std::multiset<std::string> out;
  static const std::regex re("%(error|PayloadOne|PayloadTwo)");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

TEST(StringTables, CompleteInEveryLanguageWithTheSamePlaceholders) {
  const auto languages = StringTableLanguages();
  ASSERT_EQ(std::set<uint16_t>(languages.begin(), languages.end()),
            (std::set<uint16_t>{7, 12, 16, 17, 1033}));
  const auto english = StringTableIds(1033);
  std::set<uint32_t> expected;
  // 0 to 58 without 22 and 55 gives 57 ids; adding 901 and 2000 to 2024 without 2010 (24 ids)
  // makes 82.
  for (uint32_t id = 0; id <= 58; ++id) {
    if (id != 22 && id != 55) expected.insert(id);
  }
  expected.insert(901);
  for (uint32_t id = 2000; id <= 2024; ++id) {
    if (id != 2010) expected.insert(id);
  }
  ASSERT_EQ(std::set<uint32_t>(english.begin(), english.end()), expected);
  for (uint16_t lang : languages) {
    auto ids = StringTableIds(lang);
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()), expected) << "language " << lang;
    for (uint32_t id : expected) {
      const std::string text = StringTableEntry(lang, id);
      EXPECT_FALSE(text.empty()) << lang << "/" << id;
      // The older wording of 26 in the German, French and Italian tables names the error number instead.
      if (id == 26 && lang != 1033 && lang != 17) continue;
      EXPECT_EQ(placeholders(text), placeholders(StringTableEntry(1033, id))) << lang << "/" << id;
    }
  }
  // The Japanese text for 27 must differ from English, so a table that silently copies English
  // fails here.
  EXPECT_NE(StringTableEntry(17, 27), StringTableEntry(1033, 27));
  EXPECT_EQ(StringTableEntry(7, 3), "File %PayloadOne was not found");
  EXPECT_EQ(StringTableEntry(12, 2023),
            "/clean or /clean : Clean out installation registration information.");
  EXPECT_EQ(StringTableEntry(1033, 2020),
            "/z or /var <key=value key=value ...> : Specify a set of variables to override.");
  EXPECT_EQ(StringTableEntry(1033, 901), "Packing... ");
}

TEST(StringTables, LanguageLookup) {
  const std::string en3 = StringTableEntry(1033, 3);
  const std::string de3 = StringTableEntry(7, 3);
  const std::string ja3 = StringTableEntry(17, 3);
  EXPECT_EQ(LoadLocalizedString(3, 1033), en3);
  EXPECT_EQ(LoadLocalizedString(3, 7), de3);
  // The expected fallback is by primary language: 2055 is 0x807, whose low ten bits give 7, the
  // German table.
  EXPECT_EQ(LoadLocalizedString(3, 1031), de3);  // primary language of German (Germany)
  EXPECT_EQ(LoadLocalizedString(3, 2055), de3);  // German (Switzerland)
  EXPECT_EQ(LoadLocalizedString(3, 1041), ja3);  // Japanese
  EXPECT_EQ(LoadLocalizedString(3, 1036), StringTableEntry(12, 3));
  EXPECT_EQ(LoadLocalizedString(3, 1040), StringTableEntry(16, 3));
  // 1049 has no table, so lookup falls back to English, as it does for 0.
  EXPECT_EQ(LoadLocalizedString(3, 1049), en3);  // Russian: no table
  EXPECT_EQ(LoadLocalizedString(3, 0), en3);
  // An id missing from the tables gives an empty string, not an exception.
  EXPECT_EQ(LoadLocalizedString(22, 1033), "");  // no message
  EXPECT_EQ(LoadLocalizedString(9999, 17), "");
}

}  // namespace
