/*
 * Tests the loader of performance counter texts. loadTextStrings takes a lodctr-style command line
 * naming a definition file and the symbol header it points to, gives each application indices
 * after the store's last ones and writes its texts under Perflib, one key per language.
 * unloadTextStrings takes them back by application name, and queryApplication, queryTexts and
 * queryLastIndices read the results. Each test points PLATFORM_REGISTRY_ROOT at a folder of its
 * own, so it starts from an empty machine hive. Statuses seen here are 0 for success, 2 for
 * something absent, 13 for refused input and 5 for a hive the user may not write.
 */
#include "platform/perfcounter/counter_text.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/perfcounter/internal/definition_file.h"
#include "platform/registry/registry.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace fs = std::filesystem;
using namespace platform::perfcounter;

namespace {

using Texts = std::map<uint32_t, std::string>;

// Symbol offsets 0, 2 and 4 give each object a name index at first+offset and a help index one
// above it. From an empty store that is names 2, 4 and 6 and helps 3, 5 and 7, and the next load
// starts at 8.
const char kHeader[] = "#define OBJ 0\n#define FIRST 2\n#define SECOND 4\n";

// SECOND gets a name but no help, and extraText lands at the end of [text]. Names come out as
// "<application> Object", "First" and "Second" under language 009.
std::string definition(const std::string& application, const std::string& extraText = {}) {
  return "[info]\ndrivername=" + application +
         "\nsymbolfile=sym.h\n[languages]\n009=English\n[text]\n"
         "OBJ_009_NAME=" +
         application + " Object\nOBJ_009_HELP=Help of " + application +
         "\nFIRST_009_NAME=First\nFIRST_009_HELP=First help\nSECOND_009_NAME=Second\n" + extraText;
}

// Each test starts with an empty machine hive of its own and the fixture files in a folder of its own.
class CounterTextTest : public ::testing::Test {
 protected:
  // The variable must be set before any registry call, since it alone keeps this test's hive apart
  // from every other test's. dir_ is built before SetUp runs, so its path is ready here.
  void SetUp() override {
    ::setenv("PLATFORM_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
    fs::create_directories(dir_ / "data");
    const fs::path fixtures = testsupport::fixturePath("counters");
    fs::copy_file(fixtures / "kvPerfmon.ini", dir_ / "data" / "kvPerfmon.ini");
    fs::copy_file(fixtures / "kvPerfmonSym.h", dir_ / "data" / "kvPerfmonSym.h");
  }

  // Every call rewrites sym.h, the symbolfile that definition() names. The header therefore
  // belongs to the latest write, and a test that needs another header must pass it on each call.
  std::string write(const std::string& name, const std::string& ini, const std::string& header = kHeader) {
    testsupport::writeFile(dir_ / name, ini);
    testsupport::writeFile(dir_ / "sym.h", header);
    return "lodctr " + (dir_ / name).string();
  }

  // The first word of a command line is the program name, and only what follows names the file, so
  // "perfmon" here loads just as "lodctr" does.
  std::string fixtureLoad() const { return "perfmon " + (dir_ / "data" / "kvPerfmon.ini").string(); }

  testsupport::TempDir dir_;
};

// An empty store behaves as if its last indices were 0 and 1. The fixture's four objects therefore
// take names 2 to 8 and helps 3 to 9.
TEST_F(CounterTextTest, LoadGivesIndicesAfterTheLastAndUnloadTakesThemBack) {
  ASSERT_EQ(loadTextStrings(fixtureLoad(), true), 0u);
  Application app;
  ASSERT_EQ(queryApplication("korvane", &app), 0u);  // names ignore case, as the registry's do
  EXPECT_EQ(app.firstCounter, 2u);
  EXPECT_EQ(app.lastCounter, 8u);
  EXPECT_EQ(app.firstHelp, 3u);
  EXPECT_EQ(app.lastHelp, 9u);
  uint32_t lastCounter = 0, lastHelp = 0;
  queryLastIndices(&lastCounter, &lastHelp);
  EXPECT_EQ(lastCounter, 8u);
  EXPECT_EQ(lastHelp, 9u);

  Texts names, helps;
  ASSERT_EQ(queryTexts("009", &names, &helps), 0u);
  EXPECT_EQ(names,
            (Texts{{2, "Virtual Machines"}, {4, "CPU Time"}, {6, "Memory Used"}, {8, "Disk Reads/sec"}}));
  EXPECT_EQ(helps, (Texts{{3, "Counters of the running virtual machines."},
                          {5, "Share of host processor time the machine used."},
                          {7, "Guest memory backed by host memory, in bytes."},
                          {9, "Virtual disk reads a second."}}));
  ASSERT_EQ(queryTexts("007", &names, &helps), 0u);
  EXPECT_EQ(names, (Texts{{2, "Virtuelle Maschinen"}}));
  EXPECT_EQ(helps, (Texts{{3, "Z\xC3\xA4hler der laufenden virtuellen Maschinen."}}));

  // A second load of an application that is already loaded is refused rather than given a second
  // range.
  EXPECT_EQ(loadTextStrings(fixtureLoad(), true), kErrorAlreadyLoaded);

  // Korvane was the only application, so unloading it puts the last indices back to the empty
  // store's 0 and 1.
  ASSERT_EQ(unloadTextStrings("unlodctr Korvane", true), 0u);
  EXPECT_EQ(queryApplication("Korvane", &app), 2u);
  // The language keys the load made go with it.
  EXPECT_EQ(queryTexts("009", &names, &helps), 2u);
  EXPECT_EQ(queryTexts("007", &names, &helps), 2u);
  queryLastIndices(&lastCounter, &lastHelp);
  EXPECT_EQ(lastCounter, 0u);
  EXPECT_EQ(lastHelp, 1u);
  // Once the application is gone, a second unload finds nothing and returns 2.
  EXPECT_EQ(unloadTextStrings("unlodctr Korvane", true), 2u);
  // Loadable again after an unload.
  EXPECT_EQ(loadTextStrings(fixtureLoad(), true), 0u);
}

// The store is seeded by hand with texts 1 and 2 and with Last Counter/Help of 1846/1847. The
// first load must then start two above, at 1848 and 1849.
TEST_F(CounterTextTest, OtherApplicationsAndTheSystemsTextsStay) {
  // A store that already holds texts up to 1846/1847, in the system's own layout.
  namespace reg = platform::registry;
  const std::string perflib = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
  std::string path;
  reg::Key key;
  // Keys are created one level at a time, and key is left on the 009 subkey, where the Counter
  // value is then set.
  for (const char* level :
       {"SOFTWARE\\Microsoft", "\\Windows NT", "\\CurrentVersion", "\\Perflib", "\\009"}) {
    path += level;
    ASSERT_EQ(reg::createKey(reg::Hive::LocalMachine, path, false, reg::kKeyAllAccess, &key), 0u);
  }
  // Widens ASCII to UTF-16LE by adding a zero high byte after each character.
  auto utf16 = [](const std::string& s) {
    std::vector<uint8_t> out;
    for (char c : s) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
    return out;
  };
  // The explicit length of 18 keeps the embedded zeros, which a constructor taking only the
  // pointer would stop at. The value is the MULTI_SZ "1", "1846", "2", "System" with its closing
  // empty string.
  ASSERT_EQ(reg::setValue(key, "Counter", reg::kRegMultiSz,
                          utf16(std::string("1\0"
                                            "1846\0"
                                            "2\0System\0\0",
                                            18))),
            0u);
  reg::Key top;
  ASSERT_EQ(reg::openKey(reg::Hive::LocalMachine, perflib, reg::kKeyAllAccess, &top), 0u);
  // DWORDs are stored little-endian: 0x0736 is 1846 and 0x0737 is 1847.
  ASSERT_EQ(reg::setValue(top, "Last Counter", reg::kRegDword, {0x36, 0x07, 0, 0}), 0u);  // 1846
  ASSERT_EQ(reg::setValue(top, "Last Help", reg::kRegDword, {0x37, 0x07, 0, 0}), 0u);     // 1847

  ASSERT_EQ(loadTextStrings(write("a.ini", definition("Alpha")), true), 0u);
  ASSERT_EQ(loadTextStrings(write("b.ini", definition("Beta")), true), 0u);
  Application alpha, beta;
  ASSERT_EQ(queryApplication("Alpha", &alpha), 0u);
  ASSERT_EQ(queryApplication("Beta", &beta), 0u);
  // Alpha takes names 1848, 1850 and 1852 and helps 1849, 1851 and 1853, so Beta starts at 1854
  // and 1855.
  EXPECT_EQ(alpha.firstCounter, 1848u);
  EXPECT_EQ(alpha.firstHelp, 1849u);
  EXPECT_EQ(beta.firstCounter, alpha.lastCounter + 2);
  EXPECT_EQ(beta.firstHelp, alpha.lastHelp + 2);

  // The older application goes: its indices stay taken, the newer keeps its texts.
  ASSERT_EQ(unloadTextStrings("unlodctr Alpha", true), 0u);
  Texts names;
  // Alpha's texts are gone, but the system's texts 1 and 2 and all of Beta's remain.
  ASSERT_EQ(queryTexts("009", &names, nullptr), 0u);
  EXPECT_EQ(names, (Texts{{1, "1846"},
                          {2, "System"},
                          {beta.firstCounter, "Beta Object"},
                          {beta.firstCounter + 2, "First"},
                          {beta.firstCounter + 4, "Second"}}));
  // Unloading the older application leaves the last indices at Beta's, because Beta's range lies
  // above Alpha's.
  uint32_t lastCounter = 0, lastHelp = 0;
  queryLastIndices(&lastCounter, &lastHelp);
  EXPECT_EQ(lastCounter, beta.lastCounter);
  ASSERT_EQ(unloadTextStrings("unlodctr Beta", true), 0u);
  queryLastIndices(&lastCounter, &lastHelp);
  // Unloading Beta lowers the last indices only to just below its own range, to Alpha's old
  // 1852/1853. The hole Alpha left is not given back.
  EXPECT_EQ(lastCounter, beta.firstCounter - 2);
  EXPECT_EQ(lastHelp, beta.firstHelp - 2);
  ASSERT_EQ(queryTexts("009", &names, nullptr), 0u);
  EXPECT_EQ(names, (Texts{{1, "1846"}, {2, "System"}}));
}

// The relative path has a backslash separator and is resolved against the current folder, which is
// changed only around the load.
TEST_F(CounterTextTest, CommandLinesTakeBackslashesAndPathsFromTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_ / "data");
  const uint32_t r = loadTextStrings("perfmon .\\kvPerfmon.ini", true);
  // The folder is restored before any expectation, so a failing check cannot leave later tests in
  // the data folder.
  fs::current_path(before);
  EXPECT_EQ(r, 0u);
  // A null Application pointer is allowed and just asks whether the application is loaded.
  EXPECT_EQ(queryApplication("Korvane", nullptr), 0u);
  // A quoted program name and blanks around the argument.
  EXPECT_EQ(unloadTextStrings("\"C:\\Windows\\unlodctr.exe\"   Korvane  ", true), 0u);
}

// Each malformed definition or header is refused with 13. A file that cannot be found gives 2
// instead.
TEST_F(CounterTextTest, RefusesWhatItCannotLoad) {
  const struct {
    const char* what;
    std::string ini;
    std::string header;
    uint32_t expected;
  } cases[] = {
      {"no drivername", "[info]\nsymbolfile=sym.h\n[languages]\n009=E\n[text]\nOBJ_009_NAME=x\n", kHeader,
       13},
      {"drivername with a key separator", definition("Up\\..\\Run"), kHeader, 13},
      {"no symbol file named", "[info]\ndrivername=A\n[languages]\n009=E\n[text]\nOBJ_009_NAME=x\n", kHeader,
       13},
      {"no languages", "[info]\ndrivername=A\nsymbolfile=sym.h\n[text]\nOBJ_009_NAME=x\n", kHeader, 13},
      {"language id not hexadecimal",
       "[info]\ndrivername=A\nsymbolfile=sym.h\n[languages]\nx9=E\n[text]\nOBJ_x9_NAME=x\n", kHeader, 13},
      {"symbol not in the header", definition("A", "THIRD_009_NAME=Third\n"), kHeader, 13},
      {"odd offset", definition("A"), "#define OBJ 0\n#define FIRST 3\n#define SECOND 4\n", 13},
      {"key of neither kind", definition("A", "FIRST_009_TEXT=x\n"), kHeader, 13},
      {"key without a language", definition("A", "FIRST_NAME=x\n"), kHeader, 13},
      {"no text in a listed language",
       "[info]\ndrivername=A\nsymbolfile=sym.h\n[languages]\n009=E\n[text]\n"
       "OBJ_007_NAME=x\n",
       kHeader, 13},
  };
  // All cases write the same bad.ini and sym.h, and each refused load must leave nothing behind
  // for the next one to trip on.
  for (const auto& c : cases) {
    EXPECT_EQ(loadTextStrings(write("bad.ini", c.ini, c.header), true), c.expected) << c.what;
  }
  EXPECT_EQ(loadTextStrings("lodctr " + (dir_ / "missing.ini").string(), true), 2u);
  // A command line with a program name but no argument is refused as bad input, not reported as a
  // missing file.
  EXPECT_EQ(loadTextStrings("lodctr", true), 13u);
  write("nosym.ini", definition("A"));
  // The definition is readable, but the header it names is gone, which counts as a missing file.
  fs::remove(dir_ / "sym.h");
  EXPECT_EQ(loadTextStrings("lodctr " + (dir_ / "nosym.ini").string(), true), 2u);
  EXPECT_EQ(unloadTextStrings("unlodctr Never", true), 2u);
  // A name that would step out of its key through "..\\" is refused before any lookup, unlike an
  // unknown name, which gives 2.
  EXPECT_EQ(unloadTextStrings("unlodctr ..\\Perflib", true), 13u);
  EXPECT_EQ(unloadTextStrings("unlodctr", true), 13u);
  // Nothing of the refused loads reached the store.
  uint32_t lastCounter = 0, lastHelp = 0;
  // Last Counter still reads 0, and queryTexts finds no 009 key at all (status 2), even with both
  // outputs null.
  queryLastIndices(&lastCounter, &lastHelp);
  EXPECT_EQ(lastCounter, 0u);
  EXPECT_EQ(queryTexts("009", nullptr, nullptr), 2u);
}

// Both inputs have to be decoded: a UTF-16LE definition with a byte order mark, and a header with
// CRLF endings, comments, spacing inside "#  define", a hexadecimal value with a suffix and a
// define that is not a plain number.
TEST_F(CounterTextTest, ReadsUtf16DefinitionFilesAndHeadersWithComments) {
  // FF FE is the little-endian byte order mark, and each ASCII character is followed by a zero
  // high byte.
  std::string wide = "\xFF\xFE";
  for (char c : definition("Wide")) wide += std::string{c, '\0'};
  // NOT_A_NUMBER is named by no text key, so its unparsable value must not make the load fail.
  const std::string header =
      "// generated\r\n#ifndef SYM_H\r\n#define SYM_H\r\n#define OBJ 0 // object\r\n"
      "  #  define FIRST 0x2u\r\n#define SECOND 4 /* bytes */\r\n#define NOT_A_NUMBER (OBJ + "
      "2)\r\n#endif\r\n";
  ASSERT_EQ(loadTextStrings(write("wide.ini", wide, header), true), 0u);
  Texts names;
  ASSERT_EQ(queryTexts("009", &names, nullptr), 0u);
  EXPECT_EQ(names, (Texts{{2, "Wide Object"}, {4, "First"}, {6, "Second"}}));
}

TEST_F(CounterTextTest, AnEmptyTextIsLeftOutAndHidesNothingAfterIt) {
  // OBJ has an empty name but a help. Its name index 2 is still reserved and its help still stored
  // at 3.
  const std::string ini =
      "[info]\ndrivername=Sparse\nsymbolfile=sym.h\n[languages]\n009=English\n[text]\n"
      "OBJ_009_NAME=\nOBJ_009_HELP=Object help\nFIRST_009_NAME=First\nSECOND_009_NAME=Second\n";
  ASSERT_EQ(loadTextStrings(write("sparse.ini", ini), true), 0u);
  // After starts at 8 because Sparse's range of 2 to 7 stays taken, even though its text at 2 is
  // missing.
  ASSERT_EQ(loadTextStrings(write("after.ini", definition("After")), true), 0u);
  Texts names, helps;
  ASSERT_EQ(queryTexts("009", &names, &helps), 0u);
  EXPECT_EQ(names, (Texts{{4, "First"}, {6, "Second"}, {8, "After Object"}, {10, "First"}, {12, "Second"}}));
  // at() throws if index 3 is absent, which would also fail the test.
  EXPECT_EQ(helps.at(3), "Object help");
}

// The loads run in separate processes at the same time. Every six-index range must go to exactly
// one application, whatever the order.
TEST_F(CounterTextTest, LoadsOfManyProcessesGetRangesOfTheirOwn) {
  constexpr int kProcesses = 4;
  for (int i = 0; i < kProcesses; ++i) {
    testsupport::writeFile(dir_ / ("p" + std::to_string(i) + ".ini"), definition("App" + std::to_string(i)));
  }
  testsupport::writeFile(dir_ / "sym.h", kHeader);
  ASSERT_TRUE(testsupport::runInChildren(kProcesses, [&](int i) {
    return static_cast<int>(
        loadTextStrings("lodctr " + (dir_ / ("p" + std::to_string(i) + ".ini")).string(), true));
  }));
  std::set<uint32_t> firsts;
  for (int i = 0; i < kProcesses; ++i) {
    Application app;
    ASSERT_EQ(queryApplication("App" + std::to_string(i), &app), 0u);
    firsts.insert(app.firstCounter);
  }
  // Four ranges of six starting at 2 give 2, 8, 14 and 20, and a missing or repeated first index
  // would shrink the set.
  EXPECT_EQ(firsts, (std::set<uint32_t>{2, 8, 14, 20}));
  Texts names;
  ASSERT_EQ(queryTexts("009", &names, nullptr), 0u);
  EXPECT_EQ(names.size(), 3u * kProcesses);
}

// Counts the replacements of the machine hive's file (each write of the store is one rename onto it).
class HiveWrites {
 public:
  // The folder is created first because inotify_add_watch needs an existing path. IN_NONBLOCK lets
  // take() stop when the queue is empty instead of blocking.
  explicit HiveWrites(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    fs::create_directories(folder);
    // Only IN_MOVED_TO is watched, so writes made in place are not counted, only renames onto a
    // file in the folder.
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0);
  }
  ~HiveWrites() { ::close(fd_); }
  HiveWrites(const HiveWrites&) = delete;
  HiveWrites& operator=(const HiveWrites&) = delete;

