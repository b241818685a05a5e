#pragma once

// The bootstrap run as a product team meets it: a package made by `bootstrapper /p` carrying a script and
// operation modules, run by the packed program itself; and the stop that a test sends such a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/text.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace bootstraptest {

namespace fs = std::filesystem;

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class BootstrapRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    journal = dir.path() / "journal.txt";
    out = dir.path() / "out.txt";
  }

  // Packs the script and the modules into a program of their own.
  fs::path pack(const std::string& script, const std::vector<std::string>& extra = {}) {
    const fs::path src = dir.path() / "src";
    fs::create_directories(src);
    testsupport::writeFile(src / "bootstrap.lua", "UnpackFiles('libjournal_helper.so')\n" + script);
    std::string manifest = "[Manifest.zip]\n" + (src / "bootstrap.lua").string() + "=\n";
    for (const std::string& file : {env("SAMPLE_MODULE"), env("SECOND_MODULE"), env("JOURNAL_HELPER")})
      manifest += file + "=\n";
    for (const std::string& file : extra) manifest += file + "=\n";
    testsupport::writeFile(src / "cfg.dat", manifest);
    const fs::path program = dir.path() / "Setup";
    fs::remove(program);
    const auto r = testsupport::runProgram(
        {env("BOOTSTRAPPER_EXE"), "/p", program.string(), "/c", (src / "cfg.dat").string(), "/s"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return program;
  }

  // `settings` are further /z values.
  testsupport::ProgramRun run(const fs::path& program, std::vector<std::string> args = {},
                              std::vector<std::pair<std::string, std::string>> environment = {},
                              const std::vector<std::string>& settings = {}) {
    std::vector<std::string> argv = {program.string(), "/s", "/log", (dir.path() / "run.log").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"/z", "journal=" + journal.string(), "out=" + out.string()});
    argv.insert(argv.end(), settings.begin(), settings.end());
    environment.emplace_back("TMPDIR", tmp.string());
    environment.emplace_back("BOOTSTRAPPER_EXE", env("BOOTSTRAPPER_EXE"));
    testsupport::ProgramOptions options;
    options.environment = environment;
    options.whileRunning = whileRunning;
    options.closedOutput = closedOutput;
    options.fileSizeLimit = fileSizeLimit;
    auto r = testsupport::runProgram(argv, options);
    ended = std::chrono::steady_clock::now();
    // Whatever the ending, the run's private output folder is gone.
    for (const auto& entry : fs::directory_iterator(tmp)) {
      EXPECT_EQ(entry.path().filename().string().rfind("korvane_", 0), std::string::npos)
          << "left behind: " << entry.path();
    }
    return r;
  }

  std::vector<std::string> journalLines() const {
    std::vector<std::string> lines;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string logText() const {
    return platform::text::utf16leToUtf8(testsupport::readFile(dir.path() / "run.log"));
  }
  std::string output() const { return testsupport::readFile(out); }

  testsupport::TempDir dir;
  fs::path tmp, journal, out;
  // Passed on to the program runner by run().
  std::function<void(int pid)> whileRunning;
  bool closedOutput = false;
  long long fileSizeLimit = 0;  // passed on to the program runner by run()
  std::chrono::steady_clock::time_point ended;
};

// The script runs one Step, then the Lua code of the file named by the setting "case" (read by dofile, so
// one packed program serves a whole table).
inline const char* kCaseRunner = "Import('sample_module.so')\nStep('1')\ndofile(GetSettingA('case'))\n";

class BootstrapEndings : public BootstrapRun {
 protected:
  testsupport::ProgramRun runCase(const fs::path& program, const std::string& code) {
    fs::remove(journal);
    const fs::path file = dir.path() / "case.lua";
    testsupport::writeFile(file, code);
    return run(program, {}, {}, {"case=" + file.string()});
  }
};

using testsupport::stillRunning;

// Sends `signal` once `ready` says the run has reached the point to stop it at, keeps the moment, and then
// calls `afterSent` (if set); a run that never gets there, or never ends, is killed after a while so that a
// fault fails instead of hanging.
struct Stopper {
  std::function<bool()> ready;
  int signal = SIGTERM;
  std::chrono::steady_clock::time_point sent{};
  std::function<void()> afterSent{};

  void operator()(int pid) {
    // A sanitized program on a loaded machine can take most of a minute to reach the point.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ready() && stillRunning(pid) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!stillRunning(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = std::chrono::steady_clock::now();
    ::kill(pid, signal);
    if (afterSent) afterSent();
    const auto limit = sent + std::chrono::seconds(15);
    while (stillRunning(pid) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (stillRunning(pid)) ::kill(pid, SIGKILL);
  }
};

// How soon a stopped run must have ended. A stop ends a run in about 0.1 s; the bound only tells a run that
// ends from one that hangs, with room for a loaded machine and a sanitizer build's slower code. A run that
// ends by the backstop instead of its own stop is caught by its journal and its log, not by the clock.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kStopBound{14};
#else
inline constexpr std::chrono::seconds kStopBound{10};
#endif

}  // namespace bootstraptest
