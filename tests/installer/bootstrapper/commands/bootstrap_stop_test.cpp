// Stops that come while the script's thread is inside an operation module's code, or stuck where no stop
// reaches it: what the rollback from another thread does and sees.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/installer/bootstrapper/commands/bootstrap_run_fixture.h"

namespace {

using namespace bootstraptest;

// A stop while the script's thread is inside a module's code that no stop interrupts (a slow or endless
// CreateOperation, a DeleteOperation under the script's UnloadAll): the rollback from another thread waits
// for the thread to leave the module, never calls an operation the script had deleted (the log names it),
// and rolls back nothing while the module stays busy; the run ends by the signal, its folder removed. An
// operation whose CreateOperation returns within the stop's grace never runs: it is deleted unexecuted and
// the run's own rollback takes back those before it.
TEST_F(BootstrapEndings, StopWhileTheScriptsThreadIsInsideAModule) {
  const fs::path program = pack(kCaseRunner, {env("SLOW_MODULE")});
  const auto journalHas = [this](const std::string& line) {
    return [this, line] {
      const std::vector<std::string> lines = journalLines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
  };
  const std::string import = "Import('slow_module.so')\n";
  const std::vector<std::string> busy = {"no operation is rolled back",
                                         "nothing was rolled back, the operation modules stayed busy"};
  // GatedCreate's gate opens once the run has taken up the stop.
  const auto openGateOnceStopping = [this] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (logText().find("stopping the run") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testsupport::writeFile(out, "open");
  };
  struct Case {
    const char* what;
    std::string code;
    std::string stopAt;  // the journal line the stop waits for
    std::vector<std::string> journal;
    std::vector<std::string> logged;
    std::function<void()> afterStop{};
  } cases[] = {
      {"a slow UnloadAll",
       import + "SlowDelete('4')\nUnloadAll()\nStep('2')\n",
       "delete SlowDelete 4",
       {"execute Step 1", "execute SlowDelete 4", "delete SlowDelete 4", "deleted SlowDelete 4"},
       {"operation 'SlowDelete' is not rolled back: it was deleted",
        "operation 'Step' is not rolled back: it was deleted", "what ran was rolled back"}},
      {"an UnloadAll that never ends",
       import + "SlowDelete('60')\nUnloadAll()\nStep('2')\n",
       "delete SlowDelete 60",
       {"execute Step 1", "execute SlowDelete 60", "delete SlowDelete 60"},
       {"operation 'SlowDelete' is not rolled back: its modules are busy",
        "operation 'Step' is not rolled back: its modules are busy"}},
      {"a slow CreateOperation",
       import + "SlowCreate('x')\nStep('2')\n",
       "create SlowCreate",
       {"execute Step 1", "create SlowCreate", "made SlowCreate", "rollback Step 1"},
       {"what ran was rolled back"}},
      {"a CreateOperation that returns after the stop",
       import + "GatedCreate('x')\nStep('2')\n",
       "create GatedCreate",
       {"execute Step 1", "create GatedCreate", "made GatedCreate", "rollback Step 1", "delete GatedCreate"},
       {"operation 'GatedCreate' is deleted without being run", "Rolling Back - ops:1"},
       openGateOnceStopping},
      // Its delete outlasts the stop's wait for the modules: it waits until what ran is rolled back.
      {"a CreateOperation that returns after the stop, with a slow delete",
       import + "GatedSlowDelete('x')\nStep('2')\n",
       "create GatedSlowDelete",
       {"execute Step 1", "create GatedSlowDelete", "made GatedSlowDelete", "rollback Step 1",
        "delete GatedSlowDelete", "deleted GatedSlowDelete"},
       {"operation 'GatedSlowDelete' is deleted without being run", "Rolling Back - ops:1"},
       openGateOnceStopping},
      {"a CreateOperation that never ends",
       import + "HangCreate('x')\nStep('2')\n",
       "create HangCreate",
       {"execute Step 1", "create HangCreate"},
       {"operation 'Step' is not rolled back: its modules are busy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir.path() / "run.log");
    fs::remove(out);
    Stopper stopper{journalHas(c.stopAt), SIGTERM, {}, c.afterStop};
    whileRunning = std::ref(stopper);
    const auto r = runCase(program, c.code);
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(journalLines(), c.journal);
    EXPECT_LT(ended - stopper.sent, kStopBound);
    const std::string log = logText();
    std::vector<std::string> logged = c.logged;
    if (c.journal.size() < 4) logged.insert(logged.end(), busy.begin(), busy.end());
    for (const std::string& line : logged)
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("Rolling Back"), log.rfind("Rolling Back")) << "rolled back twice";
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
}

// The rollback that a stop runs from another thread, while the script's thread is stuck where the stop
// cannot reach it, gives the operations the settings as the script left them: a default that GetSetting
// stored, and what the script wrote into gSettingsDB itself after the last operation.
TEST_F(BootstrapEndings, RollbackFromElsewhereSeesTheSettingsAsTheScriptLeftThem) {
  const fs::path program = pack(kCaseRunner, {env("SLOW_MODULE")});
  // The path as it stands: the __gc calls no function of ours, which would bring the snapshot up to date.
  const std::string ready = "local f = io.open('" + out.string() + "', 'w') f:write('ready') f:close()\n";
  const auto outputSays = [this] { return fs::exists(out) && testsupport::readFile(out) == "ready"; };
  const std::string stuck = "local gc = newproxy(true)\ngetmetatable(gc).__gc = function()\n" + ready +
                            "while true do end\nend\ngc = nil\ncollectgarbage()\n";
  struct Case {
    const char* what;
    std::string before;  // before the last operation
    std::string after;   // after it
    std::string seen;    // what its rollback reads
  } cases[] = {
      {"a default GetSetting stored", "", "GetSetting('a', 'stored default')\n", "a=stored default"},
      {"a new key written directly", "", "gSettingsDB.a = 'direct'\n", "a=direct"},
      {"a key overwritten directly", "SaveSetting('a', 'old')\n", "gSettingsDB['a'] = 'new'\n", "a=new"},
      {"a number written directly", "", "gSettingsDB.a = 42\n", "a=42"},
      {"a key removed directly", "SaveSetting('a', 'old')\n", "gSettingsDB.a = nil\n", "a=<none>"},
      {"the table replaced", "SaveSetting('a', 'old')\n",
       "gSettingsDB = {journal = gSettingsDB.journal, out = gSettingsDB.out, a = 'fresh'}\n", "a=fresh"},
      // The collection that runs the endless __gc comes from the loop's allocations: no call after the write.
      {"written before a loop without calls", "SaveSetting('a', 'old')\n",
       "local gc = newproxy(true)\ngetmetatable(gc).__gc = function()\n" + ready +
           "while true do end\nend\ngc = nil\ngSettingsDB.a = 'loop'\nfor i = 1, 1e10 do local t = {i} end\n",
       "a=loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out);
    Stopper stopper{outputSays, SIGTERM};
    whileRunning = std::ref(stopper);
    const bool stallsItself = c.after.find("__gc") != std::string::npos;
    const auto r = runCase(program, "Import('slow_module.so')\n" + c.before + "Report('a')\n" + c.after +
                                        (stallsItself ? "" : stuck));
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "execute Report a",
                                                        "rollback Report " + c.seen, "rollback Step 1"}));
    EXPECT_LT(ended - stopper.sent, kStopBound);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
}

// An operation the script's UnloadAll deleted is never rolled back, even when the module made a later
// operation at its address: the rollback used to take the deleted one's record for the later operation and
// roll that back twice. Both rollbacks: the run's own after a failure, and the one a stop runs from another
// thread while the script's thread is stuck.
TEST_F(BootstrapEndings, ADeletedOperationIsNotTakenForALaterOneAtItsAddress) {
  const fs::path program = pack(kCaseRunner, {env("SLOW_MODULE")});
  const std::string reused =
      "Import('slow_module.so')\nReused('first')\nUnloadAll()\n"
      "Import('slow_module.so')\nReused('second')\n";
  const std::string ready = "local f = io.open('" + out.string() + "', 'w') f:write('ready') f:close()\n";
  const auto outputSays = [this] { return fs::exists(out) && testsupport::readFile(out) == "ready"; };
  const struct {
    const char* what;
    std::string ending;
    bool stopped;
  } cases[] = {
      {"a failure", "error('failed')\n", false},
      {"a stop while the script is stuck",
       "local gc = newproxy(true)\ngetmetatable(gc).__gc = function()\n" + ready +
           "while true do end\nend\ngc = nil\ncollectgarbage()\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out);
    fs::remove(dir.path() / "run.log");
    Stopper stopper{outputSays, SIGTERM};
    whileRunning = c.stopped ? std::function<void(int)>(std::ref(stopper)) : nullptr;
    const auto r = runCase(program, reused + c.ending);
    if (c.stopped) {
      EXPECT_EQ(r.signal, SIGTERM) << r.err;
    } else {
      EXPECT_NE(r.exitStatus, 0) << r.err;
    }
    // Step 1 ran before the UnloadAll too.
    EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "execute Reused first",
                                                        "execute Reused second", "rollback Reused second"}));
    const std::string log = logText();
    for (const char* name : {"Reused", "Step"}) {
      EXPECT_NE(log.find(std::string("operation '") + name + "' is not rolled back: it was deleted"),
                std::string::npos)
          << name << "\n"
          << log;
    }
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
}

// A log line past the file-size limit (the process's RLIMIT_FSIZE, with SIGXFSZ at its default action when
// the program starts) fails the run as any write past it does: the script stops where it is, what ran is
// rolled back, and the run ends with the write's error and the system's words for it. It used to end by
// SIGXFSZ, with nothing rolled back and no message.
TEST_F(BootstrapEndings, ALogLinePastTheFileSizeLimitStopsAndRollsBackTheRun) {
  const fs::path program = pack(kCaseRunner);
  // Above every file the run extracts, below what the script logs.
  fileSizeLimit = 16 << 20;
  const auto r =
      runCase(program, "local line = string.rep('x', 1000)\nfor i = 1, 20000 do Log(line) end\nStep('2')\n");
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitStatus, 15) << r.err;
  EXPECT_NE(r.err.find("while writing to " + (dir.path() / "run.log").string() + " (File too large)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "rollback Step 1"}));
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
}

}  // namespace

// A stop once the script's work is the run's result (the script ran to its end, or ended for a reboot) and
// the run is cleaning up (a module's DeleteOperation that takes its time) rolls nothing back: the run ends
// with success, and its log says that the stop came after the result was in place. It used to end by the
// signal with nothing rolled back.
TEST_F(BootstrapEndings, StopAfterTheScriptsEndKeepsItsWorkAndSucceeds) {
  const fs::path program = pack(kCaseRunner, {env("SLOW_MODULE")});
  const std::string work = "Import('slow_module.so')\nSlowDelete('2')\n";
  const struct {
    const char* what;
    std::string code;
  } cases[] = {{"the script's end", work}, {"the end for a reboot", work + "StartReboot(false)\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir.path() / "run.log");
    Stopper stopper{[this] {
                      const std::vector<std::string> lines = journalLines();
                      return std::find(lines.begin(), lines.end(), "delete SlowDelete 2") != lines.end();
                    },
                    SIGTERM};
    whileRunning = std::ref(stopper);
    const auto r = runCase(program, c.code);
    EXPECT_NE(stopper.sent, std::chrono::steady_clock::time_point{}) << "the run ended before its stop";
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "execute SlowDelete 2",
                                                        "delete SlowDelete 2", "deleted SlowDelete 2"}));
    const std::string log = logText();
    EXPECT_NE(log.find("signal 15 after the run's result was put in place (the script ran to its end)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Rolling Back"), std::string::npos) << log;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
}

// A stop that comes as the process exits, once the run has ended with its result in place, changes nothing:
// the program ends with success, and the signal's thread never touches what the exit frees (the run's
// record of its result, its log): the sanitizers used to see it read freed state.
TEST_F(BootstrapEndings, StopAsTheProcessExitsAfterItsResultChangesNothing) {
  const fs::path program = pack(kCaseRunner, {env("SLOW_MODULE")});
  const auto r = runCase(program, "Import('slow_module.so')\nSignalAtExit('1')\n");
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "execute SignalAtExit 1"}));
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
}
