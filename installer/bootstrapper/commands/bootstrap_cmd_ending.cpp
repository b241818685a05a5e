// The end of a run that did not simply succeed: the rollback, the clean-up, the end for a reboot.
#include <algorithm>
#include <chrono>
#include <list>
#include <lua.hpp>
#include <mutex>
#include <thread>

#include "installer/bootstrapper/commands/bootstrap_cmd.h"
#include "installer/bootstrapper/commands/internal/bootstrap_run.h"
#include "installer/bootstrapper/commands/internal/script_arguments.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/system/registry_key.h"
#include "installer/bootstrapper/foundation/system/registry_names.h"
#include "installer/bootstrapper/foundation/system/run_ending.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "installer/bootstrapper/ui/html_ui.h"
#include "platform/system/error_codes.h"
#include "platform/system/machine.h"
#include "platform/system/run_once.h"

using installer::bootstrapper::commands::internal::lastError;
using installer::bootstrapper::commands::internal::log;
using namespace installer::bootstrapper::commands::internal;

namespace {

// One clean-up step: a failing one is logged and the steps after it still run.
template <typename Action>
void runStep(const char* owner, const char* what, Action&& action) {
  try {
    action();
  } catch (const CFatalException& e) {
    log().Error("%s: %s failed with error id %d (%s)", owner, what, e.id, e.payloadOne.c_str());
  } catch (const std::exception& e) {
    log().Error("%s: %s failed: %s", owner, what, e.what());
  }
}

}  // namespace

// ---- rollback ----

void CBootstrapCmd::Rollback() {
  // From here on a stop request neither starts a second rollback nor changes how the run ends.
  BeginOwnEnding();
  log().Error("%s", kEquals.c_str());
  log().Error("  Rolling Back - ops:%d", static_cast<int>(executed_.size()));
  log().Error("%s", kDashes.c_str());
  auto step = [](const char* what, auto&& action) { runStep("CBootstrapCmd::Rollback", what, action); };
  step("DumpSettings", [&] { DumpSettings(); });
  {
    CScriptStateLock hold;
    for (;;) {
      Operation_t* record = nullptr;
      {
        std::lock_guard<std::mutex> list(watch_->lock);
        if (executed_.empty()) break;
        record = executed_.front();
        executed_.pop_front();
      }
      if (record->running.load()) {
        // Its Execute never ended (the run was stopped): it is neither rolled back nor freed.
        log().Error("CBootstrapCmd::Rollback: operation '%s' is still running and is not rolled back",
                    record->name.c_str());
        abandoned_.push_back(record);
        continue;
      }
      // An operation the factory already deleted is never called: its module may be gone.
      if (record->neverRan.load()) {
        logNeverRan(*record);
      } else if (record->operation && factory_.IsLive(record->operation, record->serial)) {
        step("Rollback of an operation", [&] { record->operation->Rollback(CLuaStateRef(lua_.GetState())); });
      } else {
        logDeleted(*record);
      }
      { std::lock_guard<std::mutex> ended(record->endLock); }  // its worker is done with it
      delete record;
    }
  }
  log().Error("%s", kDashes.c_str());
  log().Error("  Completed Rollback");
  log().Error("%s", kEquals.c_str());
  cleanUp("CBootstrapCmd::Rollback");
}

// ---- the rollback when the script's thread cannot be reached ----

void CBootstrapCmd::endScript() {
  {
    std::lock_guard<std::mutex> hold(watch_->lock);
    watch_->scriptOver = true;
    if (!watch_->detached) return;
  }
  // What ran is being rolled back elsewhere, with the modules' code, and the process then ends: nothing
  // on this thread may unload, roll back or run anything more.
  AwaitEndOfProcess();
}

bool CBootstrapCmd::claimDetachedRollback(StopWatch& watch, std::list<Operation_t*>& executed,
                                          std::list<Operation_t*>& taken) {
  std::lock_guard<std::mutex> hold(watch.lock);
  if (watch.scriptOver.load() || watch.detached) return false;
  watch.detached = true;
  taken.swap(executed);
  return true;
}

