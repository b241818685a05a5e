// The bootstrap command's choices that no packed program shows from outside: where the run extracts.
#include "installer/bootstrapper/commands/bootstrap_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "installer/bootstrapper/commands/package_manager_factory.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/run_ending.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "platform/system/file_io.h"
#include "platform/system/volume.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;

struct ExtractionFolder : ::testing::Test {
  testsupport::TempDir dir;

  void SetUp() override {
    // A folder package of 1,500 bytes: the run needs twice that, 3,000 bytes.
    fs::create_directories(dir / "pkg");
    testsupport::writeFile(dir / "pkg" / "a.bin", std::string(1000, 'a'));
    testsupport::writeFile(dir / "pkg" / "b.bin", std::string(500, 'b'));
    CAppState::GetInstance()->packageManager = CreatePackageManager();
  }
  void TearDown() override {
    platform::system::setFreeBytesForTesting(nullptr);
    CAppState* s = CAppState::GetInstance();
    delete s->packageManager.exchange(nullptr);
    delete s->commandLine.exchange(nullptr);
  }
  void commandLine(std::vector<std::string> args) {
    args.insert(args.begin(), "bootstrapper");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    delete CAppState::GetInstance()->commandLine.exchange(new CCommandLine(int(argv.size()), argv.data()));
  }
  // The folder chosen, or the error id raised.
  std::string chosen(uint64_t freeBytes) {
    platform::system::setFreeBytesForTesting([freeBytes](const std::string&) { return freeBytes; });
    CBootstrapCmd command;
    RunPackageManager()->AddPackage((dir / "pkg").string());
    try {
      return command.GetTempDirectory();
    } catch (const CFatalException& e) {
      return "error " + std::to_string(e.id);
    }
  }
};

TEST_F(ExtractionFolder, FreeSpaceAgainstTwiceThePackage) {
  const fs::path given = dir / "given";
  fs::create_directories(given);
  ::chmod(given.c_str(), 0700);
  commandLine({"/T", given.string()});
  EXPECT_EQ(chosen(3000), given.string()) << "with /T, exactly the need is enough";
  EXPECT_EQ(chosen(2999), "error 56");
  commandLine({});
  EXPECT_EQ(chosen(3000), "error 56") << "without /T, a folder needs more than the need";
  EXPECT_NE(chosen(3001).find('/'), std::string::npos);
}

TEST_F(ExtractionFolder, GivenFolderOthersCouldTamperWithIsRefused) {
  // The rule holds for the folder and for every folder above it: another user who may rename any of them
  // could put a tree of their own in its place.
  struct Case {
    mode_t parentMode;
    bool otherOwnsParent;
    mode_t mode;
    bool otherOwner;
    const char* expected;
  } cases[] = {
      {0700, false, 0700, false, "ok"},
      {0700, false, 0777, false, "error 38"},  // others may write and it is not sticky: they could swap it
      {0700, false, 01777, false, "ok"},       // sticky, as /tmp
      {0700, false, 0755, true, "error 38"},   // another user's folder
      {0777, false, 0700, false, "error 38"},  // .../ww/mine: others may rename mine
      {0770, false, 0700, false, "error 38"},
      {01777, false, 0700, false, "ok"},
      {0755, true, 0700, false, "error 38"},  // below another user's folder
  };
  int n = 0;
  for (const Case& c : cases) {
    if ((c.otherOwner || c.otherOwnsParent) && ::geteuid() != 0) continue;  // needs root to give it away
    const fs::path parent = dir / ("p" + std::to_string(n++));
    const fs::path given = parent / "mine";
    fs::create_directories(given);
    ::chmod(given.c_str(), c.mode);
    ::chmod(parent.c_str(), c.parentMode);
    unsigned uid = 0, gid = 0;
    if (c.otherOwner || c.otherOwnsParent) {
      if (!testsupport::nobodyIds(&uid, &gid)) continue;
      ASSERT_EQ(::chown((c.otherOwner ? given : parent).c_str(), uid, gid), 0);
    }
    SCOPED_TRACE(given);
    commandLine({"/T", given.string()});
    const std::string result = chosen(1 << 30);
    EXPECT_EQ(result == given.string() ? "ok" : result, c.expected);
  }
  // A link is judged by the folder it names, which is what the run then uses: a link in a folder others may
  // write could be pointed elsewhere later.
  const fs::path safe = dir / "safe";
  const fs::path open = dir / "open";
  fs::create_directories(safe);
  fs::create_directories(open);
  ::chmod(safe.c_str(), 0700);
  ::chmod(open.c_str(), 0777);
  fs::create_directory_symlink(safe, open / "link");
  commandLine({"/T", (open / "link").string()});
  EXPECT_EQ(chosen(1 << 30), safe.string());
  fs::create_directories(open / "real");
  ::chmod((open / "real").c_str(), 0700);
  fs::create_directory_symlink(open / "real", safe / "link");
  commandLine({"/T", (safe / "link").string()});
  EXPECT_EQ(chosen(1 << 30), "error 38");
}

