#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "platform/system/child_process.h"
#include "platform/system/error_codes.h"
#include "platform/system/folders.h"
#include "platform/system/locale_info.h"
#include "platform/system/machine.h"
#include "platform/system/named_mutex.h"
#include "platform/system/volume.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/wait_until.h"

using namespace platform::system;

namespace {

// True while `pid` is a process that has not ended (a zombie has ended).
bool processLives(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A stopped command leaves nothing of its group running, even when the shell ends on SIGTERM and a
// command it started ignores SIGTERM.
TEST(ShellCommand, StopEndsTheWholeGroup) {
  testsupport::TempDir dir;
  const std::string pidFile = (dir / "pid").string();
  const std::string command = "sh -c 'trap \"\" TERM; echo $$ > " + pidFile + "; exec sleep 30'; true";
  const auto written = [&] {
    std::ifstream in(pidFile);
    std::string pid;
    return std::getline(in, pid) && !in.eof() ? pid : std::string();
  };
  const auto started = [&] { return !written().empty(); };
  bool stopped = false;
  runShellCommand(command, started, &stopped, 200);
  EXPECT_TRUE(stopped);
  const pid_t inner = static_cast<pid_t>(std::stol(written()));
  testsupport::waitUntil([&] { return !processLives(inner); });
  EXPECT_FALSE(processLives(inner));
  if (processLives(inner)) ::kill(inner, SIGKILL);
}

TEST(NamedMutex, RecursiveForOwnerExclusiveForOthers) {
  NamedMutex m("test.recursive");
  ASSERT_TRUE(m.valid());
  EXPECT_EQ(m.wait(-1), NamedMutex::WaitResult::Acquired);
  EXPECT_EQ(m.wait(0), NamedMutex::WaitResult::Acquired);
  EXPECT_TRUE(m.ownedByCurrentThread());
  std::thread other([] {
    NamedMutex same("test.recursive");
    EXPECT_EQ(same.wait(20), NamedMutex::WaitResult::Timeout);
    EXPECT_FALSE(same.release());
  });
  other.join();
  EXPECT_TRUE(m.release());
  EXPECT_TRUE(m.release());
  EXPECT_FALSE(m.release());
  std::thread again([] {
    NamedMutex same("test.recursive");
    EXPECT_EQ(same.wait(0), NamedMutex::WaitResult::Acquired);
    EXPECT_TRUE(same.release());
  });
  again.join();
}

TEST(NamedMutex, ThreadsTakeTurns) {
  NamedMutex m;  // unnamed: this process only
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(m.wait(-1), NamedMutex::WaitResult::Acquired);
        int v = counter;
        counter = v + 1;
        m.release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
}

TEST(NamedMutex, SharedAcrossProcessesAndFreedWhenHolderDies) {
  int ready[2], die[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(die), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedMutex m("test.cross");
    bool ok = m.wait(-1) == NamedMutex::WaitResult::Acquired;
    char c = ok ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(die[0], &c, 1);  // holds it until told to go, however slow the machine
    ::_exit(0);                    // dies holding it
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  NamedMutex m("test.cross");
  EXPECT_EQ(m.wait(0), NamedMutex::WaitResult::Timeout);
  ASSERT_EQ(::write(die[1], "x", 1), 1);
  // Once the holder is reaped its lock is gone, however long the machine took to end it: no waiting on
  // a clock.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(m.wait(0), NamedMutex::WaitResult::Acquired);
  m.release();
  for (int fd : {ready[0], ready[1], die[0], die[1]}) ::close(fd);
}

TEST(NamedMutex, LockFileGoesWithItsLastUser) {
  const std::string path = NamedMutex::lockFilePath("test.cleanup");
  {
    NamedMutex m("test.cleanup");
    ASSERT_EQ(m.wait(-1), NamedMutex::WaitResult::Acquired);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    m.release();
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// Processes that make, take and drop the mutex over and over, while its file comes and goes, still exclude
// each other: a counter kept in a file without any other lock loses no step.
TEST(NamedMutex, ExclusionSurvivesLockFileRemoval) {
  testsupport::TempDir dir;
  const std::string counter = (dir / "counter").string();
  testsupport::writeFile(counter, "0");
  constexpr int kRounds = 150;
  EXPECT_TRUE(testsupport::runInChildren(3, [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      NamedMutex m("test.churn");
      if (m.wait(-1) != NamedMutex::WaitResult::Acquired) return 1;
      int v = std::stoi(testsupport::readFile(counter));
      testsupport::writeFile(counter, std::to_string(v + 1));
      m.release();
    }
    return 0;
  }));
  EXPECT_EQ(testsupport::readFile(counter), std::to_string(3 * kRounds));
}

// The words of a message come from the errno the number stood for; a number without words says its number.
TEST(ErrorCodes, DescriptionsFollowTheErrnoTheyCameFrom) {
  const struct {
    int err;
    const char* words;
  } rows[] = {{ENOENT, "no such file or folder"},
              {EACCES, "permission denied"},
              {EISDIR, "it is a folder"},
              {ENOSPC, "the disk is full"},
              {EFBIG, "the file would be larger than allowed"},
              {EROFS, "the file system is read-only"},
              {ENAMETOOLONG, "the name is too long"},
              // A writer's temporary swapped for another file before it was put in place.
              {ESTALE, "the file was replaced by another, or is not a regular file"}};
  for (const auto& r : rows) EXPECT_EQ(errorDescription(errorFromErrno(r.err)), r.words) << r.err;
  EXPECT_EQ(errorDescription(kErrorRegistryCorrupt), "error 1015");
}

TEST(Folders, RuntimeFolderFallsBackToPrivateFolder) {
  std::string saved = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  std::string dir = runtimeDirectory();
  ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(isPrivateDirectory(dir, ::geteuid()));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(runtimeDirectory(), saved);
}

// The fallback's name under the temporary folder is known to everyone: only a real folder of this user is
// used (tightened to 0700); a link, a file or another user's folder under that name gives no runtime folder.
TEST(Folders, RuntimeFallbackTakesOnlyItsOwnFolder) {
  const std::string savedRuntime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  const std::string savedTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  enum class Planted { Nothing, OwnOpenFolder, LinkToOwnFolder, File, OtherUsersFolder };
  const struct {
    Planted planted;
    bool usable;
  } cases[] = {{Planted::Nothing, true},
               {Planted::OwnOpenFolder, true},
               {Planted::LinkToOwnFolder, false},
               {Planted::File, false},
               {Planted::OtherUsersFolder, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.planted));
    if (c.planted == Planted::OtherUsersFolder && ::geteuid() != 0) continue;  // needs chown
    testsupport::TempDir tmp;
    const std::string name = tmp.path().string() + "/korvane-runtime-" + std::to_string(::geteuid());
    const std::string elsewhere = tmp.path().string() + "/elsewhere";
    switch (c.planted) {
      case Planted::Nothing:
        break;
      case Planted::OwnOpenFolder:
        ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(name.c_str(), 0777), 0);
        break;
      case Planted::LinkToOwnFolder:
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        ASSERT_EQ(::symlink(elsewhere.c_str(), name.c_str()), 0);
        break;
      case Planted::File:
        testsupport::writeFile(name, "");
        break;
      case Planted::OtherUsersFolder:
        ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
        ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
        break;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const std::string dir = runtimeDirectory();
    ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
    if (c.usable) {
      EXPECT_EQ(dir, name);
      struct stat st;
      ASSERT_EQ(::lstat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(dir, "");
    }
  }
}

TEST(Folders, XdgAndProgram) {
  EXPECT_EQ(xdgConfigHome(), std::getenv("XDG_CONFIG_HOME"));
  EXPECT_EQ(xdgUserDirectory("DOCUMENTS"), homeDirectory() + "/Documents");
  testsupport::writeFile(std::string(std::getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs",
                         "XDG_MUSIC_DIR=\"$HOME/Klang\"\n");
  EXPECT_EQ(xdgUserDirectory("MUSIC"), homeDirectory() + "/Klang");
  EXPECT_FALSE(programPath().empty());
  EXPECT_FALSE(bootId().empty());
}

TEST(Locale, PosixNamesAndLanguageNames) {
  const struct {
    const char* posix;
    uint32_t lcid;
  } cases[] = {{"de_DE.UTF-8", 1031}, {"fr_CA", 1036},         {"it", 1040},
               {"ja_JP.eucJP", 1041}, {"en_GB.UTF-8", 2057},   {"C", 1033},
               {"POSIX", 1033},       {"es_ES", 1033},         {"zh_TW.UTF-8", 1028},
               {"zh_HK", 3076},       {"zh_CN.GB18030", 2052}, {"en_US", 1033}};
  for (const auto& c : cases) EXPECT_EQ(localeIdFromPosixName(c.posix), c.lcid) << c.posix;
  for (const char* name : {"German", "german", "DEU", "Deutsch", "German (Germany)"}) {
    auto l = localeByName(name);
    ASSERT_TRUE(l) << name;
    EXPECT_EQ(l->lcid, 1031u);
  }
  EXPECT_EQ(localeByName("日本語")->lcid, 1041u);
  EXPECT_FALSE(localeByName("Klingon"));
  ::setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(userDefaultLocaleId(), 1041u);
  ::unsetenv("LC_ALL");
  EXPECT_EQ(primaryLanguage(1031), 7);
}

TEST(Machine, MemoryAndRights) {
  MemoryStatus m;
  ASSERT_TRUE(memoryStatus(&m));
  EXPECT_GT(m.totalPhysical, 0u);
  EXPECT_LE(m.availablePhysical, m.totalPhysical);
  EXPECT_LE(m.loadPercent, 100u);
  EXPECT_EQ(isAdministrator(), ::geteuid() == 0);
  setAdministratorCheckForTesting([] { return false; });
  EXPECT_FALSE(isAdministrator());
  setAdministratorCheckForTesting(nullptr);
}

TEST(Machine, MemoryLoadStaysWithinZeroToHundred) {
  struct Case {
    uint64_t total, available;
    uint32_t load;
  };
  const Case cases[] = {
      {0, 0, 0},
      {100, 100, 0},
      {100, 0, 100},
      {100, 25, 75},
      {100, 150, 0},  // available read at another moment than the total: never a wrapped figure
      {UINT64_MAX, UINT64_MAX - 1, 1},  // figures far past what 64-bit products hold
      {UINT64_MAX, 1, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memoryLoadPercent(c.total, c.available), c.load) << c.total << " " << c.available;
  }
}

TEST(Machine, RestartGoesThroughTheReplacement) {
  struct Fake : SystemRestart {
    int calls = 0;
    bool restart() override { return ++calls > 0; }
  } fake;
  setSystemRestartForTesting(&fake);
  EXPECT_TRUE(systemRestart().restart());
  setSystemRestartForTesting(nullptr);
  EXPECT_EQ(fake.calls, 1);
}

TEST(Volume, FreeBytes) {
  testsupport::TempDir dir;
  EXPECT_GT(freeBytesForUser(dir.path().string()), 0u);
  // Free space moves with whatever else writes meanwhile; what must hold is the volume each path is
  // measured on. A folder still to be made is measured on its nearest existing folder's device.
  auto deviceOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_dev;
  };
  const std::string nested = (dir / "a" / "b").string();
  EXPECT_EQ(volumePathOf(nested), dir.path().string());
  EXPECT_EQ(deviceOf(volumePathOf(nested)), deviceOf(dir.path().string()));
  // A missing path is measured on the volume of its nearest existing folder, not on "/".
  EXPECT_EQ(volumePathOf("/proc/no/such/folder"), "/proc");
  EXPECT_NE(deviceOf(volumePathOf("/proc/no/such/folder")), deviceOf("/"));
  EXPECT_EQ(freeBytesForUser("/proc/no/such/folder"), 0u);
}

}  // namespace