void CBootstrapCmd::rollBackDetached(std::list<Operation_t*> taken, const std::string& why, int signal) {
  log().Error(
      "CBootstrapCmd::Rollback: %s; the script's thread cannot be reached: rolling back from another "
      "thread, with the settings as they stood when the last operation started or ended",
      why.c_str());
  log().Error("%s", kEquals.c_str());
  log().Error("  Rolling Back - ops:%d", static_cast<int>(taken.size()));
  log().Error("%s", kDashes.c_str());
  // The script's thread may be inside the factory (a module's CreateOperation, or DeleteOperation under
  // UnloadAll, that takes its time): no operation is looked at or called before it has left, and from then
  // on it cannot enter again (the process ends with the lock held). A factory that stays busy beyond the
  // limit is never touched: nothing is rolled back.
  const auto factory = factory_.HoldWithin(kFactoryWaitLimit);
  if (!factory.owns_lock())
    log().Error(
        "CBootstrapCmd::Rollback: the operation modules are still busy on the script's thread after "
        "%d s: no operation is rolled back",
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kFactoryWaitLimit).count()));
  lua_State* own = factory.owns_lock() ? NewStateFromSettingsSnapshot() : nullptr;
  {
    CDetachedScriptState detached(own);
    for (Operation_t* record : taken) {
      if (record->running.load()) {
        log().Error("CBootstrapCmd::Rollback: operation '%s' is still running and is not rolled back",
                    record->name.c_str());
      } else if (record->neverRan.load()) {
        logNeverRan(*record);
      } else if (!factory.owns_lock()) {
        log().Error("CBootstrapCmd::Rollback: operation '%s' is not rolled back: its modules are busy",
                    record->name.c_str());
      } else if (!record->operation || !factory_.IsLive(record->operation, record->serial)) {
        logDeleted(*record);
      } else if (!own) {
        log().Error(
            "CBootstrapCmd::Rollback: operation '%s' is not rolled back: no script state could be made",
            record->name.c_str());
      } else {
        runStep("CBootstrapCmd::Rollback", "Rollback of an operation",
                [&] { record->operation->Rollback(CLuaStateRef(own)); });
      }
    }
  }
  log().Error("%s", kDashes.c_str());
  log().Error("  Completed Rollback");
  log().Error("%s", kEquals.c_str());
  // The records, the modules and the states stay as they are: the process ends now.
  EndProcessDuringRun(
      why + (factory.owns_lock() ? "; what ran was rolled back"
                                 : "; nothing was rolled back, the operation modules stayed busy"),
      signal);
}

void CBootstrapCmd::logDeleted(const Operation_t& record) {
  log().Warning(
      "CBootstrapCmd::Rollback: operation '%s' is not rolled back: it was deleted when the script unloaded "
      "its modules",
      record.name.c_str());
}

void CBootstrapCmd::logNeverRan(const Operation_t& record) {
  log().Warning("CBootstrapCmd::Rollback: operation '%s' is not rolled back: it never ran",
                record.name.c_str());
}

void CBootstrapCmd::cleanUp(const char* owner) {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  // A module whose operation still runs stays loaded: its code is in use.
  if (!workerStillRuns()) runStep(owner, "UnloadAll", [&] { factory_.UnloadAll(); });
  runStep(owner, "Destroy", [&] { destroyInterface(); });
  runStep(owner, "DumpSettings", [&] { DumpSettings(); });
  runStep(owner, "Cleanup", [&] { GetPackageManager().Cleanup(); });
}

bool CBootstrapCmd::workerStillRuns() const {
  return !abandoned_.empty() || std::any_of(executed_.begin(), executed_.end(),
                                            [](const Operation_t* record) { return record->running.load(); });
}

// ---- reboot ----

