// The two actions as the installer runs them: the host program loads the real libquenta.so, makes a session
// from properties and calls the action; the registry store and the log are checked afterwards.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/perfcounter/counter_text.h"
#include "tests/installer/counters/log_lines.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"
#include "tests/support/wait_until.h"

namespace fs = std::filesystem;
using quentatest::logMessages;
using Lines = std::vector<std::string>;
using platform::perfcounter::queryApplication;

namespace {

void copyFixtures(const fs::path& to) {
  const fs::path fixtures = testsupport::fixturePath("counters");
  fs::create_directories(to);
  for (const char* name : {"kvPerfmon.ini", "kvPerfmonSym.h"}) {
    fs::copy_file(fixtures / name, to / name, fs::copy_options::overwrite_existing);
  }
}

class PerfmonActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"registry", "tmp", "cwd"}) fs::create_directories(dir_ / sub);
    copyFixtures(data());
    ::setenv("PLATFORM_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path cwd() const { return dir_ / "cwd"; }
  fs::path log() const { return dir_ / "tmp" / "kvinst.log"; }

  testsupport::ProgramRun run(const char* action, const std::vector<std::string>& properties = {},
                              testsupport::ProgramOptions options = {}) {
    std::vector<std::string> argv{host_, library_, action};
    argv.insert(argv.end(), properties.begin(), properties.end());
    if (options.workingDirectory.empty()) options.workingDirectory = cwd().string();
    // The test's own settings come last, so they win.
    options.environment.insert(
        options.environment.begin(),
        {{"PLATFORM_REGISTRY_ROOT", (dir_ / "registry").string()}, {"TMPDIR", (dir_ / "tmp").string()}});
    return testsupport::runProgram(argv, options);
  }

  // A user other than root cannot reach a build folder under a private home: the host, the library and
  // the build's library they load go into `folder` (readable by all), and are run from there.
  void runFromCopiesIn(const fs::path& folder, testsupport::ProgramOptions& options) {
    fs::create_directories(folder);
    for (const char* file : {MSI_ACTION_HOST, QUENTA_LIBRARY, PLATFORM_MSI_LIBRARY})
      fs::copy_file(file, folder / fs::path(file).filename(), fs::copy_options::overwrite_existing);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    host_ = (folder / fs::path(MSI_ACTION_HOST).filename()).string();
    library_ = (folder / fs::path(QUENTA_LIBRARY).filename()).string();
    // Searched before the build folder the programs name, which this user may not enter.
    options.environment.push_back({"LD_LIBRARY_PATH", folder.string()});
  }

  testsupport::TempDir dir_;
  std::string host_ = MSI_ACTION_HOST;
  std::string library_ = QUENTA_LIBRARY;
};

TEST_F(PerfmonActionsTest, InstallLoadsTheCountersAndUninstallRemovesThem) {
  const std::string folder = data().string() + "/";
  auto install = run("KVInstallPerfmon", {"CustomActionData=" + folder});
  EXPECT_EQ(install.exitStatus, 0) << install.err;
  EXPECT_NE(install.err.find("load counter texts: Korvane"), std::string::npos) << install.err;
  EXPECT_EQ(logMessages(log()), (Lines{"Begin Logging", "Registering performance monitor",
                                       "Getting Property CustomActionData = " + folder,
                                       "Found \"" + folder + "kvPerfmon.ini\"", "End Logging"}));
  platform::perfcounter::Application app;
  ASSERT_EQ(queryApplication("Korvane", &app), 0u);
  EXPECT_EQ(app.firstCounter, 2u);
  EXPECT_EQ(app.lastHelp, 9u);
  std::map<uint32_t, std::string> names, helps;
  ASSERT_EQ(platform::perfcounter::queryTexts("009", &names, &helps), 0u);
  EXPECT_EQ(names.at(4), "CPU Time");
  EXPECT_EQ(helps.at(9), "Virtual disk reads a second.");

  auto uninstall = run("KVUninstallPerfmon");
  EXPECT_EQ(uninstall.exitStatus, 0) << uninstall.err;
  Lines messages = logMessages(log());
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(Lines(messages.begin() + 5, messages.end()),
            (Lines{"Begin Logging", "Unregistering performance monitor", "End Logging"}));
  EXPECT_EQ(queryApplication("Korvane", nullptr), 2u);
  EXPECT_EQ(platform::perfcounter::queryTexts("009", &names, &helps), 2u) << "the key the load made goes";
}

