#include "platform/profile/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system/error_codes.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"

using namespace platform::profile;

namespace {

const char kSentinel[] = "DONOTUSETHISSTRINGFORITWILLBREAKTHEWORLD";

TEST(Profile, ReadingTable) {
  testsupport::TempDir dir;
  const std::string path = (dir / "a.ini").string();
  testsupport::writeFile(path,
                         "; comment\r\n"
                         "top=outside\r\n"
                         "[Main]\r\n"
                         "  Key One  =  spaced value  \r\n"
                         "quoted=\"  in quotes  \"\r\n"
                         "single='x'\r\n"
                         "mixed=\"x'\r\n"
                         "empty=\r\n"
                         "dup=first\r\n"
                         "dup=second\r\n"
                         ";hidden=1\r\n"
                         "noequals\r\n"
                         "eq=a=b\r\n"
                         "\r\n"
                         "[ Spaced Section ]\n"
                         "k=v\n"
                         "[main]\r\n"
                         "later=ignored\r\n");
  const struct {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Main", "Key One", "spaced value"},
      {"MAIN", "key one", "spaced value"},
      {"Main", "quoted", "  in quotes  "},
      {"Main", "single", "x"},
      {"Main", "mixed", "\"x'"},
      {"Main", "empty", ""},
      {"Main", "dup", "first"},
      {"Main", ";hidden", kSentinel},
      {"Main", "noequals", kSentinel},
      {"Main", "eq", "a=b"},
      {"Main", "later", kSentinel},  // a repeated section is not read
      {"Spaced Section", "k", "v"},
      {"Main", "top", kSentinel},
      {"Missing", "k", kSentinel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getString(path, c.section, c.key, kSentinel), c.expected) << c.section << ":" << c.key;
  }
  EXPECT_EQ(getKeys(path, "main"),
            (std::vector<std::string>{"Key One", "quoted", "single", "mixed", "empty", "dup", "dup", "eq"}));
  EXPECT_EQ(getSections(path), (std::vector<std::string>{"Main", "Spaced Section", "main"}));
}

TEST(Profile, MissingFileGivesDefault) {
  testsupport::TempDir dir;
  EXPECT_EQ(getString((dir / "none.ini").string(), "a", "b", "dflt  "), "dflt");
  EXPECT_TRUE(getKeys((dir / "none.ini").string(), "a").empty());
}

TEST(Profile, WritingKeepsOtherLines) {
  testsupport::TempDir dir;
  const std::string path = (dir / "w.ini").string();
  testsupport::writeFile(path, "; keep me\r\n[A]\r\nx = 1\r\n\r\n[B]\r\ny=2\r\n");
  ::chmod(path.c_str(), 0640);
  ASSERT_EQ(writeString(path, "a", "X", "10"), 0u);
  ASSERT_EQ(writeString(path, "A", "new", "n"), 0u);
  ASSERT_EQ(writeString(path, "C", "z", "3"), 0u);
  ASSERT_EQ(writeString(path, "B", "y", std::nullopt), 0u);
  EXPECT_EQ(testsupport::readFile(path),
            "; keep me\r\n[A]\r\nx=10\r\nnew=n\r\n\r\n[B]\r\n\r\n[C]\r\nz=3\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(deleteSection(path, "b"), 0u);
  EXPECT_EQ(getSections(path), (std::vector<std::string>{"A", "C"}));
}

TEST(Profile, WritingCreatesFileAndKeepsLineEnds) {
  testsupport::TempDir dir;
  const std::string fresh = (dir / "new.ini").string();
  ASSERT_EQ(writeString(fresh, "S", "k", "v"), 0u);
  EXPECT_EQ(testsupport::readFile(fresh), "[S]\r\nk=v\r\n");
  const std::string unix = (dir / "unix.ini").string();
  testsupport::writeFile(unix, "[S]\nk=v\n");
  ASSERT_EQ(writeString(unix, "S", "j", "w"), 0u);
  EXPECT_EQ(testsupport::readFile(unix), "[S]\nk=v\nj=w\n");
  EXPECT_NE(writeString((dir / "no" / "such" / "x.ini").string(), "S", "k", "v"), 0u);
}

// A line break in a name or value would let the caller's text add entries or sections of its own.
TEST(Profile, LineBreaksInNamesAndValuesAreRefused) {
  testsupport::TempDir dir;
  const std::string path = (dir / "h.ini").string();
  ASSERT_EQ(writeString(path, "USER_EMAIL_TO", "1", "a@x.test"), 0u);
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {{"USER_EMAIL_TO", "2", "b@x.test\r\n[Evil]\r\nk=v"},
               {"USER_EMAIL_TO", "2", "b@x.test\n3=c@x.test"},
               {"USER_EMAIL_TO", "2\r", "b@x.test"},
               {"USER\nEMAIL", "2", "b@x.test"}};
  for (const auto& c : cases) {
    EXPECT_EQ(writeString(path, c.section, c.key, std::string(c.value)), platform::system::kErrorInvalidParameter)
        << c.value;
  }
  EXPECT_EQ(testsupport::readFile(path), "[USER_EMAIL_TO]\r\n1=a@x.test\r\n");
}

// Each write reads, changes and replaces the whole file; writers in other processes must take turns, or one
// replaces the file with a copy that misses the other's change.
TEST(Profile, TwoProcessesWritingAtOnceLoseNothing) {
  testsupport::TempDir dir;
  const std::string path = (dir / "race.ini").string();
  constexpr int kPerProcess = 150;
  EXPECT_TRUE(testsupport::runInChildren(2, [&](int p) {
    for (int i = 0; i < kPerProcess; ++i) {
      if (writeString(path, "S", "p" + std::to_string(p) + "_" + std::to_string(i), "v") != 0) return 1;
    }
    return 0;
  }));
  EXPECT_EQ(getKeys(path, "S").size(), 2u * kPerProcess);
}

}  // namespace