void CBootstrapCmd::HandleReboot(bool writeResume, bool rebootNow, const std::string& arguments) {
  CAppState& app = *CAppState::GetInstance();
  const std::string program = CFilePath::GetSystemPath(9);
  const std::string resume = "\"" + program + "\" " + arguments;
  // A line the resumed start would ignore (too long, a control character) would run phase two as a fresh,
  // interactive first phase, and one it would refuse (an argument the option table does not allow) would
  // not run it at all: the run fails here instead, before anything is saved or restarted.
  std::string fault;
  if (writeResume) {
    fault = ResumeCommandLineFault(resume);
    // A run resumed from a line an earlier build saved went ahead with what that line held (a repeated
    // option): its own arguments carried on are no fault of the script's extra text, and its resumed start
    // reads them as this one did.
    const std::vector<CArgumentFault> own = CCommandLine::ArgumentFaults(CommandLine().GetCommandLine());
    for (const CArgumentFault& f : CCommandLine::ArgumentFaults(resume)) {
      const bool carried =
          f.MaySurviveInASavedLine() && std::any_of(own.begin(), own.end(), [&](const CArgumentFault& o) {
            return o.kind == f.kind && o.token == f.token;
          });
      if (carried) {
        log().WriteShown(kLogWarning, "CBootstrapCmd::HandleReboot: the resume command line's '" +
                                          f.ShownToken() + "':" + f.Describe() +
                                          "; saved as this run read it");
      } else if (fault.empty()) {
        fault = "would be refused: '" + f.ShownToken() + "':" + f.Describe();
      }
    }
  }
  if (!fault.empty()) {
    log().Error("CBootstrapCmd::HandleReboot: the resume command line %s; nothing was saved", fault.c_str());
    throw CFatalException(kErrBadArguments, "the resume command line " + fault,
                          "CBootstrapCmd::LuaStartReboot", platform::system::kErrorInvalidParameter);
  }
  // What ran is the run's result from here on, and the resumed start goes on from it: a stop that came
  // before is rolled back, one after only finishes the clean-up.
  finishOrStop();
  if (writeResume) {
    CRegistryKey user(CRegistryKey::kCurrentUser, CRegistryKey::kKeyAllAccess);
    user.CreateKey(kCompanyKey, CRegistryKey::kOptionNonVolatile);
    user.CreateKey(kInstallerKey, CRegistryKey::kOptionNonVolatile);
    user.WriteString(kInstallerKey, kResumeValue, resume);
    log().Info("CBootstrapCmd::HandleReboot: setting resume command line [%s]",
               CCommandLine::MaskSecrets(resume).c_str());
    if (!platform::system::writeRunOnceEntry(
            kRunOnceEntryName, {program, std::string("/") + std::string(Options::Resume.shortName)})) {
      const uint32_t error = lastError();
      log().Error("CBootstrapCmd::HandleReboot: could not write the entry that resumes after the reboot [%s]",
                  platform::system::runOnceEntryPath(kRunOnceEntryName).c_str());
      throw CFatalException(kErrWrite, platform::system::runOnceEntryPath(kRunOnceEntryName), error);
    }
    log().Info("CBootstrapCmd::HandleReboot: setting resume command to [\"%s\" /%s]", program.c_str(),
               std::string(Options::Resume.shortName).c_str());
  }
  log().Write(kLogNotice, "CBootstrapCmd::HandleReboot: Aborting the installer due to required reboot");
  finished_ = true;
  cleanUp("CBootstrapCmd::HandleReboot");
  // The resumed start runs this very program: a module's request to delete it after the run must wait for
  // the run that completes.
  if (writeResume) app.deleteInstallerOnExit = false;
  if (rebootNow) {
    if (app.silent.load() && app.noSilentReboot.load()) {
      log().Write(
          kLogNotice,
          "CBootstrapCmd::HandleReboot: Suppressing automatic reboot, please reboot the machine manually");
    } else {
      log().Write(kLogNotice, "CBootstrapCmd::HandleReboot: Initiating system shutdown");
      if (!platform::system::systemRestart().restart())
        log().Error(
            "CBootstrapCmd::HandleReboot: the restart request failed, please reboot the machine manually");
    }
  }
  throw CFatalException(kErrSuccess, lastError());
}

void CBootstrapCmd::WriteRebootFlag() {
  CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess);
  machine.CreateKey(kCompanyKey, CRegistryKey::kOptionNonVolatile);
  machine.CreateKey(kRebootKey, CRegistryKey::kOptionVolatile);
  machine.WriteString(kRebootKey, kRebootValue, "1");
}

void CBootstrapCmd::destroyInterface() {
  if (CHtmlUI* ui = CAppState::GetInstance()->htmlUi.load()) ui->Destroy();
  CAppState::GetInstance()->uiWindow = nullptr;
}
