// kestrum started in a folder with and without register.vbs, with and without arguments, its opener a fake.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/fake_opener.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

using testsupport::FakeOpener;

class Kestrum : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "start");
    std::filesystem::create_directories(dir / "config" / "kestrum");
    useOpener(opener.path().string());
  }
  void useOpener(const std::string& program) {
    const auto conf = dir / "config" / "kestrum" / "kestrum.conf";
    testsupport::writeFile(conf, "opener = " + program + "\n");
    ::chmod(conf.c_str(), 0600);
  }
  testsupport::ProgramRun start(const std::vector<std::string>& args = {}, bool closedOutput = false) {
    std::vector<std::string> argv{KESTRUM_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ProgramOptions options;
    options.workingDirectory = (dir / "start").string();
    options.environment = {{"XDG_CONFIG_HOME", (dir / "config").string()}};
    options.closedOutput = closedOutput;
    return testsupport::runProgram(argv, options);
  }

  testsupport::TempDir dir;
  FakeOpener opener{FakeOpener::Mode::RecordOnly};
};

TEST_F(Kestrum, OpensRegisterVbsByAbsolutePathWhateverTheArguments) {
  testsupport::writeFile(dir / "start" / "register.vbs", "' registration script\n");
  const std::string script = std::filesystem::canonical(dir / "start" / "register.vbs").string();
  const std::vector<std::string> argumentSets[] = {{}, {"--help"}, {"/u", "other.vbs", "-x"}};
  for (const auto& args : argumentSets) {
    const auto run = start(args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    testsupport::OpenedLink opened;
    ASSERT_TRUE(opener.waitForRun(&opened));
    EXPECT_EQ(opened.args, std::vector<std::string>{script});
  }
}

TEST_F(Kestrum, MissingScriptOrOpenerIsOneLineAndStatusOne) {
  auto run = start({"ignored"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("register.vbs was not opened"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(opener.runs(), 0);

  testsupport::writeFile(dir / "start" / "register.vbs", "' registration script\n");
  useOpener((dir / "no-such-opener").string());
  run = start();
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("cannot be started"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

  FakeOpener failing(FakeOpener::Mode::Fail);
  useOpener(failing.path().string());
  run = start();
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("failed with status 3"), std::string::npos) << run.err;
}

// Its one line goes to a stderr whose reader has ended: the line is lost, the status still tells.
TEST_F(Kestrum, AStderrNobodyReadsStillEndsWithStatusOne) {
  const auto run = start({}, true);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 1);
}

// What stands at register.vbs's place is said as it is: missing, a folder, a named pipe, or a path longer
// than the system takes (a current folder over 4,096 bytes deep).
TEST_F(Kestrum, WhatStandsInPlaceOfTheScriptIsSaid) {
  const auto script = dir / "start" / "register.vbs";
  // The runner enters a folder by its whole path; one too long for that is entered step by step by a shell.
  const std::string step(200, 'd');
  std::string steps;
  for (int i = 0; i < 22; ++i) steps += "mkdir -p " + step + " && cd " + step + " && ";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> argv;  // empty: kestrum in the start folder
    const char* said;
  } cases[] = {
      {"missing", [] {}, {}, "register.vbs does not exist"},
      {"a folder",
       [&] { std::filesystem::create_directory(script); },
       {},
       "register.vbs is a folder, not a file"},
      {"a named pipe",
       [&] { ::mkfifo(script.c_str(), 0600); },
       {},
       "register.vbs is a named pipe (FIFO), not a file"},
      {"a path over 4,096 bytes",
       [] {},
       {"/bin/bash", "-c", steps + ": > register.vbs && exec " + KESTRUM_PROGRAM},
       "the path of register.vbs is too long ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(script);
    c.make();
    testsupport::ProgramRun run;
    if (c.argv.empty()) {
      run = start();
    } else {
      testsupport::ProgramOptions options;
      options.workingDirectory = (dir / "start").string();
      options.environment = {{"XDG_CONFIG_HOME", (dir / "config").string()}};
      run = testsupport::runProgram(c.argv, options);
    }
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("is not an existing file"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(opener.runs(), 0);
  }
  std::filesystem::remove_all(script);
}

}  // namespace
