// The HTML interface as a user meets it: a packed installer shows its page in a real window under Xvfb;
// the page's own JavaScript drives the sequence through the bridge.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "platform/text/text.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;

std::string quote(const std::string& s) {
  return "'" + s + "'";
}

// Bounds a run under the display that never ends; one under heavy load takes well under a minute.
constexpr int kRunBoundSeconds = 180;

int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HtmlUiRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = testsupport::missingDisplayTools(); !missing.empty())
      GTEST_SKIP() << missing;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "tmp");
    fs::copy_file(testsupport::sourcePath("tests/installer/bootstrapper/ui/road/page.html"),
                  dir / "src" / "page.html");
    testsupport::writeFile(dir / "src" / "data.bin", std::string(200000, 'd'));
  }

  fs::path pack(const std::string& script) {
    testsupport::writeFile(dir / "src" / "bootstrap.lua", script);
    std::string manifest = "[Manifest.zip]\n";
    for (const char* name : {"bootstrap.lua", "page.html", "data.bin"})
      manifest += (dir / "src" / name).string() + "=\n";
    testsupport::writeFile(dir / "src" / "cfg.dat", manifest);
    const fs::path program = dir / "Setup";
    fs::remove(program);
    const auto r = testsupport::runProgram({std::getenv("BOOTSTRAPPER_EXE"), "/p", program.string(), "/c",
                                            (dir / "src" / "cfg.dat").string(), "/s"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return program;
  }

  // Runs the program under Xvfb and, once a window named `window` is visible, runs `whileShown` (shell
  // code; $wid is the window, $pid the program); with no `window`, runs it at once. Gives the program's exit
  // status. A run that does not end fails the test with its threads' stacks, and is killed: it would hold
  // the one-installer lock for the next test. `programEnvironment` (shell assignments) goes to the program.
  int runOnDisplay(const fs::path& program, const std::string& window = "Setup test",
                   const std::string& whileShown =
                       "xdotool key --window $wid Escape; "
                       "xdotool key --window $wid Return") {
    const std::string stacks = quote((dir / "stacks.txt").string());
    // One bound, on the clock, from the program's start: a run that never shows its window, steps that wait
    // for something that never comes and a run that does not end all give way to it, and then the run's
    // threads are taken (by its parent, which may trace it) and it is killed.
    // The window is polled for rather than waited for with --sync: a window shown only briefly is missed
    // either way, and then the run's end, not a minute's wait, ends the search.
    const std::string search =
        window.empty()
            ? "wid=none\n"
            : "wid=''\n"
              "while [ -z \"$wid\" ] && kill -0 $pid 2>/dev/null && [ $(date +%s) -lt $deadline ]; do\n"
              "  wid=$(timeout 60 xdotool search --onlyvisible --name " +
                  quote(window) +
                  " 2>/dev/null | head -1)\n"
                  "  [ -n \"$wid\" ] || sleep 0.2\n"
                  "done\n";
    testsupport::writeFile(dir / "shown.sh", whileShown + "\n");
    const std::string driver = "set -u\n" + programEnvironment + " " + quote(program.string()) + " /log " +
                               quote((dir / "run.log").string()) + " /z " +
                               quote("out=" + (dir / "out.txt").string()) + " 2>" +
                               quote((dir / "err.txt").string()) +
                               " &\n"
                               "pid=$!\n"
                               "deadline=$(($(date +%s) + " +
                               std::to_string(kRunBoundSeconds) + "))\n" + search +
                               "if [ -n \"$wid\" ]; then\n"
                               "  export pid wid\n"
                               "  left=$((deadline - $(date +%s)))\n"
                               "  [ $left -gt 0 ] || left=1\n"
                               "  timeout $left sh " +
                               quote((dir / "shown.sh").string()) +
                               "\n"
                               "fi\n"
                               "while kill -0 $pid 2>/dev/null; do\n"
                               "  if [ $(date +%s) -ge $deadline ]; then\n"
                               "    gdb -p $pid -batch -ex 'thread apply all bt' >" +
                               stacks +
                               " 2>&1; kill -9 $pid; break\n"
                               "  fi\n"
                               "  sleep 0.1\n"
                               "done\n"
                               "wait $pid; echo $? > " +
                               quote((dir / "status").string()) + "\n";
    testsupport::writeFile(dir / "driver.sh", driver);
    // No session bus: with none named, the bus library starts one for the display, forking from a thread of
    // a process whose other threads may hold a lock the child then waits for for ever (the sanitizers'
    // allocator), and the window system's start waits for that bus, so the window never shows. A bus that is
    // not there is given up at once.
    const std::string env = "env -u QT_QPA_PLATFORM TMPDIR=" + quote((dir / "tmp").string()) +
                            " DBUS_SESSION_BUS_ADDRESS=" + quote("unix:path=" + (dir / "no-bus").string()) +
                            " ASAN_OPTIONS=" + quote(programAsanOptions());
    const int driverStatus = sh("timeout -k 10 " + std::to_string(kRunBoundSeconds + 120) + " " + env + " " +
                                testsupport::ownDisplay() + " sh " + quote((dir / "driver.sh").string()));
    std::error_code ec;
    if (driverStatus != 0 || fs::exists(dir / "stacks.txt", ec)) {
      ADD_FAILURE() << "the run did not end (driver status " << driverStatus << "); its threads:\n"
                    << (fs::exists(dir / "stacks.txt", ec) ? testsupport::readFile(dir / "stacks.txt")
                                                           : std::string("not taken\n"))
                    << "what it wrote:\n"
                    << whatTheRunWrote();
      return -1;
    }
    return std::stoi(testsupport::readFile(dir / "status"));
  }
  // The sanitizer options the program runs with in a sanitized build: the test's own, and `more`, with its
  // leaks not checked (its other errors are). On a real display the window system loads the display's
  // software GL driver and unloads it again before the process ends, and a block the driver keeps is then
  // reported with no library named, so no suppression of third-party leaks can cover it. The interface's own
  // leaks are checked by its offscreen suites.
  static std::string programAsanOptions(const std::string& more = "") {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string(asan ? asan : "") + ":detect_leaks=0" + more;
  }
  // What the run wrote to its error output and its log, as far as it got.
  std::string whatTheRunWrote() const {
    std::error_code ec;
    return (fs::exists(dir / "err.txt", ec) ? testsupport::readFile(dir / "err.txt") : "no error output\n") +
           (fs::exists(dir / "run.log", ec) ? logText() : "no log");
  }
  std::string logText() const {
    return platform::text::utf16leToUtf8(testsupport::readFile(dir / "run.log"));
  }

  testsupport::TempDir dir;
  std::string programEnvironment;
};

const char kScript[] =
    "SaveSetting('greeting', 'hello')\n"
    "local code, data = UISequence({ file = 'page.html', page = 'We\"l</script>come', title = 'Setup test' "
    "})\n"
    "UnpackFiles('data.bin')\n"
    "UISequence({ page = 'Report' })\n"
    "local f = io.open(GetSettingA('out'), 'w')\n"
    "f:write(table.concat({ code, data, GetSettingA('sequenceName'), GetSettingA('fromPage'),"
    " GetSettingA('ranCode'), GetSettingA('folders'), GetSettingA('progress'),"
    " GetSettingA('fromFrame', 'refused') }, '|'))\n"
    "f:close()\n";

TEST_F(HtmlUiRoad, PageDrivesTheSequence) {
  const fs::path program = pack(kScript);
  const int rc = runOnDisplay(program);
  ASSERT_EQ(rc, 0) << testsupport::readFile(dir / "err.txt") << logText();
  // Codes of the sequence, the name verbatim, a setting read in the same turn, page code's results, the
  // output folder's listing (no sub-folders) and the extraction's progress.
  // A data: frame the page made asked through the bridge too, and was refused.
  EXPECT_EQ(testsupport::readFile(dir / "out.txt"), "3|7|We\"l</script>come|hello|2,x||data.bin|refused");
  EXPECT_NE(logText().find("Javascript: sequence Report"), std::string::npos);
  EXPECT_NE(logText().find("CHtmlDialog: refused a bridge request"), std::string::npos);
  // The web engine's start-up report stays off the user's terminal.
  EXPECT_EQ(testsupport::readFile(dir / "err.txt").find("qt.webenginecontext"), std::string::npos)
      << testsupport::readFile(dir / "err.txt");
}

TEST_F(HtmlUiRoad, PageCodeCannotEndTheRun) {
  const fs::path program = pack(
      "UISequence({ file = 'page.html', page = 'Reboot', title = 'Setup test' })\n"
      "UnpackFiles('data.bin')\n"
      "local f = io.open(GetSettingA('out'), 'w')\n"
      "f:write(GetSettingA('rebootResult'), '|', tostring(FileExists('data.bin')))\n"
      "f:close()\n");
  EXPECT_EQ(runOnDisplay(program), 0) << testsupport::readFile(dir / "err.txt") << logText();
  // The refused call returns, the script goes on with its output folder, which goes at the end.
  EXPECT_EQ(testsupport::readFile(dir / "out.txt"), "returned|true");
  EXPECT_NE(logText().find("CBootstrapCmd::LuaStartReboot: refused"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(HtmlUiRoad, CancelFromThePageAndNoDisplay) {
  const fs::path program = pack(
      "UISequence({ file = 'page.html', page = 'Cancel', title = 'Setup test' })\nError('not reached')\n");
  EXPECT_EQ(runOnDisplay(program), 29) << logText();
  EXPECT_EQ(testsupport::readFile(dir / "err.txt").find("Setup:"), std::string::npos)
      << "a cancel shows nothing";
  EXPECT_NE(logText().find("Rolling Back"), std::string::npos);

  // No display: the window cannot be shown, and the run says so at once.
  testsupport::ProgramOptions options;
  options.environment = {{"TMPDIR", (dir / "tmp").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  const auto r =
      testsupport::runProgram({program.string(), "/log", (dir / "headless.log").string()}, options);
  EXPECT_EQ(r.exitStatus, 45) << r.err;
  EXPECT_NE(
      r.err.find("Setup: Error: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set) to show "
                 "the installer's window on; /s runs the installation without its interface"),
      std::string::npos)
      << r.err;
}

// An error box no one closes gives way to a request to end the process (a service manager's SIGTERM): the
// rollback is over, and the run ends with its own status, its one-installer lock released.
TEST_F(HtmlUiRoad, AnErrorBoxNoOneClosesGivesWayToAStop) {
  const fs::path program = pack("Error('the script gives up')\n");
  // The box's title is the program's path.
  const std::string rolledBack =
      "iconv -f UTF-16LE -t UTF-8 " + quote((dir / "run.log").string()) + " | grep -q 'Completed Rollback'";
  EXPECT_EQ(
      runOnDisplay(program, "/Setup$", "while ! " + rolledBack + "; do sleep 0.1; done; kill -TERM $pid"), 49)
      << logText();
  EXPECT_NE(
      logText().find("HandleError: signal 15: the run ends without waiting for its message to be closed"),
      std::string::npos)
      << logText();
  EXPECT_NE(logText().find("wWinMain:Finished processing command"), std::string::npos) << logText();
}

}  // namespace

// The window is made on the GUI thread; when that takes longer than the run waits for it, the run fails, and
// a stop may then end it before the window is made. The window made late goes on that thread, never into the
// interface object of a run that is over.
TEST_F(HtmlUiRoad, AWindowMadeAfterItsRunWasStoppedTouchesNothingOfThatRun) {
  const fs::path program =
      pack("UISequence({ file = 'page.html', page = 'Cancel', title = 'Setup test' })\n");
  const fs::path release = dir / "release";
  // The hold is loaded before the sanitizer's runtime.
  programEnvironment = "LD_PRELOAD=" + quote(std::getenv("ROAD_HOLD_LIBRARY")) +
                       " ROAD_HOLD_WINDOW_UNTIL=" + quote(release.string()) +
                       " ASAN_OPTIONS=" + quote(programAsanOptions(":verify_asan_link_order=0"));
  const std::string logHas =
      "iconv -f UTF-16LE -t UTF-8 " + quote((dir / "run.log").string()) + " | grep -q ";
  // Once the run has given up on its window and rolled back, it is stopped; once its thread is gone, the
  // window's making goes on.
  const std::string whileHeld =
      "while ! " + logHas +
      "'Completed Rollback' && kill -0 $pid 2>/dev/null; do sleep 0.1; done\n"
      "kill -TERM $pid\n"
      "while grep -qx bootstrap-run /proc/$pid/task/*/comm 2>/dev/null; do sleep 0.1; "
      "done\n"
      "touch " +
      quote(release.string());
  EXPECT_EQ(runOnDisplay(program, "", whileHeld), 45) << whatTheRunWrote();
  EXPECT_NE(logText().find("CHtmlUI::Create: Timeout waiting for UI Creation"), std::string::npos)
      << logText();
  EXPECT_NE(
      logText().find("HandleError: signal 15: the run ends without waiting for its message to be closed"),
      std::string::npos)
      << logText();
  std::error_code ec;
  EXPECT_TRUE(fs::exists(release, ec)) << "the run was not held";
}