  // Writes since the last call (an overflowing queue counts as many).
  int take() {
    // Drains every queued event and counts those naming hive.reg.
    int writes = 0;
    // The buffer is aligned for inotify_event so each event header can be read through the cast
    // below.
    alignas(inotify_event) char buf[64 * 1024];
    // The loop stops when read returns -1 on an empty queue (nonblocking) or 0, so every pending
    // event is consumed.
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // A lost-events marker adds 1000, so any test that expects exactly one write fails instead
        // of undercounting.
        if (e->mask & IN_Q_OVERFLOW) writes += 1000;
        if (e->len && std::string(e->name) == "hive.reg") ++writes;
        // Events vary in length: the name field holds e->len bytes, padding included, after the
        // fixed header.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return writes;
  }

 private:
  int fd_;
};

// The stored Counter and Help strings (index, text, ...) of every language that has any.
std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> storedLanguages() {
  namespace reg = platform::registry;
  // Runs in a read transaction, so the whole map reflects one state of the store.
  const std::string perflib = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> out;
  // Splits a UTF-16LE MULTI_SZ into strings by keeping each low byte, and stops at the empty
  // string that closes the list.
  auto strings = [](const reg::Value& v) {
    std::vector<std::string> list;
    std::string cur;
    // Steps in two-byte units, and i + 1 < size keeps an odd trailing byte from being read.
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
      if (v.data[i] == 0 && v.data[i + 1] == 0) {
        // A zero unit with nothing collected is the closing empty string, so the list ends there.
        if (cur.empty()) break;
        list.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(v.data[i]);  // the tests' texts are ASCII
      }
    }
    return list;
  };
  reg::runReadTransaction(reg::Hive::LocalMachine, [&](const reg::Transaction& t) -> uint32_t {
    std::vector<std::string> languages;
    // With no Perflib key there is nothing to list, and the map stays empty.
    if (t.enumSubKeys(perflib, &languages) != 0) return 0;
    for (const std::string& language : languages) {
      reg::Value counter, help;
      // A missing value leaves counter or help with empty data, which splits into an empty list.
      t.queryValue(perflib + "\\" + language, "Counter", &counter);
      t.queryValue(perflib + "\\" + language, "Help", &help);
      // Keys whose Counter and Help both split into nothing are left out, so an emptied key counts
      // as no language here.
      if (!strings(counter).empty() || !strings(help).empty())
        out[language] = {strings(counter), strings(help)};
    }
    return 0;
  });
  return out;
}

