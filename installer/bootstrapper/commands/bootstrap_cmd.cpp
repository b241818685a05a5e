// The bootstrap run's steps: script state, package manager and output folder, the script, extraction.
#include "installer/bootstrapper/commands/bootstrap_cmd.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <lua.hpp>
#include <thread>
#include <vector>

#include "installer/bootstrapper/commands/command_factory.h"
#include "installer/bootstrapper/commands/internal/bootstrap_run.h"
#include "installer/bootstrapper/commands/internal/script_arguments.h"
#include "installer/bootstrapper/commands/package_manager_factory.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/system/run_ending.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "installer/bootstrapper/script/script_output.h"
#include "installer/bootstrapper/ui/html_ui.h"
#include "platform/system/error_codes.h"
#include "platform/system/folders.h"
#include "platform/system/scope_guard.h"

using installer::bootstrapper::commands::internal::lastError;
using installer::bootstrapper::commands::internal::log;
using namespace installer::bootstrapper::commands::internal;

namespace {

// In place of the drive letters: the temporary folder, /var/tmp and the user's cache folder.
std::vector<std::string> temporaryFolderCandidates() {
  return {CFilePath::GetSystemPath(0), "/var/tmp", platform::system::xdgCacheHome()};
}

const char kOutputFolderPrefix[] = "korvane_";

std::string withoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Extraction asks between blocks: a stop request cancels it, and the run then stops.
bool progressUnlessStopping(void* context, const char* name, uint64_t bytes, uint64_t total) {
  if (CLuaEnvironment::StopRequested()) return false;
  return TaskProgSetTitle(context, name, bytes, total);
}

}  // namespace

// ---- construction ----

CBootstrapCmd::CBootstrapCmd() : lua_(luaL_newstate(), true) {
  lua_State* state = lua_.GetState();  // 49 "Invalid Environment" when no state could be made
  luaL_openlibs(state);
  MaskScriptTerminalOutput(state);
  MaskChunkNames(state);
  // The script ends the run through the installer's own endings only, never by ending the process.
  lua_getfield(state, LUA_GLOBALSINDEX, "os");
  if (lua_istable(state, -1)) {
    lua_pushnil(state);
    lua_setfield(state, -2, "exit");
  }
  lua_pop(state, 1);
  lua_.GuardProtectedCalls();
  CAppState::GetInstance()->luaState = state;
}

CBootstrapCmd::~CBootstrapCmd() {
  if (workerStillRuns()) {
    // A worker still runs on the state, in its module's code: the process ends around it, with the
    // state open, the module loaded and the operation's object alive.
    lua_.KeepOpen();
    factory_.KeepLoaded();
    return;
  }
  {
    CScriptStateLock hold;
    lua_.Close();
  }
  CAppState::GetInstance()->luaState = nullptr;
  for (Operation_t* record : executed_) {
    if (record->running.load()) continue;                    // a worker left running still uses its record
    { std::lock_guard<std::mutex> ended(record->endLock); }  // its worker is done with it
    delete record;
  }
  // One whose window still stands (its clean-up failed) stays with the process: the window's thread may
  // still reach it.
  CAppState& app = *CAppState::GetInstance();
  if (ownUi_ && !ownUi_->HasHost()) {
    CHtmlUI* expected = ownUi_;
    app.htmlUi.compare_exchange_strong(expected, nullptr);
    delete ownUi_;
  }
}

CPackageManager& CBootstrapCmd::GetPackageManager() const {
  CPackageManager* concrete = RunPackageManager();
  if (!concrete) throw CFatalException(kErrInvalidHandle, lastError());
  return *concrete;
}

// ---- the run ----

void CBootstrapCmd::Do() {
  platform::system::ScopeGuard markOver([this] { endScript(); });
  try {
    // A /P that is not there ends the run naming it, before the output folder is made.
    RequirePackage();
    RequireDescriptorPaths();
    InitializePackageManager();
    RunScript();
    // What the script did is the run's result from here on: a stop that came before is rolled back, one
    // after only finishes the clean-up.
    finishOrStop();
    endScript();
    finished_ = true;
  } catch (const CFatalException& e) {
    endScript();
    // Id 0 ends the run as a success wherever it came from (Assert(false, 0) too), and that ending
    // leaves nothing behind: the reboot end's clean-up, which that end has done already.
    if (e.id == kErrSuccess) {
      finishOrStop();
      finished_ = true;
      cleanUp("CBootstrapCmd::Do");
    }
    throw;
  }
  factory_.UnloadAll();
  destroyInterface();
  DumpSettings();
  GetPackageManager().Cleanup();
  CAppState::GetInstance()->uiWindow = nullptr;
}

