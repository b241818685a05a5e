// The install log, the property read and the library's hooks, in-process on libquenta.so's own objects.

#include "installer/counters/install_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "installer/counters/msi_property.h"
#include "installer/counters/perfmon_actions.h"
#include "lib/misc/hooks.h"
#include "platform/msi/msi_session.h"
#include "platform/perfcounter/counter_text.h"
#include "tests/installer/counters/log_lines.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace fs = std::filesystem;
using quentatest::logMessages;
using Lines = std::vector<std::string>;

namespace {

// Each test logs into a temporary folder and a current folder of its own.
class InstallLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    fs::create_directories(cwd());
    savedTmpdir_ = std::getenv("TMPDIR");
    ::setenv("TMPDIR", tmp().c_str(), 1);
    savedCwd_ = fs::current_path();
    fs::current_path(cwd());
  }
  void TearDown() override {
    fs::current_path(savedCwd_);
    ::setenv("TMPDIR", savedTmpdir_.c_str(), 1);
  }

  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path cwd() const { return dir_ / "cwd"; }
  fs::path log() const { return tmp() / "kvinst.log"; }
  fs::path fallback() const { return cwd() / "kvinstutil.log"; }

  testsupport::TempDir dir_;
  std::string savedTmpdir_;
  fs::path savedCwd_;
};

TEST_F(InstallLogTest, LinesCarryTimeAndModuleAndEndWithCrLf) {
  const mode_t oldMask = ::umask(022);
  InstallLog_Open("perfMon");
  InstallLog_Printf("Registering performance monitor");
  InstallLog_Printf("ends with its own newline\n");
  InstallLog_Printf("Getting Property %s = %s", "CustomActionData", "/opt/kv/");
  InstallLog_Printf("%d%%", 100);
  InstallLog_Close();
  ::umask(oldMask);
  EXPECT_EQ(logMessages(log()),
            (Lines{"Begin Logging", "Registering performance monitor", "ends with its own newline",
                   "Getting Property CustomActionData = /opt/kv/", "100%", "End Logging"}));
  struct stat st;
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Appended, never truncated; every newline inside a message is written as CR LF too.
  InstallLog_Open("perfMon");
  InstallLog_Printf("two\nlines");
  InstallLog_Close();
  const std::string text = testsupport::readFile(log());
  EXPECT_NE(text.find("| perfMon| two\r\nlines\r\n"), std::string::npos);
  EXPECT_EQ(text.find("\r\r"), std::string::npos);
  EXPECT_EQ(logMessages(log()).size(), 10u);
}

TEST_F(InstallLogTest, ALineOf2048BytesIsDroppedWhole) {
  // "YYYY-MM-DD HH:MM:SS| perfMon| " takes 30 bytes.
  const std::string fits(2048 - 30 - 1, 'f');
  const std::string tooLong(2048 - 30, 'x');
  InstallLog_Open("perfMon");
  InstallLog_Printf("%s", fits.c_str());
  InstallLog_Printf("%s", tooLong.c_str());
  InstallLog_Printf("%s", (tooLong + tooLong).c_str());
  InstallLog_Printf("after");
  InstallLog_Close();
  EXPECT_EQ(logMessages(log()), (Lines{"Begin Logging", fits, "after", "End Logging"}));
}

TEST_F(InstallLogTest, NestedOpensShareOneFileAndOnePairOfLines) {
  InstallLog_Close();  // without an open: nothing
  InstallLog_Printf("not open");
  InstallLog_Open("perfMon");
  InstallLog_Open("perfMon");
  InstallLog_Printf("inner");
  InstallLog_Close();
  InstallLog_Printf("outer");
  InstallLog_Close();
  InstallLog_Printf("closed again");
  EXPECT_EQ(logMessages(log()), (Lines{"Begin Logging", "inner", "outer", "End Logging"}));
}