const char kPerflibKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";

// A MULTI_SZ of ASCII strings, as the store keeps it.
std::vector<uint8_t> multiSz(const std::vector<std::string>& strings) {
  // Each string becomes ASCII bytes, each followed by a zero, then a two-byte terminator, and one
  // more pair closes the list. For {"1"} that is 31 00 00 00 00 00.
  std::vector<uint8_t> out;
  for (const std::string& s : strings) {
    for (char c : s) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
    out.insert(out.end(), {0, 0});
  }
  out.insert(out.end(), {0, 0});
  return out;
}

// The number of language keys below Perflib.
size_t languageKeys() {
  namespace reg = platform::registry;
  // Counts every subkey under Perflib, empty or not, unlike storedLanguages().
  std::vector<std::string> languages;
  reg::runReadTransaction(reg::Hive::LocalMachine, [&](const reg::Transaction& t) -> uint32_t {
    return t.enumSubKeys("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib", &languages);
  });
  return languages.size();
}

// A language id is its hexadecimal number: leading zeros make no other language, and the id is stored with
// three digits at least. More than 4 digits are refused as too long.
TEST_F(CounterTextTest, LanguageIdsAreNumbers) {
  // A null stored entry marks an id that must be refused. why holds a word the refusal reason must
  // contain.
  const struct {
    const char* id;
    const char* stored;  // nullptr: refused
    const char* why;
  } ids[] = {
      {"9", "009", nullptr},
      {"009", "009", nullptr},
      {"0009", "009", nullptr},
      {"0", "000", nullptr},
      {"804", "804", nullptr},
      {"0804", "804", nullptr},
      {"1009", "1009", nullptr},
      {"00a", "00a", nullptr},
      {"A", "00A", nullptr},
      {"12345", nullptr, "too long"},
      {"00009", nullptr, "too long"},
      {"x9", nullptr, "not hexadecimal"},
      {"", nullptr, "empty"},
      {"-9", nullptr, "not hexadecimal"},
      {"+9", nullptr, "not hexadecimal"},
      {" 9", nullptr, "not hexadecimal"},
      {"0x9", nullptr, "not hexadecimal"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    std::string stored, why;
    // Returns 0 with the stored spelling, or 13 with a reason. Hex letters keep their case: "00a"
    // stays lowercase and "A" becomes "00A".
    const uint32_t status = internal::languageId(c.id, &stored, &why);
    if (c.stored) {
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(stored, c.stored);
    } else {
      EXPECT_EQ(status, 13u);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }

  // One language, however its id is written in [languages] and in [text].
  const std::string ini =
      "[info]\ndrivername=Nine\nsymbolfile=sym.h\n[languages]\n9=A\n009=B\n0009=C\n[text]\n"
      "OBJ_9_NAME=Object\nFIRST_009_NAME=First\nSECOND_0009_NAME=Second\nOBJ_0009_HELP=Help\n";
  // The ids 9, 009 and 0009 in [languages] and [text] all fold into one 009 key. Names go to 2, 4
  // and 6, and OBJ's help to 3.
  ASSERT_EQ(loadTextStrings(write("nine.ini", ini), true), 0u);
  EXPECT_EQ(
      storedLanguages(),
      (decltype(storedLanguages()){{"009", {{"2", "Object", "4", "First", "6", "Second"}, {"3", "Help"}}}}));
  EXPECT_EQ(languageKeys(), 1u);
  Texts names;
  // Asking with the short spelling "9" reads the same key.
  ASSERT_EQ(queryTexts("9", &names, nullptr), 0u);
  EXPECT_EQ(names.size(), 3u);
  ASSERT_EQ(unloadTextStrings("unlodctr Nine", true), 0u);
  EXPECT_EQ(languageKeys(), 0u);
  // One overlong id in [languages] refuses the whole load, even though all its texts are under
  // 009.
  EXPECT_EQ(loadTextStrings(write("long.ini",
                                  "[info]\ndrivername=Long\nsymbolfile=sym.h\n[languages]\n009=E\n"
                                  "12345=X\n[text]\nOBJ_009_NAME=x\n"),
                            true),
            13u);
}

// A language key two applications' loads share is the program's as long as one of them is loaded: it stays
// while either has texts in it and goes with the last of them, in either order of unloading. A key that
// held texts before any load (the system's) stays whatever is unloaded.
TEST_F(CounterTextTest, ASharedLanguageKeyGoesWithTheLastApplicationInIt) {
  // Each case lists the unload order. The loads themselves run in sorted name order.
  const struct {
    const char* what;
    std::vector<std::string> unloads;
    bool systemTexts;  // "007" held a text of the system's before the loads
  } cases[] = {
      {"first loaded, first unloaded", {"Alpha", "Beta"}, false},
      {"last loaded, first unloaded", {"Beta", "Alpha"}, false},
      {"three, the middle one first", {"Beta", "Alpha", "Gamma"}, false},
      {"the system's texts in it", {"Alpha", "Beta"}, true},
  };
  // The three %s take the application name. The ids 7, 0007 and 07 all mean language 007.
  const std::string german =
      "[info]\ndrivername=%s\nsymbolfile=sym.h\n[languages]\n009=E\n7=G\n[text]\n"
      "OBJ_009_NAME=%s\nOBJ_0007_NAME=%s DE\nFIRST_07_HELP=Hilfe\n";
  // Each case gets a fresh registry root, so keys left by one case cannot change the next one's
  // count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("PLATFORM_REGISTRY_ROOT", (dir_ / (std::string("registry-") + c.what)).c_str(), 1);
    // The 007 key is created and filled before any load, so it belongs to the system and must
    // outlive every unload.
    if (c.systemTexts) {
      namespace reg = platform::registry;
      ASSERT_EQ(reg::runWriteTransaction(
                    reg::Hive::LocalMachine,
                    [](reg::Transaction& t) -> uint32_t {
                      const std::string key = kPerflibKey + std::string("\\007");
                      if (uint32_t e = t.createPath(key)) return e;
                      return t.setValue(key, "Counter", reg::kRegMultiSz, multiSz({"1", "System"}));
                    }),
                0u);
    }
    std::vector<std::string> loaded;
    for (const std::string& name : c.unloads) loaded.push_back(name);
    // Sorting makes loading alphabetical, so that the unload orders in the cases differ from it.
    std::sort(loaded.begin(), loaded.end());
    for (const std::string& name : loaded) {
      char ini[512];
      // The templates are short, so 512 bytes hold them with names as long as "Gamma".
      std::snprintf(ini, sizeof ini, german.c_str(), name.c_str(), name.c_str(), name.c_str());
      ASSERT_EQ(loadTextStrings(write(name + ".ini", ini), true), 0u) << name;
    }
    // Every load shares the same two language keys, 009 and 007, so the count stays 2 however many
    // applications loaded.
    ASSERT_EQ(languageKeys(), 2u);
    for (size_t i = 0; i < c.unloads.size(); ++i) {
      ASSERT_EQ(unloadTextStrings("unlodctr " + c.unloads[i], true), 0u) << c.unloads[i];
      const bool last = i + 1 == c.unloads.size();
      Texts names;
      // While any application is still loaded the key exists and the query succeeds. After the
      // last unload it returns 2.
      EXPECT_EQ(queryTexts("009", &names, nullptr), last ? 2u : 0u) << "after " << c.unloads[i];
      EXPECT_EQ(queryTexts("007", &names, nullptr), last && !c.systemTexts ? 2u : 0u)
          << "after " << c.unloads[i];
    }
    // Only the seeded 007 key can remain.
    EXPECT_EQ(languageKeys(), c.systemTexts ? 1u : 0u);
  }
}

// Builds before language ids were numbers stored a language under the id as the definition wrote it ("9",
// "0009") and kept no record of the keys they made. Such a store reads as 009; an application loaded by
// them unloads from it; a later load's texts go under 009 beside them; and the key an older build made is
// not removed, as nothing says the program made it.
TEST_F(CounterTextTest, KeysOfOlderSpellingsReadAndUnloadAs009) {
  // Each spelling gets its own registry root below.
  for (const char* spelling : {"9", "09", "0009"}) {
    SCOPED_TRACE(spelling);
    ::setenv("PLATFORM_REGISTRY_ROOT", (dir_ / (std::string("registry-") + spelling)).c_str(), 1);
    namespace reg = platform::registry;
    // The old key is written under the spelling itself, not the three-digit form a load would use
    // now.
    const std::string oldKey = kPerflibKey + std::string("\\") + spelling;
    ASSERT_EQ(reg::runWriteTransaction(
                  reg::Hive::LocalMachine,
                  [&](reg::Transaction& t) -> uint32_t {
                    // Old's First/Last Counter and Help values are written here as 2..4 and 3..5,
                    // which unlodctr Old then removes.
                    const std::string service = "SYSTEM\\CurrentControlSet\\Services\\Old\\Performance";
                    for (const std::string& key : {oldKey, service}) {
                      if (uint32_t e = t.createPath(key)) return e;
                    }
                    uint32_t e = t.setValue(oldKey, "Counter", reg::kRegMultiSz,
                                            multiSz({"2", "Old Object", "4", "Old First"}));
                    if (!e) e = t.setValue(oldKey, "Help", reg::kRegMultiSz, multiSz({"3", "Old help"}));
                    // Each setValue runs only if the ones before it succeeded, so the first error
                    // is the one returned.
                    for (auto [name, v] : {std::pair{"Last Counter", 4}, std::pair{"Last Help", 5}}) {
                      if (!e) e = t.setValue(kPerflibKey, name, reg::kRegDword, {uint8_t(v), 0, 0, 0});
                    }
                    for (auto [name, v] : {std::pair{"First Counter", 2}, std::pair{"Last Counter", 4},
                                           std::pair{"First Help", 3}, std::pair{"Last Help", 5}}) {
                      if (!e) e = t.setValue(service, name, reg::kRegDword, {uint8_t(v), 0, 0, 0});
                    }
                    return e;
                  }),
              0u);
    Texts names, helps;
    // All three spellings read the old key's texts as if stored under 009.
    for (const char* asked : {"009", "9", "0009"}) {
      ASSERT_EQ(queryTexts(asked, &names, &helps), 0u) << asked;
      EXPECT_EQ(names, (Texts{{2, "Old Object"}, {4, "Old First"}})) << asked;
      EXPECT_EQ(helps, (Texts{{3, "Old help"}})) << asked;
    }

    // Perflib's Last Counter of 4 makes New start at 6, after Old's texts.
    ASSERT_EQ(loadTextStrings(write("new.ini", definition("New")), true), 0u);
    ASSERT_EQ(queryTexts("009", &names, nullptr), 0u);
    EXPECT_EQ(names,
              (Texts{{2, "Old Object"}, {4, "Old First"}, {6, "New Object"}, {8, "First"}, {10, "Second"}}));
    // storedLanguages keys by subkey name, so a 009 key must exist beside the old spelling.
    EXPECT_EQ(storedLanguages().count("009"), 1u) << "a later load writes the id as it is written now";

    // Old's texts are removed from the old key. Asking by "9" then shows only New's.
    ASSERT_EQ(unloadTextStrings("unlodctr Old", true), 0u);
    ASSERT_EQ(queryTexts("9", &names, nullptr), 0u);
    EXPECT_EQ(names, (Texts{{6, "New Object"}, {8, "First"}, {10, "Second"}}));
    ASSERT_EQ(unloadTextStrings("unlodctr New", true), 0u);
    EXPECT_EQ(queryTexts("009", &names, &helps), 0u);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(helps.empty());
    EXPECT_TRUE(storedLanguages().empty());
    // The old key is left empty, which is why storedLanguages() is empty while one key still
    // counts.
    EXPECT_EQ(languageKeys(), 1u) << "the older build's key stays; the 009 key the load made goes";
  }
}

// However many languages a file lists, and however often it lists one, a load reads and writes the store
// once and stores each language's texts once; an unload takes them all away in one write as well.
TEST_F(CounterTextTest, RepeatedAndManyLanguagesAreStoredOnceInOneWrite) {
  using Stored = std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>;
  // OBJ gets a name and FIRST a help, so every language stores name 2 and help 5.
  const std::string head = "[info]\ndrivername=Many\nsymbolfile=sym.h\n[languages]\n";
  auto texts = [](const std::string& id) {
    return "OBJ_" + id + "_NAME=Object " + id + "\nFIRST_" + id + "_HELP=First help " + id + "\n";
  };
  struct Case {
    const char* what;
    std::string ini;
    Stored expected;
  };
  std::vector<Case> cases;
  {
    std::string ini = head;
    // The same id 2,000 times under different names must still give one key and one write.
    for (int i = 0; i < 2000; ++i) ini += "009=English " + std::to_string(i) + "\n";
    cases.push_back({"one language listed 2,000 times",
                     ini + "[text]\n" + texts("009"),
                     {{"009", {{"2", "Object 009"}, {"5", "First help 009"}}}}});
  }
  // The key keeps the spelling of the first listing, "00a", even though [text] spells the id
  // "00A".
  cases.push_back({"one id in other letter cases: the first spelling stands",
                   head + "00a=A\n00A=B\n00a=C\n[text]\n" + texts("00A"),
                   {{"00a", {{"2", "Object 00A"}, {"5", "First help 00A"}}}}});
  {
    std::string ini = head, text = "[text]\n";
    Stored expected;
    for (int i = 0; i < 2000; ++i) {
      char id[16], stored[16];
      // The ids run from 0400 to 0bcf as four hex digits, and each is stored as three once its
      // leading zero goes.
      std::snprintf(id, sizeof id, "%04x", 0x400 + i);
      std::snprintf(stored, sizeof stored, "%03x", 0x400 + i);  // the leading zero goes
      ini += std::string(id) + "=Language " + id + "\n";
      text += texts(id);
      expected[stored] = {{"2", std::string("Object ") + id}, {"5", std::string("First help ") + id}};
    }
    cases.push_back({"2,000 distinct languages", ini + text, expected});
  }

  // The watch starts before the first load, so that load's rename onto hive.reg is seen.
  HiveWrites writes(dir_ / "registry" / "HKLM");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drains what earlier steps wrote, so the next count covers only this load.
    writes.take();
    ASSERT_EQ(loadTextStrings(write("many.ini", c.ini), true), 0u);
    // Exactly one rename means the whole load, with up to 2,000 languages, went to the hive file
    // in a single write.
    EXPECT_EQ(writes.take(), 1);
    EXPECT_EQ(storedLanguages(), c.expected);
    ASSERT_EQ(unloadTextStrings("unlodctr Many", true), 0u);
    EXPECT_EQ(writes.take(), 1);
    EXPECT_TRUE(storedLanguages().empty());
    EXPECT_EQ(languageKeys(), 0u) << "the keys the load made go too";
    EXPECT_EQ(queryApplication("Many", nullptr), 2u);
  }
}

