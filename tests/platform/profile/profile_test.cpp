#include "platform/profile/profile.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/system/error_codes.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"
#include "tests/support/wait_until.h"

using namespace platform::profile;

namespace platform::profile {
void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.key << "=" << e.value;
}
}  // namespace platform::profile

namespace {

// Reading a FIFO or a device must not block; the alarm only ends a hang, and a loaded machine can hold the
// test back for many seconds.
const unsigned kHangAlarmSeconds = static_cast<unsigned>(
    std::chrono::duration_cast<std::chrono::seconds>(testsupport::kPatientWait).count());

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

// A section's entries in one read: the keys getKeys lists, each with the value getString gives for it.
TEST(Profile, SectionEntriesInOneRead) {
  testsupport::TempDir dir;
  const std::string path = (dir / "e.ini").string();
  testsupport::writeFile(path,
                         "[Other]\r\n"
                         "a.txt=other section\r\n"
                         "[ Files ]\r\n"
                         "; b.txt=commented out\r\n"
                         "a.txt=\r\n"
                         "  b  =  \"/src/b file.txt\"  \r\n"
                         "c='c.txt'\r\n"
                         "d=\"unmatched'\r\n"
                         "Dup=first\r\n"
                         "dup=second\r\n"
                         "DUP = \"third\"\r\n"
                         "noequals\r\n"
                         "=no key\r\n"
                         "eq=a=b\r\n"
                         "\r\n"
                         "[files]\n"
                         "later=ignored\n");
  const std::vector<Entry> files = {
      {"a.txt", ""},    {"b", "/src/b file.txt"}, {"c", "c.txt"},   {"d", "\"unmatched'"},
      {"Dup", "first"}, {"dup", "first"},         {"DUP", "first"}, {"eq", "a=b"}};
  const struct {
    const char* name;
    std::string path;
    const char* section;
    std::vector<Entry> expected;
  } cases[] = {
      {"as written", path, "Files", files},
      {"other case", path, "FILES", files},
      {"other section", path, "other", {{"a.txt", "other section"}}},
      {"missing section", path, "Missing", {}},
      {"missing file", (dir / "none.ini").string(), "Files", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Entry> entries = getEntries(c.path, c.section);
    EXPECT_EQ(entries, c.expected);
    std::vector<std::string> keys;
    for (const auto& e : entries) {
      keys.push_back(e.key);
      EXPECT_EQ(getString(c.path, c.section, e.key, kSentinel), e.value) << e.key;
    }
    EXPECT_EQ(keys, getKeys(c.path, c.section));
  }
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
    EXPECT_EQ(writeString(path, c.section, c.key, std::string(c.value)),
              platform::system::kErrorInvalidParameter)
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

// A file saved as UTF-16LE or as UTF-8 with a byte-order mark reads as the same file in UTF-8 does (the
// Windows profile functions read all three), and a write keeps the file in its own encoding.
TEST(Profile, ByteOrderMarksChooseTheEncoding) {
  testsupport::TempDir dir;
  const std::string text = "[Manifest.zip]\r\nreadme=Läs mig.txt\r\n[Data Store]\r\nsrc=/opt/kv\r\n";
  std::string utf16 = "\xFF\xFE";
  for (const unsigned char c : std::string("[Manifest.zip]\r\nreadme=L")) utf16 += {char(c), '\0'};
  utf16 += std::string("\xE4\x00", 2);  // ä
  for (const unsigned char c : std::string("s mig.txt\r\n[Data Store]\r\nsrc=/opt/kv\r\n"))
    utf16 += {char(c), '\0'};
  const struct {
    const char* name;
    std::string bytes;
    std::string mark;
  } cases[] = {{"utf8", text, ""},
               {"utf8-bom", "\xEF\xBB\xBF" + text, "\xEF\xBB\xBF"},
               {"utf16le-bom", utf16, "\xFF\xFE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / (std::string(c.name) + ".ini")).string();
    testsupport::writeFile(path, c.bytes);
    EXPECT_EQ(getKeys(path, "Manifest.zip"), std::vector<std::string>{"readme"});
    EXPECT_EQ(getEntries(path, "manifest.zip"), (std::vector<Entry>{{"readme", "Läs mig.txt"}}));
    EXPECT_EQ(getString(path, "manifest.zip", "README", kSentinel), "Läs mig.txt");
    EXPECT_EQ(getString(path, "Data Store", "src", kSentinel), "/opt/kv");
    EXPECT_EQ(getSections(path), (std::vector<std::string>{"Manifest.zip", "Data Store"}));
    ASSERT_EQ(writeString(path, "Data Store", "cwd", "/tmp/"), 0u);
    const std::string written = testsupport::readFile(path);
    EXPECT_EQ(written.substr(0, c.mark.size()), c.mark);
    EXPECT_EQ(getString(path, "Data Store", "cwd", kSentinel), "/tmp/");
    EXPECT_EQ(getString(path, "Manifest.zip", "readme", kSentinel), "Läs mig.txt");
    if (c.mark == "\xFF\xFE") {
      EXPECT_EQ(written.size() % 2, 0u);
      EXPECT_NE(written.find(std::string("c\0w\0d\0=\0", 8)), std::string::npos);
    }
  }
}

// Only a regular file is read: a pipe with no writer would block the reader and a device never ends, so
// each reads as a missing file, at once.
TEST(Profile, AnythingButARegularFileReadsAsMissing) {
  testsupport::TempDir dir;
  const std::string fifo = (dir / "pipe.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(kHangAlarmSeconds);  // a hang ends the test instead of the suite's time-out
  for (const std::string& path :
       {fifo, std::string("/dev/zero"), std::string("/dev/null"), dir.path().string()}) {
    EXPECT_EQ(getString(path, "S", "k", "dflt"), "dflt") << path;
    EXPECT_TRUE(getKeys(path, "S").empty()) << path;
    EXPECT_TRUE(getEntries(path, "S").empty()) << path;
  }
  ::alarm(0);
}

// A writer replaces the file with what it read and changed: a file it cannot read whole is refused with a
// named error and stays as it is, never replaced by a file of the one key. A pipe, a folder, and a file of
// mode 0200 (this user may write but not read it; root reads any file, so that case runs as nobody).
TEST(Profile, AFileTheWriterCannotReadIsNeverWrittenOver) {
  testsupport::TempDir dir;
  const std::string fifo = (dir / "pipe.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir / "folder.ini").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  testsupport::writeFile(folder + "/inside", "kept");
  ::alarm(kHangAlarmSeconds);  // a hang ends the test instead of the suite's time-out
  for (const auto& [path, status] : {std::pair{fifo, platform::system::kErrorAccessDenied},
                                     std::pair{folder, platform::system::kErrorDirectory}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(writeString(path, "S", "k", std::string("v")), status);
    EXPECT_EQ(deleteSection(path, "S"), status);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode) || S_ISDIR(st.st_mode));
  }
  ::alarm(0);
  EXPECT_EQ(testsupport::readFile(folder + "/inside"), "kept");

  unsigned uid = 0, gid = 0;
  const bool asRoot = ::geteuid() == 0;
  if (asRoot && !testsupport::nobodyIds(&uid, &gid))
    GTEST_SKIP() << "runs as root and there is no user nobody";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (asRoot && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(10);
    char own[] = "/tmp/profile-unreadable-XXXXXX";
    if (!::mkdtemp(own)) ::_exit(11);
    const std::string path = std::string(own) + "/settings.ini";
    const std::string before = "[Keep]\r\nkey=value\r\n[S]\r\nk=old\r\n";
    testsupport::writeFile(path, before);
    ::chmod(path.c_str(), 0200);
    int result = 0;
    if (writeString(path, "S", "k", std::string("new")) != platform::system::kErrorAccessDenied) result |= 1;
    if (deleteSection(path, "S") != platform::system::kErrorAccessDenied) result |= 2;
    ::chmod(path.c_str(), 0600);
    if (testsupport::readFile(path) != before) result |= 4;
    std::filesystem::remove_all(own);
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2: a write was not refused with 5; 4: the file changed";
}

// A write the file-size limit stops fails with 223 (file too large), whether SIGXFSZ is ignored or not, and
// leaves the file byte for byte with no temporary beside it.
TEST(Profile, AWriteCutBySizeLimitIsNamedAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  const std::string path = (dir / "settings.ini").string();
  const std::string before = "[Keep]\r\nkey=value\r\n";
  testsupport::writeFile(path, before);
  for (const auto handler : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(handler == SIG_DFL ? "SIGXFSZ as it comes" : "SIGXFSZ ignored");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, handler);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = 4096;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      ::_exit(writeString(path, "S", "k", std::string(8192, 'x')) == 223 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "1: not 223";
    EXPECT_EQ(testsupport::readFile(path), before);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"settings.ini"});
  }
}

}  // namespace