// Whatever stands under the log's name in the temporary folder and is not a plain file of ours is left
// alone; the log goes to the current folder and says why.
TEST_F(InstallLogTest, RefusesAFirstChoiceThatIsNotOurPlainFile) {
  const fs::path target = dir_ / "target";
  const struct {
    const char* what;
    bool needsRoot;
    uint32_t error;
    void (*plant)(const fs::path& log, const fs::path& target);
  } cases[] = {
      {"symbolic link to a file", false, 5,
       [](const fs::path& log, const fs::path& target) { fs::create_symlink(target, log); }},
      {"dangling symbolic link", false, 5,
       [](const fs::path& log, const fs::path& target) {
         fs::remove(target);
         fs::create_symlink(target, log);
       }},
      {"second hard link", false, 5,
       [](const fs::path& log, const fs::path& target) { fs::create_hard_link(target, log); }},
      {"another user's file", true, 5,
       [](const fs::path& log, const fs::path&) {
         unsigned uid = 0, gid = 0;
         testsupport::writeFile(log, "theirs\r\n");
         if (!testsupport::nobodyIds(&uid, &gid) || ::chown(log.c_str(), uid, gid) != 0) std::abort();
       }},
      {"FIFO", false, 1, [](const fs::path& log, const fs::path&) { ::mkfifo(log.c_str(), 0644); }},
      {"folder", false, 267, [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && !testsupport::canRunAsNobody()) continue;
    SCOPED_TRACE(c.what);
    fs::remove_all(log());
    fs::remove(fallback());
    testsupport::writeFile(target, "untouched");
    c.plant(log(), target);

    InstallLog_Open("perfMon");
    InstallLog_Printf("message");
    InstallLog_Close();
    EXPECT_EQ(logMessages(fallback()), (Lines{"Unable to log to intended file " + log().string() +
                                                  ", error " + std::to_string(c.error),
                                              "Begin Logging", "message", "End Logging"}));
    if (fs::exists(target)) {
      EXPECT_EQ(testsupport::readFile(target), "untouched");
    }
  }
  fs::remove_all(log());
}

// Under a file-size limit, with SIGXFSZ at its default action as a host program may leave it (a library
// never changes it), the log writes whole lines up to the limit and then no more; the host goes on. It used
// to be ended by SIGXFSZ.
TEST_F(InstallLogTest, TheFileSizeLimitEndsTheLogNotTheHost) {
  const std::string line(100, 'x');
  const std::string answer = testsupport::textOfChild([&]() -> std::string {
    const rlimit limit{4096, 4096};
    if (::signal(SIGXFSZ, SIG_DFL) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return "no file-size limit";
    InstallLog_Open("perfMon");
    for (int i = 0; i < 100; ++i) InstallLog_Printf("%s", line.c_str());
    InstallLog_Close();
    return {};
  });
  EXPECT_EQ(answer, "");
  const Lines lines = logMessages(log());
  ASSERT_GT(lines.size(), 2u);
  EXPECT_LT(lines.size(), 40u);
  EXPECT_EQ(lines[0], "Begin Logging");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], line) << i;
  EXPECT_LE(fs::file_size(log()), 4096u);
}

// A temporary folder reached through a link another user planted in a shared folder (sticky, writable by
// all): no log is made where it leads, and the fallback says why.
TEST_F(InstallLogTest, AFolderLinkOfAnotherUserInASharedFolderIsNotFollowed) {
  const fs::path shared = dir_ / "shared";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  if (!testsupport::makeSharedFolder(shared) || !testsupport::plantLinkAsNobody(shared / "tmp", elsewhere))
    GTEST_SKIP() << "needs root to give a link to another user";
  ::setenv("TMPDIR", (shared / "tmp").c_str(), 1);
  InstallLog_Open("perfMon");
  InstallLog_Printf("message");
  InstallLog_Close();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(logMessages(fallback()),
            (Lines{"Unable to log to intended file " + (shared / "tmp" / "kvinst.log").string() + ", error 5",
                   "Begin Logging", "message", "End Logging"}));
}