void CBootstrapCmd::finishOrStop() {
  if (FinishRun("the script ran to its end")) return;
  if (const int signal = RequestedStopSignal()) {
    CLuaEnvironment::RaiseKeptError();
    throw StopError(signal);
  }
}

void CBootstrapCmd::refuseWritableByOthers(const std::string& path) const {
  // As root, a package or search folder another user could have written would run their code as root.
  if (::geteuid() != 0) return;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log().Error("CBootstrapCmd::InitializePackageManager: refusing %s: other users may write it",
                path.c_str());
    throw CFatalException(kErrAccess, path, platform::system::kErrorAccessDenied);
  }
}

void CBootstrapCmd::InitializePackageManager() {
  CPackageManager& manager = GetPackageManager();
  refuseWritableByOthers(packagePath);
  manager.AddPackage(packagePath);

  // Output folders of runs that were killed outright, only where a run of ours would have made them (never
  // in a folder given with /T, which may hold anything of the user's).
  for (const std::string& candidate : temporaryFolderCandidates()) {
    if (!candidate.empty()) RemoveStaleRunFolders(withoutTrailingSlash(candidate), kOutputFolderPrefix);
  }
  // A private folder of our own, never a predictable name: nothing planted there beforehand is used.
  const std::string base = withoutTrailingSlash(GetTempDirectory());
  int folder = -1;
  const std::string pattern = MakeRunFolder(base, kOutputFolderPrefix, &folder);
  if (pattern.empty()) {
    const uint32_t error = platform::system::setLastErrorFromErrno();
    log().Error("CBootstrapCmd::InitializePackageManager: cannot create an output folder in %s",
                base.c_str());
    throw CFatalException(kErrInvalidTempDir, base, error);
  }
  manager.AdoptOutputDirectory(pattern, folder);
  // A log line past the file-size limit fails the run as any write past it would: the script stops and
  // what ran is rolled back.
  log().SetStopOnFileSizeLimit([](const std::string& path, int err) {
    CLuaEnvironment::RequestStop(CFatalException(kErrWrite, path, platform::system::errorFromErrno(err)));
  });
  // From here on every ending removes the folder: a signal stops the script, rolls back and cleans up.
  BeginRunInProgress(pattern, [this, watch = watch_, executed = &executed_](int signal) -> std::string {
    // Once the script is over nothing is rolled back: the clean-up goes on to its end.
    if (finished_.load()) return "the run has finished; completing its clean-up, nothing is rolled back";
    CLuaEnvironment::RequestStop(StopError(signal));
    // The backstop: script code that escapes the stop (one that runs with hooks off, such as a __gc
    // metamethod that never returns) keeps the script's thread, and with it the script state, for ever.
    // Once the script's thread has had its grace (counted from the end of an operation it waits for, which
    // it gives up on by itself), what ran is rolled back from here and the process ends by the signal.
    std::thread([this, watch, executed, signal] {
      const auto start = std::chrono::steady_clock::now();
      auto deadline = start + kStopGrace;
      while (!watch->scriptOver.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (watch->awaitingOperation.load())
          deadline = std::min(std::max(deadline, now + kStopGrace), start + kScriptStopLimit);
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::list<Operation_t*> taken;
      // The script ended meanwhile (its thread ends the run), or another ending took the operations.
      if (!RunInProgress() || !claimDetachedRollback(*watch, *executed, taken)) return;
      rollBackDetached(std::move(taken), "the script did not stop after the stop request", signal);
    }).detach();
    return "rolling back what ran";
  });

  const CCommandLine& cl = CommandLine();
  const std::string searchPaths =
      cl.HasOption(Options::SearchPaths) ? cl.GetOptionValue(Options::SearchPaths) : "";
  log().Info("CBootstrapCmd::InitializePackageManager: SearchPaths [%s]", searchPaths.c_str());
  CDelimitedListReader reader(searchPaths);
  for (std::string item = reader.Begin(); !reader.IsEnd(); item = reader.Next()) {
    const std::string folder = Unquote(item);
    if (folder.empty()) continue;
    refuseWritableByOthers(folder);
    manager.AddPackage(folder);
  }
}

std::string CBootstrapCmd::GetTempDirectory() {
  CPackageManager& manager = GetPackageManager();
  uint64_t required = 0;
  for (const std::string& name : manager.ListAllFilenames()) required += manager.GetFileSize(name);
  required *= 2;

  if (CommandLine().HasOption(Options::Temp)) {
    std::string resolved;
    if (OthersMayTamperWith(tempDirectory, &resolved)) {
      log().Error("CBootstrapCmd::GetTempDirectory: '%s' may be changed by other users",
                  tempDirectory.c_str());
      throw CFatalException(kErrInvalidTempDir, tempDirectory, platform::system::kErrorAccessDenied);
    }
    const CFilePath folder(resolved);
    if (folder.GetFreeSpace() >= required) return folder;
    log().Error(
        "CBootstrapCmd::GetTempDirectory: Not enough space on the extraction drive '%s' to extract the "
        "required "
        "files",
        folder.GetRoot().c_str());
    throw CFatalException(kErrNoDriveSpace, lastError());
  }

  for (const std::string& candidate : temporaryFolderCandidates()) {
    if (candidate.empty() || !CFilePath(candidate).IsDirectory()) continue;
    std::string resolved;
    if (OthersMayTamperWith(candidate, &resolved)) {
      log().Warning("CBootstrapCmd::GetTempDirectory: passing over '%s': it may be changed by other users",
                    candidate.c_str());
      continue;
    }
    const CFilePath folder(resolved);
    if (folder.GetFreeSpace() > required && folder.IsWritable()) return folder;
  }
  log().Error("CBootstrapCmd::GetTempDirectory: Not enough space on any drive to extract the required files");
  throw CFatalException(kErrNoDriveSpace, lastError());
}

void CBootstrapCmd::RunScript() {
  log().Write(kLogNotice, "%s", kEquals.c_str());
  log().Write(kLogNotice, "CBootstrapCmd::RunScript: Preparing to bootstrap the lua script");
  log().Write(kLogNotice, "%s", kDashes.c_str());
  lua_State* state = lua_.GetState();
  CScriptStateLock hold;
  // The interface shows nothing until the script asks for it.
  auto* ui = ownUi_ = new CHtmlUI();
  ui->SetAllowedFolder(GetPackageManager().GetOutputDirectory());
  CAppState::GetInstance()->htmlUi = ui;
  RegisterLuaFunctions(lua_);
  lua_pushlightuserdata(state, this);
  CLuaStateRef(state).SetRegistryField(kCommandField);
  CLuaEnvironment::InstallCallStackHook(state);

  const CCommandLine& cl = CommandLine();
  const std::string script = cl.HasOption(Options::CfgFile)
                                 ? WithoutOuterQuotes(cl.GetOptionValue(Options::CfgFile))
                                 : std::string("bootstrap.lua");
  const std::string path = GetPackageManager().GetFile(script, nullptr, nullptr);
  lua_.ExecuteFile(path);
  if (CHtmlUI* shown = CAppState::GetInstance()->htmlUi.load()) shown->Hide();

  log().Write(kLogNotice, "%s", kDashes.c_str());
  log().Info("CBootstrapCmd::RunScript: Script complete, starting clean-up");
  log().Write(kLogNotice, "%s", kEquals.c_str());
}

CDelimitedList CBootstrapCmd::ImportModule(const std::string& name) {
  const std::string path = GetPackageManager().GetFile(name, nullptr, nullptr);
  return factory_.LoadModule(path);
}

void CBootstrapCmd::UnpackItems(const CDelimitedList& files, const CDelimitedList& packages,
                                const CDelimitedList& expressions) {
  CPackageManager& manager = GetPackageManager();
  // The page shows each file's name and the extraction's progress.
  CHtmlUI* ui = CAppState::GetInstance()->htmlUi.load();
  if (ui) {
    ui->TaskProgSetDirection(1);
    ui->TaskProgSetMax(1);
  }
  auto each = [](const CDelimitedList& list, auto&& action) {
    CDelimitedListReader reader(list);
    for (std::string item = reader.Begin(); !reader.IsEnd(); item = reader.Next()) {
      const std::string name = Unquote(item);
      if (!name.empty()) action(name);
    }
  };
  each(packages, [&](const std::string& name) {
    const std::string path = manager.GetFile(name, &progressUnlessStopping, ui);
    manager.ExtractPackage(path, &progressUnlessStopping, ui);
  });
  each(files, [&](const std::string& name) { manager.GetFile(name, &progressUnlessStopping, ui); });
  each(expressions, [&](const std::string& expression) {
    for (const std::string& name : manager.ListMatchingFilenames(expression))
      manager.GetFile(name, &progressUnlessStopping, ui);
  });
}

IBootstrapperCommand* CreateBootstrapCommand() {
  return new CBootstrapCmd();
}
