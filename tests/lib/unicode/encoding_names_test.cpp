/*
 * Tests the encoding table and the three lookups built on it: UnicodeIANALookup turns a name into
 * a row index or -1, Unicode_EncodingNameToEnum turns a name into that row's id only when the row
 * is supported, and Unicode_EncodingEnumToName turns an id back into the preferred name of the
 * first row holding it. The tests check the table's shape and fixed rows, which row each name,
 * code-page spelling and normalised spelling reaches, and that cached answers agree with fresh
 * ones across case, process start order and threads. Tests that cause misses drain the log hook
 * with takeHookLines, so the next test's line counts start from nothing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/mem.h"
#include "lib/unicode/codeset.h"
#include "lib/unicode/internal/unicode_encoding_table.h"
#include "lib/unicode/unicode_types.h"
#include "tests/support/test_hooks.h"

namespace {

// Reads names[preferred] of the given row; nothing checks the index, so callers pass only indexes
// below kUnicodeEncodingRows or ones returned by a successful lookup.
const char* preferredName(int row) {
  const UnicodeEncodingRow& r = g_unicodeEncodingTable[row];
  return r.names[r.preferred];
}

TEST(EncodingTable, HoldsEveryRowWithUniqueIdsAndTheFixedRows) {
  // A multiset, so an id that occurs twice is counted twice rather than collapsed into one entry.
  std::multiset<int32_t> ids;
  int supported = 0;
  size_t names = 0;
  for (const UnicodeEncodingRow& row : g_unicodeEncodingTable) {
    ids.insert(row.id);
    supported += row.supported;
    // names is a null-terminated array, so n ends as the count of names before the null.
    size_t n = 0;
    while (row.names[n]) n++;
    EXPECT_LE(n, 21u);
    // preferred must index a real name, which preferredName relies on for every row.
    EXPECT_LT(row.preferred, n);
    names += n;
  }
  EXPECT_EQ(supported, 77);
  // More names than rows means at least one row carries an alias besides its preferred name.
  EXPECT_GT(names, kUnicodeEncodingRows);
  // Every id from 0 to 323 occurs once, except 13, which occurs twice; the fixed rows below show
  // ISO-8859-6 and ASMO-708 sharing it.
  for (int32_t id = 0; id <= 323; id++) EXPECT_EQ(ids.count(id), id == 13 ? 2u : 1u) << id;
  // 324 ids with 13 counted twice makes 325 entries, so no row has an id outside 0..323.
  EXPECT_EQ(ids.size(), 325u);

  struct Fixed {
    const char* name;
    int32_t codePage;
    int32_t id;
  };
  // The code page is -1 for the UTF-16 and UTF-32 rows that have none; the last two entries are
  // the pair of rows that share id 13.
  const Fixed fixed[] = {{"UTF-8", 65001, 0},        {"UTF-16LE", 1200, 1},     {"UTF-16BE", 1201, 2},
                         {"UTF-16", -1, 3},          {"UTF-32LE", 12000, 4},    {"UTF-32BE", 12001, 5},
                         {"UTF-32", -1, 6},          {"ASCII", 20127, 7},       {"ISO-8859-1", 28591, 8},
                         {"windows-1252", 1252, 35}, {"ISO-8859-6", 28596, 13}, {"ASMO-708", 708, 13}};
  for (const Fixed& f : fixed) {
    // Looking up a preferred name must land on a row that prefers that same name, so no earlier
    // row holds it as an alias.
    int row = UnicodeIANALookup(f.name);
    ASSERT_GE(row, 0) << f.name;
    EXPECT_STREQ(preferredName(row), f.name);
    EXPECT_EQ(g_unicodeEncodingTable[row].codePage, f.codePage) << f.name;
    EXPECT_EQ(g_unicodeEncodingTable[row].id, f.id) << f.name;
    EXPECT_TRUE(g_unicodeEncodingTable[row].supported) << f.name;
  }
  // Row 0 is ASCII, not UTF-8 with id 0, and its preferred name is not names[0]; rows are not
  // ordered by id.
  EXPECT_STREQ(preferredName(0), "ASCII");
  EXPECT_STREQ(g_unicodeEncodingTable[0].names[0], "ANSI_X3.4-1968");
  EXPECT_STREQ(preferredName(kUnicodeEncodingRows - 1), "Windows-57011");
}

TEST(EncodingTable, EverySupportedRowResolvesByItsPreferredNameToItsId) {
  // Each preferred name must lead back to its own row index, so no earlier row holds a later row's
  // preferred name.
  for (size_t i = 0; i < kUnicodeEncodingRows; i++) {
    const UnicodeEncodingRow& row = g_unicodeEncodingTable[i];
    const char* name = row.names[row.preferred];
    // The second ISO-2022-JP row is reached only by its code page.
    if (std::string(name) == "ISO-2022-JP" && !row.supported) continue;
    EXPECT_EQ(UnicodeIANALookup(name), static_cast<int>(i)) << name;
    // An unsupported row is still found by UnicodeIANALookup, but the enum lookup reports
    // ENCODING_UNKNOWN for it.
    EXPECT_EQ(Unicode_EncodingNameToEnum(name), row.supported ? row.id : ENCODING_UNKNOWN) << name;
  }
}

// One expectation: the name looked up, the preferred name of the row it must reach, and the id the
// enum lookup must give; -3 is a marker that each test below reads in its own way.
struct LookupCase {
  const char* name;
  const char* rowName;  // null: no row
  int32_t id;
};

TEST(UnicodeIANALookup, ResolvesNamesCodePagesAndNormalisedSpellings) {
  const LookupCase cases[] = {
      {"UTF-8", "UTF-8", ENCODING_UTF8},
      {"utf8", "UTF-8", ENCODING_UTF8},  // letters and digits only
      {"cp1208", "UTF-8", ENCODING_UTF8},
      {"windows-65001", "UTF-8", ENCODING_UTF8},
      {"windows-1252", "windows-1252", 35},  // by the code page column
      {"Windows-1252", "windows-1252", 35},
      {"cp1252", "windows-1252", 35},
      {"windows-12a", nullptr, ENCODING_UNKNOWN},  // not a number: a plain name nobody has
      {"windows-", nullptr, ENCODING_UNKNOWN},     // code page 0 is nobody's
      {"windows-99999999999", nullptr, ENCODING_UNKNOWN},
      {"latin1", "ISO-8859-1", ENCODING_ISO_8859_1},
      {"ISO_8859-1:1987", "ISO-8859-1", ENCODING_ISO_8859_1},
      {"windows-28591", "ISO-8859-1", ENCODING_ISO_8859_1},
      {"ANSI_X3.4-1968", "ASCII", ENCODING_US_ASCII},
      {"US-ASCII", "ASCII", ENCODING_US_ASCII},
      {"windows-20127", "ASCII", ENCODING_US_ASCII},
      {"JIS_Encoding", "JIS_Encoding", ENCODING_UNKNOWN},  // a row, but not supported
      {"windows-950", "Big5", -3},                         // the first of two rows with code page 950
      {"windows-708", "ASMO-708", 13},
      // windows-874 goes to the first row of code page 874; its other spellings go with it.
      {"windows-874", "ibm-874", 119},
      {"WINDOWS-874", "ibm-874", 119},
      {"windows874", "ibm-874", 119},
      {"x-windows-874", "TIS-620", 262},
      {"ISO-8859-6", "ISO-8859-6", 13},
      {"UTF-16LE", "UTF-16LE", ENCODING_UTF16_LE},
      {"csUTF16BE", "UTF-16BE", ENCODING_UTF16_BE},
      {"windows-20866", "KOI8-R", ENCODING_UNKNOWN},
      {"EUC-KR", "KS_C_5601-1987", -3},
  };
  for (const LookupCase& c : cases) {
    int row = UnicodeIANALookup(c.name);
    // A null rowName means the lookup must miss and return -1.
    if (!c.rowName) {
      EXPECT_EQ(row, -1) << c.name;
    } else {
      ASSERT_GE(row, 0) << c.name;
      EXPECT_STREQ(preferredName(row), c.rowName) << c.name;
    }
    int32_t id = Unicode_EncodingNameToEnum(c.name);
    // Here -3 accepts any id of 0 or more, for rows whose id these cases leave unpinned.
    if (c.id == -3) {
      EXPECT_GE(id, 0) << c.name;
    } else {
      EXPECT_EQ(id, c.id) << c.name;
    }
  }
  // Drains the lines logged by the cases that miss.
  testsupport::takeHookLines();
}

// Every name of the table finds the first row that holds it. A later row never takes a name from an earlier
// one, and a "windows-<number>" name, which the lookup sends to the first row of that code page, stands in no
// other row; so the aliases added to the rows change nothing that resolved before.
TEST(EncodingTable, EveryNameResolvesToTheFirstRowHoldingIt) {
  for (size_t i = 0; i < kUnicodeEncodingRows; i++) {
    for (const char* const* n = g_unicodeEncodingTable[i].names; *n; n++) {
      int expected = -1;
      // Rows 0..i are searched in order and the search stops at the first row holding the
      // identical string; row i itself holds it, so expected ends no higher than i.
      for (size_t j = 0; j <= i && expected < 0; j++) {
        for (const char* const* m = g_unicodeEncodingTable[j].names; *m && expected < 0; m++) {
          if (std::strcmp(*n, *m) == 0) expected = static_cast<int>(j);
        }
      }
      // The lookup also accepts spellings that differ in case and punctuation, yet for an exact
      // name it must still give the first exact holder.
      EXPECT_EQ(UnicodeIANALookup(*n), expected) << *n;
    }
  }
  testsupport::takeHookLines();
}

// Aliases in common use (the IANA registry's, ICU's, the Windows code-page names) for the supported rows.
TEST(UnicodeIANALookup, CommonAliasesOfTheSupportedRows) {
  const LookupCase cases[] = {
      {"cp65001", "UTF-8", ENCODING_UTF8},
      {"unicode-1-1-utf-8", "UTF-8", ENCODING_UTF8},
      {"unicode-2-0-utf-8", "UTF-8", ENCODING_UTF8},
      {"csUTF8", "UTF-8", ENCODING_UTF8},
      {"cp1200", "UTF-16LE", ENCODING_UTF16_LE},
      {"UCS-2LE", "UTF-16LE", ENCODING_UTF16_LE},
      {"UnicodeLittleUnmarked", "UTF-16LE", ENCODING_UTF16_LE},
      {"x-utf-16le", "UTF-16LE", ENCODING_UTF16_LE},
      {"cp1201", "UTF-16BE", ENCODING_UTF16_BE},
      {"UCS-2BE", "UTF-16BE", ENCODING_UTF16_BE},
      {"UnicodeBigUnmarked", "UTF-16BE", ENCODING_UTF16_BE},
      {"ucs-2", "UTF-16", ENCODING_UTF16},
      {"unicode", "UTF-16", ENCODING_UTF16},
      {"cp12000", "UTF-32LE", ENCODING_UTF32_LE},
      {"ucs-4", "UTF-32", ENCODING_UTF32},
      {"cp20127", "ASCII", ENCODING_US_ASCII},
      {"cp28591", "ISO-8859-1", ENCODING_ISO_8859_1},
      {"cp912", "ISO-8859-2", 9},
      {"8859_2", "ISO-8859-2", 9},
      {"ibm-915", "ISO-8859-5", 12},
      {"turkish", "ISO-8859-9", 17},
      {"csISOLatin9", "ISO-8859-15", 118},
      {"latin0", "ISO-8859-15", 118},
      {"l9", "ISO-8859-15", 118},
      {"Latin9", "ISO-8859-15", 118},
      {"cp932", "Shift_JIS", 22},
      {"x-sjis", "Shift_JIS", 22},
      {"sjis", "Shift_JIS", 22},
      {"ms932", "Shift_JIS", 22},
      {"Windows-31J", "Windows-31J", -3},
      {"cp950", "Big5", 168},
      {"x-big5", "Big5", 168},
      {"ms950", "Big5", 168},
      {"ms949", "windows-949-2000", 45},
      {"cp949", "windows-949-2000", 45},
      {"ibm-970", "KS_C_5601-1987", 44},
      {"windows-936", "GBK", 121},
      {"cp936", "GBK", 121},
      {"HZ", "HZ-GB-2312", -3},
      {"cp50220", "ISO-2022-JP", -3},
      {"cp858", "IBM00858", -3},
      {"cp737", "Windows-737", -3},
      {"windows-874", "ibm-874", -3},
      {"MS874", "TIS-620", -3},
      {"unicode-2-0-utf-7", "UTF-7", -3},
      {"ANSI1251", "windows-1251", -3},
  };
  for (const LookupCase& c : cases) {
    int row = UnicodeIANALookup(c.name);
    ASSERT_GE(row, 0) << c.name;
    EXPECT_STREQ(preferredName(row), c.rowName) << c.name;
    const int32_t id = Unicode_EncodingNameToEnum(c.name);
    // Here -3 means the enum lookup must return the row's own id and the row must be supported.
    if (c.id == -3) {
      EXPECT_EQ(id, g_unicodeEncodingTable[row].id) << c.name;
      EXPECT_TRUE(g_unicodeEncodingTable[row].supported) << c.name;
    } else {
      EXPECT_EQ(id, c.id) << c.name;
    }
  }
  // An alias converts as its row does.
  char* out = nullptr;
  size_t length = 0;
  // Four bytes of UCS-2LE, "A" and U+00E9, converted through the alias cp65001, must come out as
  // UTF-8: "A" followed by the two-byte sequence for U+00E9.
  ASSERT_TRUE(CodeSet_ConvertToBuffer("UCS-2LE", "A\0\xE9\0", 4, "cp65001", 0, &out, &length));
  EXPECT_EQ(std::string(out, length), "A\xC3\xA9");
  // The converted buffer is allocated by the call and released with Mem_Free.
  Mem_Free(out);
  testsupport::takeHookLines();
}

TEST(UnicodeIANALookup, UnknownNameLogsOneLineEachTime) {
  // Clears lines left by earlier tests, so only this miss's line is counted.
  testsupport::takeHookLines();
  EXPECT_EQ(UnicodeIANALookup("no-such-encoding"), -1);
  std::vector<std::string> lines = testsupport::takeHookLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "LOG: UnicodeIANALookup: Did not find an IANA match for encoding \"no-such-encoding\"\n");
  // Misses are not cached: the next lookup searches (and reports) again.
  EXPECT_EQ(UnicodeIANALookup("no-such-encoding"), -1);
  EXPECT_EQ(testsupport::takeHookLines().size(), 1u);
}

TEST(UnicodeIANALookup, CachedNamesAnswerAsAFreshLookupWouldInAnyCase) {
  // The first lookup may fill the cache; the later spellings differ in case or punctuation and
  // must get the same row index without logging anything.
  const int utf8 = UnicodeIANALookup("UTF-8");
  EXPECT_EQ(UnicodeIANALookup("utf-8"), utf8);
  EXPECT_EQ(UnicodeIANALookup("Utf8"), utf8);
  EXPECT_EQ(UnicodeIANALookup("UTF-8"), utf8);
  EXPECT_EQ(Unicode_EncodingNameToEnum("LATIN1"), ENCODING_ISO_8859_1);
  EXPECT_EQ(Unicode_EncodingNameToEnum("Latin1"), ENCODING_ISO_8859_1);
  EXPECT_TRUE(testsupport::takeHookLines().empty());
}

// Each order runs in a fresh process, so the cache starts empty.
void expectHebrewRows(bool exactFirst) {
  // The threadsafe style runs the child by re-executing the test binary, so no cache entry made
  // earlier in this process reaches the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const char* first = exactFirst ? "ISO-8859-8-I" : "iso-8859-8-i";
        const char* second = exactFirst ? "iso-8859-8-i" : "ISO-8859-8-I";
        bool ok = true;
        for (const char* name : {first, second, first, second}) {
          int32_t id = Unicode_EncodingNameToEnum(name);
          // Only the exact spelling "ISO-8859-8-I" reaches a supported row; the lower-case one
          // must stay ENCODING_UNKNOWN, although the two differ only in case.
          bool supportedRow = std::string(name) == "ISO-8859-8-I";
          if (supportedRow ? id < 0 : id != ENCODING_UNKNOWN) {
            std::fprintf(stderr, "%s gave %d\n", name, id);
            ok = false;
          }
        }
        std::fflush(stderr);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

TEST(UnicodeIANALookup, HebrewSpellingsKeepTheirOwnRowsWhicheverComesFirst) {
  expectHebrewRows(true);
  expectHebrewRows(false);
}

TEST(UnicodeIANALookup, ConcurrentLookupsAgree) {
  const char* names[] = {"utf8",    "LATIN-1",  "l1",         "windows-1251", "cp1250", "ISO_8859-2",
                         "koi8r",   "Big5",     "csShiftJIS", "EUC-JP",       "gbk",    "ibm-874",
                         "TIS-620", "US-ASCII", "UTF-16BE",   "csUTF16LE"};
  std::vector<int> expected;
  // The expected answers are taken on this thread before any other thread starts.
  for (const char* n : names) expected.push_back(UnicodeIANALookup(n));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // 8 threads of 200 rounds each, every round making one lookup that is usually a miss and one
  // that must hit.
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; round++) {
        // Every third round uses the bare name; the others append the round number, so thread 2 in
        // round 5 looks up names[7] plus "5", which is "Big55".
        std::string variant =
            std::string(names[(t + round) % 16]) + (round % 3 == 0 ? "" : std::to_string(round));
        UnicodeIANALookup(variant.c_str());  // mostly misses; they must not disturb the hits
        size_t i = static_cast<size_t>(t + round) % 16;
        if (UnicodeIANALookup(names[i]) != expected[i]) mismatches++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Drains the miss lines the threads logged.
  testsupport::takeHookLines();
}

TEST(UnicodeEncodingNames, EnumToNameNormaliseAndResolve) {
  EXPECT_STREQ(Unicode_EncodingEnumToName(ENCODING_UTF8), "UTF-8");
  EXPECT_STREQ(Unicode_EncodingEnumToName(ENCODING_US_ASCII), "ASCII");
  // Two rows share id 13; the name comes from the first of them.
  EXPECT_STREQ(Unicode_EncodingEnumToName(13), "ISO-8859-6");  // the first row with the id
  EXPECT_STREQ(Unicode_EncodingEnumToName(35), "windows-1252");
  EXPECT_EQ(Unicode_ResolveEncoding(ENCODING_UTF16_BE), ENCODING_UTF16_BE);
  // ENCODING_DEFAULT resolves to the current encoding, and naming it gives the same name as naming
  // that encoding.
  EXPECT_EQ(Unicode_ResolveEncoding(ENCODING_DEFAULT), Unicode_GetCurrentEncoding());
  EXPECT_STREQ(Unicode_EncodingEnumToName(ENCODING_DEFAULT),
               Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding()));

  // Normalising lower-cases letters and drops every character that is not a letter or digit, so
  // "ISO_8859-1:1987" becomes "iso885911987" and "--" becomes empty.
  const std::pair<const char*, const char*> normalised[] = {{"ISO_8859-1:1987", "iso885911987"},
                                                            {"UTF-8", "utf8"},
                                                            {"", ""},
                                                            {"--", ""},
                                                            {"Shift_JIS", "shiftjis"}};
  for (const auto& [in, out] : normalised) {
    char* n = Unicode_NormaliseEncodingName(in);
    EXPECT_STREQ(n, out) << in;
    Mem_Free(n);
  }
}

TEST(UnicodeEncodingNamesDeathTest, UnknownIdEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 324 is one past the highest id 323; both it and ENCODING_UNKNOWN end in NOT_REACHED with a
  // file:line in the message.
  EXPECT_DEATH(Unicode_EncodingEnumToName(324), "NOT_REACHED .+:[0-9]+");
  EXPECT_DEATH(Unicode_EncodingEnumToName(ENCODING_UNKNOWN), "NOT_REACHED .+:[0-9]+");
}

}  // namespace