TEST_F(PerfmonActionsTest, CustomActionDataDecidesWhichFileIsTested) {
  const std::string folder = data().string();
  // A file beside a folder that does not exist: found, but the folder cannot be made current.
  testsupport::writeFile(dir_ / "gonekvPerfmon.ini", "[info]\n");
  const std::string gone = (dir_ / "gone").string();
  const struct {
    const char* what;
    std::vector<std::string> properties;
    bool definitionInCwd;
    Lines middle;  // between "Registering performance monitor" and "End Logging"
    bool loaded;
  } cases[] = {
      {"with trailing separator",
       {"CustomActionData=" + folder + "/"},
       false,
       {"Getting Property CustomActionData = " + folder + "/", "Found \"" + folder + "/kvPerfmon.ini\""},
       true},
      {"without trailing separator",
       {"CustomActionData=" + folder},
       false,
       {"Getting Property CustomActionData = " + folder,
        "Did not find file/directory: \"" + folder + "kvPerfmon.ini\"",
        "ini file doesn't exist.  exiting..."},
       false},
      {"none",
       {},
       false,
       {"Getting Property CustomActionData = ", "Did not find file/directory: \"kvPerfmon.ini\"",
        "ini file doesn't exist.  exiting..."},
       false},
      {"empty",
       {"CustomActionData="},
       false,
       {"Getting Property CustomActionData = ", "Did not find file/directory: \"kvPerfmon.ini\"",
        "ini file doesn't exist.  exiting..."},
       false},
      // The empty folder cannot be made current: the loader is not called.
      {"empty, file in the current folder",
       {"CustomActionData="},
       true,
       {"Getting Property CustomActionData = ", "Found \"kvPerfmon.ini\"", "Failed to set current directory"},
       false},
      {"folder that cannot be made current",
       {"CustomActionData=" + gone},
       false,
       {"Getting Property CustomActionData = " + gone, "Found \"" + gone + "kvPerfmon.ini\"",
        "Failed to set current directory"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log());
    fs::remove(cwd() / "kvPerfmon.ini");
    fs::remove(cwd() / "kvPerfmonSym.h");
    if (c.definitionInCwd) copyFixtures(cwd());
    auto r = run("KVInstallPerfmon", c.properties);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    Lines expected{"Begin Logging", "Registering performance monitor"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.push_back("End Logging");
    EXPECT_EQ(logMessages(log()), expected);
    EXPECT_EQ(queryApplication("Korvane", nullptr), c.loaded ? 0u : 2u);
    run("KVUninstallPerfmon");
  }
}

TEST_F(PerfmonActionsTest, LoaderFailuresAreLoggedAndTheActionsStillSucceed) {
  const std::string folder = "CustomActionData=" + data().string() + "/";
  ASSERT_EQ(run("KVInstallPerfmon", {folder}).exitStatus, 0);
  fs::remove(log());
  EXPECT_EQ(run("KVInstallPerfmon", {folder}).exitStatus, 0);
  EXPECT_EQ(logMessages(log()).at(4), "Failed to load perf counter strings: 183");
  ASSERT_EQ(run("KVUninstallPerfmon").exitStatus, 0);
  fs::remove(log());
  EXPECT_EQ(run("KVUninstallPerfmon").exitStatus, 0);
  EXPECT_EQ(logMessages(log()), (Lines{"Begin Logging", "Unregistering performance monitor",
                                       "Failed to unload perf counter strings: 2", "End Logging"}));
  // A malformed definition file.
  testsupport::writeFile(data() / "kvPerfmon.ini", "[info]\ndrivername=Korvane\n");
  fs::remove(log());
  EXPECT_EQ(run("KVInstallPerfmon", {folder}).exitStatus, 0);
  EXPECT_EQ(logMessages(log()).at(4), "Failed to load perf counter strings: 13");
}

// A machine hive the loader cannot read (a newer format version, a folder) is never written over: the load
// and the unload fail with 1015, stderr and the install log name the file and the reason, and the file stays
// byte for byte.
TEST_F(PerfmonActionsTest, AHiveThatCannotBeReadIsNamedAndKept) {
  const fs::path hive = dir_ / "registry" / "HKLM" / "hive.reg";
  const std::string newer = "KVREG 2\nK SOFTWARE\\Other\nV 1 6869 kept\n";
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder as the hive" : "a newer format version");
    fs::remove_all(hive.parent_path());
    fs::create_directories(hive.parent_path());
    if (folder) {
      fs::create_directory(hive);
    } else {
      testsupport::writeFile(hive, newer);
    }
    fs::remove(log());
    auto install = run("KVInstallPerfmon", {"CustomActionData=" + data().string() + "/"});
    EXPECT_EQ(install.exitStatus, 0);
    EXPECT_NE(install.err.find("error 1015, " + hive.string() + ": "), std::string::npos) << install.err;
    auto uninstall = run("KVUninstallPerfmon");
    const Lines messages = logMessages(log());
    ASSERT_EQ(messages.size(), 12u) << testing::PrintToString(messages);
    EXPECT_EQ(messages.at(4), "Failed to load perf counter strings: 1015");
    EXPECT_EQ(messages.at(5).rfind(hive.string() + ": " + (folder ? "is a folder" : "the first line"), 0), 0u)
        << messages.at(5);
    EXPECT_EQ(messages.at(9), "Failed to unload perf counter strings: 1015");
    EXPECT_EQ(messages.at(10).rfind(hive.string() + ": ", 0), 0u) << messages.at(10);
    if (folder) {
      EXPECT_TRUE(fs::is_directory(hive));
    } else {
      EXPECT_EQ(testsupport::readFile(hive), newer);
    }
  }
}

// A user who may not write the machine hive: the loader says 5, the action still returns 0.
TEST_F(PerfmonActionsTest, AsAUserWithoutRightsToTheMachineHive) {
  if (!testsupport::canRunAsNobody()) GTEST_SKIP() << "needs root to drop to nobody";
  unsigned uid = 0, gid = 0;
  ASSERT_TRUE(testsupport::nobodyIds(&uid, &gid));
  testsupport::ReadableTempDir readable;
  const fs::path& open = readable.path();
  copyFixtures(open / "data");
  fs::create_directory(open / "tmp");
  ASSERT_EQ(::chown((open / "tmp").c_str(), uid, gid), 0);

  testsupport::ProgramOptions options;
  options.asNobody = true;
  options.workingDirectory = (open / "tmp").string();
  options.environment.push_back({"TMPDIR", (open / "tmp").string()});
  runFromCopiesIn(open / "bin", options);
  auto r = run("KVInstallPerfmon", {"CustomActionData=" + (open / "data").string() + "/"}, options);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const Lines messages = logMessages(open / "tmp" / "kvinst.log");
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages.at(messages.size() - 2), "Failed to load perf counter strings: 5");
  EXPECT_EQ(messages.back(), "End Logging");
  EXPECT_EQ(queryApplication("Korvane", nullptr), 2u);
}