TEST_F(InstallLogTest, WithoutAnyUsableFileTheLogIsSilent) {
  const fs::path target = dir_ / "target";
  testsupport::writeFile(target, "untouched");
  fs::create_symlink(target, log());
  fs::create_symlink(target, fallback());
  InstallLog_Open("perfMon");
  InstallLog_Printf("nowhere");
  InstallLog_Close();
  EXPECT_EQ(testsupport::readFile(target), "untouched");
}

TEST_F(InstallLogTest, ATemporaryFolderTooLongForTheLogFallsBack) {
  // Deeper than the log's 2048-byte path buffer, yet a folder the system can reach.
  fs::path deep = tmp();
  while (deep.string().size() < 2100) deep /= std::string(100, 'd');
  fs::create_directories(deep);
  ::setenv("TMPDIR", deep.c_str(), 1);
  InstallLog_Open("perfMon");
  InstallLog_Printf("still logged");
  InstallLog_Close();
  // The reason line names the full path and is longer than a line may be, so it is dropped like any other.
  EXPECT_EQ(logMessages(fallback()), (Lines{"Begin Logging", "still logged", "End Logging"}));
}

// The folder the action started in is gone by the time it wants to go back: said in the log, still 0.
TEST_F(InstallLogTest, AStartingFolderThatVanishedIsReported) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  const fs::path fixtures = testsupport::fixturePath("counters");
  for (const char* name : {"kvPerfmon.ini", "kvPerfmonSym.h"}) fs::copy_file(fixtures / name, data / name);
  ::setenv("PLATFORM_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
  fs::create_directories(dir_ / "vanishing");
  fs::current_path(dir_ / "vanishing");
  fs::remove(dir_ / "vanishing");

  const platform::msi::MsiHandle s = platform::msi::openSession();
  ASSERT_TRUE(platform::msi::setPropertyUtf8(s, "CustomActionData", data.string() + "/"));
  EXPECT_EQ(KVInstallPerfmon(s), 0u);
  platform::msi::closeSession(s);
  const Lines messages = logMessages(log());
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[4], "Failed to reset current directory");
  EXPECT_EQ(platform::perfcounter::queryApplication("Korvane", nullptr), 0u);
}

TEST_F(InstallLogTest, PropertyReadsAndWhatTheyLog) {
  using namespace platform::msi;
  const MsiHandle s = openSession();
  ASSERT_TRUE(setPropertyUtf8(s, "CustomActionData", "/opt/kv/"));
  ASSERT_TRUE(setPropertyUtf8(s, "Wide", "Z\xC3\xA4hler \xF0\x9D\x84\x9E"));
  ASSERT_TRUE(setProperty(s, u"Broken", std::u16string{u'a', char16_t{0xD800}, u'b'}));
  const struct {
    MsiHandle session;
    const char* name;
    std::string value;
    std::string line;
  } cases[] = {
      {s, "Unset", "", "Getting Property Unset = "},
      {s, "CustomActionData", "/opt/kv/", "Getting Property CustomActionData = /opt/kv/"},
      {s, "Wide", "Z\xC3\xA4hler \xF0\x9D\x84\x9E", "Getting Property Wide = Z\xC3\xA4hler \xF0\x9D\x84\x9E"},
      // Text that is not UTF-16 fails the read instead of ending the process.
      {s, "Broken", "", "Failed to get property Broken"},
      {s + 1000, "CustomActionData", "", "MsiGetProperty failed for property CustomActionData"},
  };
  InstallLog_Open("perfMon");
  Lines expected{"Begin Logging"};
  for (const auto& c : cases) {
    EXPECT_EQ(Msi_GetPropertyString(c.session, c.name), c.value) << c.name;
    expected.push_back(c.line);
  }
  InstallLog_Close();
  expected.push_back("End Logging");
  EXPECT_EQ(logMessages(log()), expected);
  closeSession(s);
}