TEST_F(ExtractionFolder, TemporaryFolderOthersCouldTamperWithIsPassedOver) {
  // Without /T the same rule holds for every candidate: such a TMPDIR is passed over for the next one.
  struct Case {
    mode_t mode;
    bool taken;
    mode_t parentMode;
  } cases[] = {{0700, true, 0700},  {0777, false, 0700}, {01777, true, 0700},
               {0770, false, 0700}, {0700, false, 0777}, {0700, true, 01777}};
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  commandLine({});
  int n = 0;
  for (const Case& c : cases) {
    const fs::path candidate = dir / ("p" + std::to_string(n++)) / ("tmp" + std::to_string(c.mode));
    fs::create_directories(candidate);
    ::chmod(candidate.c_str(), c.mode);
    ::chmod(candidate.parent_path().c_str(), c.parentMode);
    ::setenv("TMPDIR", candidate.c_str(), 1);
    std::string result = chosen(1 << 30);
    if (result.size() > 1 && result.back() == '/') result.pop_back();
    EXPECT_EQ(result == candidate.string(), c.taken) << candidate << " -> " << result;
    EXPECT_EQ(result.rfind("error", 0), std::string::npos) << "the next candidate is taken instead";
  }
  if (saved) {
    ::setenv("TMPDIR", previous.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Sets TMPDIR for the test's life.
struct TmpDirSetting {
  explicit TmpDirSetting(const fs::path& folder) {
    if (const char* saved = std::getenv("TMPDIR")) previous = saved;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TmpDirSetting() {
    if (previous)
      ::setenv("TMPDIR", previous->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::optional<std::string> previous;
};

TEST_F(ExtractionFolder, StaleOutputFoldersOfTheUserGoAtStart) {
  // Left by runs killed outright: only folders exactly as a run makes them, where a run would make them
  // (never in the /T folder), the user's own and private, that no live run holds. Age alone decides
  // nothing: all of them are two days old unless the case says otherwise.
  const fs::path tmp = dir / "tmp";  // TMPDIR, the first place a run would choose
  const fs::path given = dir / "given";
  fs::create_directories(tmp);
  fs::create_directories(given);
  ::chmod(tmp.c_str(), 0700);
  ::chmod(given.c_str(), 0700);
  const TmpDirSetting setting(tmp);
  const time_t twoDaysAgo = std::time(nullptr) - 2 * 24 * 3600;
  const auto age = [&](const fs::path& p) {
    const struct timeval times[2] = {{twoDaysAgo, 0}, {twoDaysAgo, 0}};
    ::lutimes(p.c_str(), times);
  };
  // A folder as a killed run leaves it: made by the run's own code, its lock let go.
  const auto killedRun = [&](const fs::path& where) {
    const fs::path made = MakeRunFolder(where.string(), "korvane_");
    EndRunInProgress();
    testsupport::writeFile(made / "module.so", "extracted");
    return made;
  };
  enum Kind { Plain, Lockless, AsRun, Link, Open, InGiven, Live, Young };
  struct Case {
    std::string name;
    Kind kind;
    bool removed;
  };
  std::vector<Case> cases = {
      // Each with a lock file nobody holds, so that only the name decides.
      {"korvane_keys", Plain, false},     // a user's own folder
      {"korvane_123_abc", Plain, false},  // not the six characters mkdtemp fills in
      {"korvane_9_AbC12x.old", Plain, false},
      {"korvane_1_AbC12x", Lockless, false},  // the form, but nothing shows a run made it
      {"", AsRun, true},
      {"korvane_2_Link12", Link, false},
      {"", Open, false},     // 0755
      {"", InGiven, false},  // in the /T folder
      {"", Live, false},     // a live run holds it
      {"", Young, false},    // the moment between a run's mkdtemp and its lock
  };
  std::optional<platform::system::FileLock> liveLock;
  std::vector<fs::path> paths;
  for (Case& c : cases) {
    fs::path p = tmp / c.name;
    switch (c.kind) {
      case Plain:
      case Lockless:
        fs::create_directories(p / "inner");
        if (c.kind == Plain) testsupport::writeFile(p / platform::system::kLiveLockFile, "");
        ::chmod(p.c_str(), 0700);
        break;
      case AsRun:
      case Young:
        p = killedRun(tmp);
        break;
      case Link:
        fs::create_directory_symlink(killedRun(given), p);
        break;
      case Open:
        p = killedRun(tmp);
        ::chmod(p.c_str(), 0755);
        break;
      case InGiven:
        p = killedRun(given);
        break;
      case Live:
        p = killedRun(tmp);
        liveLock.emplace((p / platform::system::kLiveLockFile).string(), O_RDONLY);
        ASSERT_EQ(liveLock->lock(platform::system::FileLock::Kind::Exclusive, false), 0);
        break;
    }
    if (c.kind != Young) age(p);
    if (c.kind == Link) age(fs::read_symlink(p));
    paths.push_back(p);
  }
  commandLine({"/T", given.string()});
  {
    CBootstrapCmd command;
    command.InitializePackageManager();
    RunPackageManager()->Cleanup();
    EndRunInProgress();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(paths[i])), cases[i].removed) << paths[i];
    if (cases[i].kind == Link) {
      EXPECT_TRUE(fs::exists(fs::read_symlink(paths[i]) / "module.so")) << "a link is never followed";
    }
  }
  liveLock.reset();
  // Once its run has ended, the live run's folder goes too.
  {
    CBootstrapCmd command;
    command.InitializePackageManager();
    RunPackageManager()->Cleanup();
    EndRunInProgress();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].kind == Live) {
      EXPECT_FALSE(fs::exists(paths[i]));
    }
  }
}

}  // namespace

namespace {

// The run's output folder is made inside its temporary folder as the walk that refuses another user's link
// in a shared folder opened it: such a link at the temporary folder's name leads nowhere (EACCES, nothing
// made where it points); the shared folder's owner's link is followed, as the kernel would.
TEST(RunFolder, MadeThroughTheWalkThatRefusesAnotherUsersLink) {
  testsupport::TempDir temp;
  const fs::path shared = temp.path() / "shared", link = shared / "tmp", victims = temp.path() / "victims";
  for (const auto& row : testsupport::kSharedFolderLinkCases) {
    SCOPED_TRACE(row.what);
    if (!testsupport::plantSharedFolderLink(row, shared, link, victims))
      GTEST_SKIP() << "no other user's link (not root)";
    errno = 0;
    const std::string made = MakeRunFolder(link.string(), "korvane_");
    const int err = errno;
    EndRunInProgress();
    EXPECT_EQ(made.empty(), !row.followed);
    if (!row.followed) {
      EXPECT_EQ(err, EACCES);
    }
    EXPECT_EQ(fs::is_empty(victims), !row.followed);
  }
}

// An ending in the middle of a run (a second stop, a module's exit) removes what the run made only while
// its name still holds it: a folder or file put under the name after the run's own was moved away is not the
// run's, and stays with all it holds.
TEST_F(ExtractionFolder, AnEndingInTheMiddleRemovesOnlyWhatTheRunMade) {
  const fs::path moved = dir / "moved";
  const pid_t pid = ::fork();
  if (pid == 0) {
    int folder = -1;
    const std::string made = MakeRunFolder(dir.path().string(), "korvane_", &folder);
    if (made.empty()) ::_exit(90);
    BeginRunInProgress(made, [](int) { return std::string(); });
    // A temporary of the run, made in its folder through the folder's descriptor, as extraction makes them.
    const bool registered = MakeRunPath([&] {
      const std::string temporary = platform::system::descriptorPath(folder) + "/part";
      testsupport::writeFile(temporary, "the run's");
      return temporary;
    });
    if (!registered || ::rename(made.c_str(), moved.c_str()) != 0 || ::mkdir(made.c_str(), 0700) != 0)
      ::_exit(91);
    testsupport::writeFile(fs::path(made) / "keep", "not the run's");
    testsupport::writeFile(fs::path(made) / "part", "not the run's either");
    testsupport::writeFile(dir / "made.txt", made);
    EndProcessDuringRun("a test ends the run", 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 1);
  const fs::path made = testsupport::readFile(dir / "made.txt");
  EXPECT_EQ(testsupport::readFile(made / "keep"), "not the run's");
  EXPECT_EQ(testsupport::readFile(made / "part"), "not the run's either");
  // What the run made goes where it stands now.
  EXPECT_FALSE(fs::exists(moved / "part"));
}

TEST_F(ExtractionFolder, PrivateOutputFolderAndForeignWritableSearchFolders) {
  const fs::path search = dir / "search";
  fs::create_directories(search);
  ::chmod(search.c_str(), 0755);
  commandLine({"/S", search.string()});
  {
    CBootstrapCmd command;
    command.InitializePackageManager();
    auto* manager = RunPackageManager();
    const fs::path out = manager->GetOutputDirectory();
    EXPECT_EQ(out.filename().string().rfind("korvane_", 0), 0u) << out;
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_all);
    manager->Cleanup();
    EndRunInProgress();  // as start-up does once the command is over; else our exit would count as a module's
    EXPECT_FALSE(fs::exists(out)) << "clean-up removes the run's own folder";
    EXPECT_TRUE(fs::exists(out.parent_path())) << "and nothing above it";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the refusal applies to runs as root";
  ::chmod(search.c_str(), 0777);
  CBootstrapCmd command;
  try {
    command.InitializePackageManager();
    ADD_FAILURE() << "a search folder anyone may write was used by root";
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, 10);
  }
  // As the failed run's clean-up would: its output folder goes.
  RunPackageManager()->Cleanup();
  EndRunInProgress();
}

}  // namespace