// A FIFO planted as the definition file or as its header must not hold the action: it is refused like any
// other non-file. Should a reader wait on it, the guard lets it go (after long enough to fail the test
// rather than hang it).
TEST_F(PerfmonActionsTest, AFifoInPlaceOfADefinitionFileIsRefusedWithoutWaiting) {
  for (const char* name : {"kvPerfmon.ini", "kvPerfmonSym.h"}) {
    SCOPED_TRACE(name);
    const fs::path fifo = data() / name;
    fs::remove_all(data());
    copyFixtures(data());
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false}, released{false};
    std::thread guard([&] {
      if (testsupport::waitUntil([&] { return done.load(); })) return;
      // A writer that comes and goes ends the reader's wait.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      released = true;
    });
    fs::remove(log());
    auto r = run("KVInstallPerfmon", {"CustomActionData=" + data().string() + "/"});
    done = true;
    guard.join();
    EXPECT_FALSE(released) << "the action waited on the FIFO";
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const Lines messages = logMessages(log());
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[4], "Failed to load perf counter strings: 5");
    EXPECT_EQ(queryApplication("Korvane", nullptr), 2u);
  }
}

// A definition file or header past the size cap is refused, and the loader's log line says so with both
// sizes rather than that the file could not be read.
TEST_F(PerfmonActionsTest, AFileOverTheSizeCapIsReportedAsTooLarge) {
  constexpr size_t kCap = 4 << 20;
  for (const char* name : {"kvPerfmon.ini", "kvPerfmonSym.h"}) {
    SCOPED_TRACE(name);
    fs::remove_all(data());
    copyFixtures(data());
    // Padding either reader passes over: one long comment line at the end.
    std::string text =
        testsupport::readFile(data() / name) + (fs::path(name).extension() == ".ini" ? ";" : "//");
    text.resize(kCap, 'x');
    text += '\n';
    testsupport::writeFile(data() / name, text);
    fs::remove(log());
    auto r = run("KVInstallPerfmon", {"CustomActionData=" + data().string() + "/"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find(name + std::string(" is too large: 4194305 bytes, more than the 4194304 bytes")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("cannot read"), std::string::npos) << r.err;
    EXPECT_EQ(logMessages(log()).at(4), "Failed to load perf counter strings: 13");
    EXPECT_EQ(queryApplication("Korvane", nullptr), 2u);

    // One byte less is within the cap and loads.
    text.resize(kCap);
    testsupport::writeFile(data() / name, text);
    r = run("KVInstallPerfmon", {"CustomActionData=" + data().string() + "/"});
    EXPECT_EQ(queryApplication("Korvane", nullptr), 0u) << r.err;
    run("KVUninstallPerfmon");
  }
}

// The definition file is read in one pass over its sections: 20,000 counters load in well under a second
// (bench/bench_perfcounter.cpp measures it); the bound here only catches a return to a quadratic read,
// which took minutes.
TEST_F(PerfmonActionsTest, TwentyThousandCountersLoadAtOnce) {
  constexpr int kCounters = 20000;
  std::string ini = "[info]\ndrivername=Korvane\nsymbolfile=bigSym.h\n[languages]\n009=English\n[text]\n";
  std::string header;
  for (int i = 0; i < kCounters; ++i) {
    const std::string symbol = "KV_COUNTER_" + std::to_string(i);
    ini += symbol + "_009_NAME=Counter " + std::to_string(i) + "\n";
    ini += symbol + "_009_HELP=Help of counter " + std::to_string(i) + "\n";
    header += "#define " + symbol + " " + std::to_string(2 * i) + "\n";
  }
  testsupport::writeFile(data() / "kvPerfmon.ini", ini);
  testsupport::writeFile(data() / "bigSym.h", header);
  const auto start = std::chrono::steady_clock::now();
  auto r = run("KVInstallPerfmon", {"CustomActionData=" + data().string() + "/"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_LT(took, std::chrono::seconds(30));
  platform::perfcounter::Application app;
  ASSERT_EQ(queryApplication("Korvane", &app), 0u);
  EXPECT_EQ(app.lastCounter - app.firstCounter, 2u * (kCounters - 1));
  std::map<uint32_t, std::string> names, helps;
  ASSERT_EQ(platform::perfcounter::queryTexts("009", &names, &helps), 0u);
  EXPECT_EQ(names.size(), static_cast<size_t>(kCounters));
  EXPECT_EQ(names.at(app.lastCounter), "Counter 19999");
  EXPECT_EQ(helps.at(app.lastHelp), "Help of counter 19999");
}

TEST_F(PerfmonActionsTest, ATemporaryLogThatIsALinkIsNotFollowed) {
  const fs::path target = dir_ / "target";
  testsupport::writeFile(target, "untouched");
  fs::create_symlink(target, log());
  auto r = run("KVUninstallPerfmon");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(testsupport::readFile(target), "untouched");
  const Lines messages = logMessages(cwd() / "kvinstutil.log");
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Unable to log to intended file " + log().string() + ", error 5");
  EXPECT_EQ(messages[1], "Begin Logging");
}

TEST_F(PerfmonActionsTest, TheLibraryExportsOnlyItsTwoActions) {
  void* library = ::dlopen(QUENTA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  EXPECT_NE(::dlsym(library, "KVInstallPerfmon"), nullptr);
  EXPECT_NE(::dlsym(library, "KVUninstallPerfmon"), nullptr);
  for (const char* hidden :
       {"InstallLog_Open", "Msi_GetPropertyString", "Panic", "Log", "Str_PrintVToBuffer"}) {
    EXPECT_EQ(::dlsym(library, hidden), nullptr) << hidden;
  }
  ::dlclose(library);

  auto missing = run("NoSuchAction");
  EXPECT_EQ(missing.exitStatus, 125);
  EXPECT_NE(missing.err.find("NoSuchAction"), std::string::npos);
}

// The host's output may go to a reader that has ended: its own failure lines and the action's reports on
// stderr then fail, and the host still ends with the status it promises, never by SIGPIPE.
TEST_F(PerfmonActionsTest, TheHostEndsWithItsStatusWhenNobodyReadsItsOutput) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;  // empty: the host, the library and the action below
    const char* action;
    int status;
  } cases[] = {
      {"usage", {host_}, nullptr, 125},
      {"an action the library lacks", {}, "NoSuchAction", 125},
      {"an action that reports on stderr", {}, "KVInstallPerfmon", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ProgramOptions options;
    options.closedOutput = true;
    const testsupport::ProgramRun r =
        c.argv.empty() ? run(c.action, {"CustomActionData=" + data().string() + "/"}, options)
                       : testsupport::runProgram(c.argv, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, c.status);
  }
  run("KVUninstallPerfmon");
}

}  // namespace