TEST_F(InstallLogTest, PropertyReadInBytes) {
  using namespace platform::msi;
  const MsiHandle s = openSession();
  // 9 UTF-16 units, 12 UTF-8 bytes.
  ASSERT_TRUE(setPropertyUtf8(s, "Wide", "Z\xC3\xA4hler \xF0\x9D\x84\x9E"));
  const struct {
    uint32_t size;
    uint32_t result;
    uint32_t sizeAfter;
    bool terminated;
  } cases[] = {
      {0, 234, 36, false},   // the units, four bytes each
      {11, 234, 12, false},  // the units fit, the bytes do not: the exact byte count
      {12, 0, 12, false},    // exactly the bytes: no terminator
      {13, 0, 12, true},
  };
  for (const auto& c : cases) {
    std::string buffer(c.size + 1, '#');
    uint32_t size = c.size;
    EXPECT_EQ(Msi_GetPropertyUtf8(s, "Wide", buffer.data(), &size), c.result) << c.size;
    EXPECT_EQ(size, c.sizeAfter) << c.size;
    if (c.result == 0) {
      EXPECT_EQ(buffer.substr(0, 12), "Z\xC3\xA4hler \xF0\x9D\x84\x9E");
      EXPECT_EQ(buffer[12], c.terminated ? '\0' : '#') << c.size;
    }
  }
  closeSession(s);
}

// Runs `body` in a child with stderr caught; returns the exit status (-1 for a signal) and the text.
std::pair<int, std::string> inChild(void (*body)()) {
  int fds[2];
  if (::pipe(fds) != 0) return {-2, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(QuentaHooks, PanicWritesItsTextToStderrAndExitsWithMinusOne) {
  EXPECT_EXIT(Panic("NOT_REACHED %s:%d\n", "lib/misc/example.cpp", 42), ::testing::ExitedWithCode(255),
              "NOT_REACHED lib/misc/example\\.cpp:42");
  // A text past the 1024-byte buffer is cut, not lost.
  auto [status, text] = inChild([] { Panic("%d|%s", 1234567, std::string(3000, 'y').c_str()); });
  EXPECT_EQ(status, 255);
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.substr(0, 10), "1234567|yy");
  // Exit handlers run: the process ends through the normal exit.
  auto [status2, text2] = inChild([] {
    std::atexit([] {
      if (::write(STDERR_FILENO, "atexit", 6) != 6) std::abort();
    });
    Panic("PANIC %s:%d\n", "x.cpp", 1);
  });
  EXPECT_EQ(status2, 255);
  EXPECT_EQ(text2, "PANIC x.cpp:1\natexit");
  auto [status3, text3] = inChild([] { Log("quiet %d\n", 1); });
  EXPECT_EQ(status3, 0);
  EXPECT_EQ(text3, "");
}

// The host's stderr may be a pipe whose reader is gone: the panic still ends the process through exit with
// its own status, never by SIGPIPE, and the host's handling of SIGPIPE is left as it was.
TEST(QuentaHooks, PanicOnAStderrNobodyReadsStillExitsWithMinusOne) {
  const auto ending = testsupport::endingWithGoneReader([]() -> int {
    std::atexit([] {
      struct sigaction now = {};
      ::sigaction(SIGPIPE, nullptr, &now);
      sigset_t mask;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      if (now.sa_handler != SIG_DFL || sigismember(&mask, SIGPIPE)) ::_exit(3);
    });
    Panic("PANIC %s:%d\n", "x.cpp", 1);
  });
  EXPECT_EQ(ending.signal, 0);
  EXPECT_EQ(ending.exitStatus, 255);
}

// The host's stdout may also be a pipe nobody reads, with the host's own lines still in its buffer: exit
// writes them out, and that write must fail quietly too, so the panic's status still tells.
TEST(QuentaHooks, PanicWithHostOutputStillBufferedForAGonePipeExitsWithMinusOne) {
  const auto ending = testsupport::endingWithGoneReader(
      []() -> int {
        static char buffer[BUFSIZ];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        std::fputs("the host's progress line\n", stdout);  // still in the buffer
        Panic("PANIC %s:%d\n", "x.cpp", 2);
      },
      true);
  EXPECT_EQ(ending.signal, 0);
  EXPECT_EQ(ending.exitStatus, 255);
}

}  // namespace