// A user who may not write the machine hive gets 5 and changes nothing.
TEST_F(CounterTextTest, MachineHiveNotWritable) {
  // Only root can switch to nobody, so without it the test is skipped rather than failed.
  if (!testsupport::canRunAsNobody()) GTEST_SKIP() << "needs root to drop to nobody";
  unsigned uid = 0, gid = 0;
  ASSERT_TRUE(testsupport::nobodyIds(&uid, &gid));
  // The definition where nobody may read it.
  testsupport::ReadableTempDir readable;
  // The files are written where nobody can read them, so the only thing that fails is writing the
  // hive.
  const fs::path& open = readable.path();
  testsupport::writeFile(open / "a.ini", definition("Alpha"));
  testsupport::writeFile(open / "sym.h", kHeader);

  // The child inherits PLATFORM_REGISTRY_ROOT from SetUp, so it targets this test's hive while
  // running as nobody.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Supplementary groups and the gid are dropped before the uid, since a process that has given
    // up root can no longer change them. Exit 100 marks a failed drop, apart from any loader
    // status.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::setenv("TMPDIR", "/tmp", 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::_exit(static_cast<int>(loadTextStrings("lodctr " + (open / "a.ini").string(), true)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The loader's status reaches the parent as the child's exit code.
  EXPECT_EQ(WEXITSTATUS(status), 5);
  // The parent still sees no Alpha, so the refused load left nothing behind.
  EXPECT_EQ(queryApplication("Alpha", nullptr), 2u);
}

// A host whose stderr is a pipe nobody reads, with SIGPIPE at its default action: the loader's report on
// stderr is lost, the host lives on with the loader's status.
TEST(CounterTextReport, AStderrNobodyReadsEndsNoHost) {
  // The lambda runs in a host whose stderr pipe has lost its reader and whose SIGPIPE is at its
  // default action.
  const auto ending = testsupport::endingWithGoneReader([] {
    // An empty command line is refused, so status is nonzero and the lambda's exit code is 0. A
    // status of 0 would make the exit code 2.
    const uint32_t status = platform::perfcounter::unloadTextStrings("", false);
    return status == 0 ? 2 : 0;
  });
  // No signal and exit code 0 mean the report write to the dead pipe did not kill the host, and
  // the refusal came through.
  EXPECT_EQ(ending.signal, 0);
  EXPECT_EQ(ending.exitStatus, 0) << "the empty name is refused";
}

}  // namespace
