// The bootstrap command's choices that no packed program shows from outside: where the run extracts.
#include "installer/bootstrapper/commands/bootstrap_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "installer/bootstrapper/foundation/app_state.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/run_ending.h"
#include "installer/bootstrapper/package/package_manager.h"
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
    CAppState::GetInstance()->packageManager = new CPackageManager();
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
    dynamic_cast<CPackageManager*>(CAppState::GetInstance()->packageManager.load())
        ->AddPackage((dir / "pkg").string());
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
  struct Case {
    mode_t mode;
    bool otherOwner;
    const char* expected;
  } cases[] = {
      {0700, false, "ok"},
      {0777, false, "error 38"},  // others may write and it is not sticky: they could swap our folder
      {01777, false, "ok"},       // sticky, as /tmp
      {0755, true, "error 38"},   // another user's folder
  };
  for (const Case& c : cases) {
    const fs::path given = dir / ("t" + std::to_string(c.mode) + (c.otherOwner ? "o" : ""));
    fs::create_directories(given);
    ::chmod(given.c_str(), c.mode);
    unsigned uid = 0, gid = 0;
    if (c.otherOwner) {
      if (::geteuid() != 0 || !testsupport::nobodyIds(&uid, &gid)) continue;  // needs root to give it away
      ASSERT_EQ(::chown(given.c_str(), uid, gid), 0);
    }
    commandLine({"/T", given.string()});
    const std::string result = chosen(1 << 30);
    EXPECT_EQ(result == given.string() ? "ok" : result, c.expected) << given;
  }
}

TEST_F(ExtractionFolder, TemporaryFolderOthersCouldTamperWithIsPassedOver) {
  // Without /T the same rule holds for every candidate: such a TMPDIR is passed over for the next one.
  struct Case {
    mode_t mode;
    bool taken;
  } cases[] = {{0700, true}, {0777, false}, {01777, true}, {0770, false}};
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  commandLine({});
  for (const Case& c : cases) {
    const fs::path candidate = dir / ("tmp" + std::to_string(c.mode));
    fs::create_directories(candidate);
    ::chmod(candidate.c_str(), c.mode);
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

TEST_F(ExtractionFolder, StaleOutputFoldersOfTheUserGoAtStart) {
  // Left by runs killed outright: only the user's own private folders older than a day are removed.
  const fs::path base = dir / "base";
  fs::create_directories(base);
  ::chmod(base.c_str(), 0700);
  const time_t twoDaysAgo = std::time(nullptr) - 2 * 24 * 3600;
  struct Case {
    const char* name;
    mode_t mode;
    bool old;
    bool removed;
  } cases[] = {
      {"korvane_1_old", 0700, true, true},
      {"korvane_2_new", 0700, false, false},
      {"korvane_3_open", 0755, true, false},
      {"other_4_old", 0700, true, false},
  };
  for (const Case& c : cases) {
    fs::create_directories(base / c.name / "inner");
    ::chmod((base / c.name).c_str(), c.mode);
    if (c.old) {
      const struct timeval times[2] = {{twoDaysAgo, 0}, {twoDaysAgo, 0}};
      ::utimes((base / c.name).c_str(), times);
    }
  }
  // A link by that name is never followed, whatever it points at.
  fs::create_directory_symlink(base / "other_4_old", base / "korvane_5_link");
  const struct timeval times[2] = {{twoDaysAgo, 0}, {twoDaysAgo, 0}};
  ::lutimes((base / "korvane_5_link").c_str(), times);
  commandLine({"/T", base.string()});
  {
    CBootstrapCmd command;
    command.InitializePackageManager();
    dynamic_cast<CPackageManager*>(CAppState::GetInstance()->packageManager.load())->Cleanup();
    EndRunInProgress();
  }
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(base / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(base / "korvane_5_link"));
  EXPECT_TRUE(fs::exists(base / "other_4_old" / "inner"));
}

}  // namespace

namespace {

TEST_F(ExtractionFolder, PrivateOutputFolderAndForeignWritableSearchFolders) {
  const fs::path search = dir / "search";
  fs::create_directories(search);
  ::chmod(search.c_str(), 0755);
  commandLine({"/S", search.string()});
  {
    CBootstrapCmd command;
    command.InitializePackageManager();
    auto* manager = dynamic_cast<CPackageManager*>(CAppState::GetInstance()->packageManager.load());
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
  dynamic_cast<CPackageManager*>(CAppState::GetInstance()->packageManager.load())->Cleanup();
  EndRunInProgress();
}

}  // namespace
