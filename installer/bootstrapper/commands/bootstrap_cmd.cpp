#include "installer/bootstrapper/commands/bootstrap_cmd.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <lua.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "installer/bootstrapper/commands/command_factory.h"
#include "installer/bootstrapper/foundation/app_state.h"
#include "installer/bootstrapper/foundation/command_line.h"
#include "installer/bootstrapper/foundation/file_path.h"
#include "installer/bootstrapper/foundation/log.h"
#include "installer/bootstrapper/foundation/registry_key.h"
#include "installer/bootstrapper/foundation/registry_names.h"
#include "installer/bootstrapper/foundation/run_ending.h"
#include "installer/bootstrapper/foundation/secret_values.h"
#include "installer/bootstrapper/foundation/system_mutex.h"
#include "installer/bootstrapper/foundation/value_text.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "installer/bootstrapper/ui/html_ui.h"
#include "platform/system/error_codes.h"
#include "platform/system/folders.h"
#include "platform/system/gui.h"
#include "platform/system/machine.h"
#include "platform/system/run_once.h"
#include "platform/system/thread_messages.h"

namespace {

CLog& log() {
  return *CLog::GetInstance();
}

uint32_t lastError() {
  return platform::system::lastError();
}

const std::string kEquals(80, '=');
const std::string kDashes(80, '-');
const std::string kTildes(80, '~');

const char kCommandField[] = "CBootstrapCmd";

constexpr auto kPollInterval = std::chrono::milliseconds(10);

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

std::string removeOuterQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// The output folder is made in a folder that others may write only when it is sticky, so nobody can swap
// the private sub-folder (and what a module then loads from it); the same holds for every folder above it,
// any of which another user could otherwise rename and replace with a tree of their own. A folder owned by
// another user (not root) is not used, nor one below such a folder. `resolved` gets the path with its links
// resolved: the run uses that one, so no link can be changed to point elsewhere afterwards.
bool othersMayTamperWith(const std::string& folder, std::string* resolved = nullptr) {
  char real[PATH_MAX];
  if (!::realpath(folder.c_str(), real)) return true;
  std::string path = real;
  if (resolved) *resolved = path;
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
      return true;
    if (path == "/") return false;
    const size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// In place of the drive letters: the temporary folder, /var/tmp and the user's cache folder.
std::vector<std::string> temporaryFolderCandidates() {
  return {CFilePath::GetSystemPath(0), "/var/tmp", platform::system::xdgCacheHome()};
}

const char kOutputFolderPrefix[] = "korvane_";

// After a stop request, how long an operation may take to end by itself, and how long its worker may then
// keep the script state before the run ends without rolling back.
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kStopRelock = std::chrono::seconds(1);
// How long script code may go on after a stop request (the operation it waits for included) before the
// process ends without it: a construct that escapes the script's hook cannot keep the run alive.
constexpr auto kScriptStopLimit = kStopGrace + kStopRelock + std::chrono::seconds(1);

std::string withoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The script API in registration order. Functions built later in the installer's growth stand as null
// and are not registered yet.
struct ScriptFunction {
  const char* global;
  CLuaEnvironment::NativeFunction handler;
};

const ScriptFunction kScriptFunctions[] = {
    {"Import", &CBootstrapCmd::LuaImport},
    {"Load", &CBootstrapCmd::LuaImport},
    {"UnloadAll", &CBootstrapCmd::LuaUnloadAll},
    {"Include", &CBootstrapCmd::LuaInclude},
    {"DoOperation", &CBootstrapCmd::LuaOperationWrapper},
    {"GetSetting", &CBootstrapCmd::LuaGetSetting},
    {"GetSettingA", &CBootstrapCmd::LuaGetSettingA},
    {"HasSetting", &CBootstrapCmd::LuaHasSetting},
    {"SaveSetting", &CBootstrapCmd::LuaSaveSetting},
    {"DeleteSetting", &CBootstrapCmd::LuaDeleteSetting},
    {"ReadRegistry", &CBootstrapCmd::LuaReadRegistry},
    {"_T", &CBootstrapCmd::LuaWideText},
    {"A", &CBootstrapCmd::LuaUtf8Text},
    {"Error", &CBootstrapCmd::LuaError},
    {"Warning", &CBootstrapCmd::LuaWarning},
    {"Log", &CBootstrapCmd::LuaLog},
    {"UnpackFiles", &CBootstrapCmd::LuaUnpackFiles},
    {"UnpackFilesRegex", &CBootstrapCmd::LuaUnpackFilesRegex},
    {"UnpackPackages", &CBootstrapCmd::LuaUnpackPackages},
    {"FileExists", &CBootstrapCmd::LuaFileExists},
    {"RebootCheck", &CBootstrapCmd::LuaRebootCheck},
    {"StartReboot", &CBootstrapCmd::LuaStartReboot},
    {"DisableUI", &CBootstrapCmd::LuaDisableUI},
    {"ShowUI", &CBootstrapCmd::LuaUIShow},
    {"HideUI", &CBootstrapCmd::LuaHideUI},
    {"UISequence", &CBootstrapCmd::LuaUIShow},
    {"VerifyUserIsAdmin", &CBootstrapCmd::LuaVerifyUserIsAdmin},
    {"InitializeLocale", &CBootstrapCmd::LuaInitializeLocale},
    {"Assert", &CBootstrapCmd::LuaAssert},
    {"GetInstalledProducts", &CBootstrapCmd::LuaGetInstalledProducts},
    {"GetFeatureInfo", &CBootstrapCmd::LuaGetFeatureInfo},
    {"GetStoredSetting", &CBootstrapCmd::LuaGetStoredSetting},
    {"GetAllStoredSettings", &CBootstrapCmd::LuaGetAllStoredSettings},
    {"RemoveAllStoredSettings", &CBootstrapCmd::LuaRemoveAllStoredSettings},
    {"PersistFeatureInfo", &CBootstrapCmd::LuaPersistFeatureInfo},
    {"PersistSettings", &CBootstrapCmd::LuaPersistSettings},
    {"SetRebootFlag", &CBootstrapCmd::LuaSetRebootFlag},
    {"ExpandPath", &CBootstrapCmd::LuaExpandPath},
    {"SanitizePath", &CBootstrapCmd::LuaSanitizePath},
    {"SaveMsiCommandLineValues", &CBootstrapCmd::LuaSaveMsiCommandLineValues},
    {"IsPortInUse", &CBootstrapCmd::LuaIsPortInUse},
    {"CheckForTrelldConfigFiles", &CBootstrapCmd::LuaCheckForTrelldConfigFiles},
    {"WaitOnNamedEvent", &CBootstrapCmd::LuaWaitOnNamedEvent},
};

// Runs one operation's Execute on its worker's Lua thread, inside that thread's own protected call.
struct ExecuteContext {
  CBootstrapCmd::Operation_t* record;
};

int executeOperation(lua_State* state) {
  auto* context = static_cast<ExecuteContext*>(lua_touserdata(state, lua_upvalueindex(1)));
  CBootstrapCmd::Operation_t* record = context->record;
  uint32_t status = kOperationFailed;
  try {
    status = record->operation->Execute(CLuaStateRef(state));
  } catch (const CFatalException& e) {
    record->error = e;
    record->status = kOperationFailed;
    return 0;
  } catch (const std::exception& e) {
    record->error = CFatalException(kErrUnknown, e.what(), lastError());
    record->status = kOperationFailed;
    return 0;
  } catch (void*) {
    throw;  // Lua's own error unwinding (the library is built as C++): the operation raised a script error
  } catch (...) {
    record->error = CFatalException(kErrUnknown, lastError());
    record->status = kOperationFailed;
    return 0;
  }
  const int claimed = static_cast<int>(status & 0xFFFF);
  const int left = lua_gettop(state);
  if ((status >> 16) != (kOperationFailed >> 16) && claimed > left) {
    // Taking more results than the operation left would hand the script its own arguments, or worse.
    log().Error("CBootstrapCmd::RunOperation: Operation '%s' claimed %d results but left %d",
                record->name.c_str(), claimed, left);
    record->error = CFatalException(kErrGeneric, "Operation Failed", lastError());
    record->status = kOperationFailed;
    return 0;
  }
  record->status = status;
  return (status >> 16) == (kOperationFailed >> 16) ? 0 : claimed;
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
  if (!abandoned_.empty()) return;  // a worker still runs on the state: the process ends around it
  {
    CScriptStateLock hold;
    lua_.Close();
  }
  CAppState::GetInstance()->luaState = nullptr;
  for (Operation_t* record : executed_) {
    if (!record->running.load()) delete record;  // a worker left running still uses its record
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

CBootstrapCmd* CBootstrapCmd::FromState(lua_State* state, const char* payload) {
  if (!state) throw CFatalException(kErrLua, "Invalid Environment", lastError());
  lua_getfield(state, LUA_REGISTRYINDEX, kCommandField);
  void* command = lua_touserdata(state, -1);
  lua_pop(state, 1);
  if (!command) throw CFatalException(kErrLua, payload, " ", lastError());
  return static_cast<CBootstrapCmd*>(command);
}

CPackageManager& CBootstrapCmd::GetPackageManager() const {
  IPackageManager* manager = CAppState::GetInstance()->packageManager.load();
  auto* concrete = dynamic_cast<CPackageManager*>(manager);
  if (!concrete) throw CFatalException(kErrInvalidHandle, lastError());
  return *concrete;
}

// ---- the run ----

void CBootstrapCmd::Do() {
  struct MarkOver {
    std::atomic<bool>& over;
    ~MarkOver() { over = true; }
  } markOver{*scriptOver_};
  try {
    InitializePackageManager();
    RunScript();
    finished_ = true;
  } catch (const CFatalException& e) {
    // Id 0 ends the run as a success wherever it came from (Assert(false, 0) too), and that ending
    // leaves nothing behind: the reboot end's clean-up, which that end has done already.
    if (e.id == kErrSuccess) {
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
  const std::string pattern = MakeRunFolder(base, kOutputFolderPrefix);
  if (pattern.empty()) {
    const uint32_t error = platform::system::setLastErrorFromErrno();
    log().Error("CBootstrapCmd::InitializePackageManager: cannot create an output folder in %s",
                base.c_str());
    throw CFatalException(kErrInvalidTempDir, base, error);
  }
  manager.AdoptOutputDirectory(pattern);
  // From here on every ending removes the folder: a signal stops the script, rolls back and cleans up.
  BeginRunInProgress(pattern, [this, over = scriptOver_](int signal) -> std::string {
    // Once the script is over nothing is rolled back: the clean-up goes on to its end.
    if (finished_.load()) return "the run has finished; completing its clean-up, nothing is rolled back";
    CLuaEnvironment::RequestStop(CFatalException(
        kErrUserCancel, "stopped by signal " + std::to_string(signal), platform::system::lastError()));
    std::thread([over, signal] {
      const auto deadline = std::chrono::steady_clock::now() + kScriptStopLimit;
      while (!over->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!over->load() && RunInProgress())
        EndProcessDuringRun("the script did not stop after the stop request; nothing was rolled back",
                            signal);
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
    if (othersMayTamperWith(tempDirectory, &resolved)) {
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
    if (othersMayTamperWith(candidate, &resolved)) {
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
                                 ? removeOuterQuotes(cl.GetOptionValue(Options::CfgFile))
                                 : std::string("bootstrap.lua");
  const std::string path = GetPackageManager().GetFile(script, nullptr, nullptr);
  lua_.ExecuteFile(path);
  if (CHtmlUI* shown = CAppState::GetInstance()->htmlUi.load()) shown->Hide();

  log().Write(kLogNotice, "%s", kDashes.c_str());
  log().Info("CBootstrapCmd::RunScript: Script complete, starting clean-up");
  log().Write(kLogNotice, "%s", kEquals.c_str());
}

void CBootstrapCmd::RegisterLuaFunctions(CLuaEnvironment& environment) {
  lua_State* state = environment.GetState();
  lua_atpanic(state, &CLuaEnvironment::LuaPanicHandler);
  for (const ScriptFunction& function : kScriptFunctions) {
    if (function.handler) environment.RegisterFunction(function.global, function.handler);
  }

  CAppState& app = *CAppState::GetInstance();
  const CCommandLine& cl = CommandLine();
  if (cl.HasOption(Options::Uninstall)) {
    SaveSetting("action", "maintenance");
  } else if (cl.HasOption(Options::Clean)) {
    SaveSetting("action", "clean");
  }
  if (cl.HasOption(Options::Var)) {
    CDelimitedListReader reader(cl.GetOptionValue(Options::Var));
    for (std::string item = reader.Begin(); !reader.IsEnd(); item = reader.Next()) {
      const std::string text = Unquote(item);
      const std::string key = SplitLeft(text, '=');
      const std::string value = SplitRight(text, '=');
      WarnIfSeveralEquals("CBootstrapCmd::RegisterLuaFunctions", key, text);
      // /z values may be passwords under any key name.
      if (!key.empty() && !value.empty()) SaveSetting(key, value, true);
    }
  }
  SaveSetting("force_silent", app.silent.load() ? "1" : "0");
  SaveSetting("extraction_dir", GetPackageManager().GetOutputDirectory());
  log().Info("CBootstrapCmd::RegisterLuaFunctions: Successfully Registered C Lua Functions");
}

void CBootstrapCmd::DumpSettings() {
  lua_State* state = lua_.GetState();
  CScriptStateLock hold;
  const int top = lua_gettop(state);
  lua_getfield(state, LUA_GLOBALSINDEX, "gSettingsDB");
  if (!lua_istable(state, -1)) {
    lua_settop(state, top);
    return;
  }
  log().Info("%s", kTildes.c_str());
  log().Info("  SettingsDB:");
  log().Info("%s", kDashes.c_str());
  CLuaTable table(state, -1);
  table.Begin();
  while (table.Next()) {
    const std::string key = CLuaValue(state, -1).ToCString();
    const std::string value =
        IsSecretSetting(key) ? std::string(kMaskedValue) : ShownValue(CLuaValue(state, -2).ToCString());
    log().Info("%s = %s", ShownValue(key).c_str(), value.c_str());
  }
  lua_settop(state, top);
  log().Info("%s", kTildes.c_str());
}

CDelimitedList CBootstrapCmd::ImportModule(const std::string& name) {
  const std::string path = GetPackageManager().GetFile(name, nullptr, nullptr);
  return factory_.LoadModule(path);
}

// ---- operations ----

uint32_t CBootstrapCmd::OperationThreadProc(Operation_t* record, lua_State* thread) {
  CScriptStateLock hold;
  record->status = kOperationStarted;
  record->error = CFatalException(kErrSuccess, lastError());
  ExecuteContext context{record};
  lua_pushlightuserdata(thread, &context);
  lua_pushcclosure(thread, &executeOperation, 1);
  lua_insert(thread, 1);
  const int nargs = lua_gettop(thread) - 1;
  const int result = lua_pcall(thread, nargs, LUA_MULTRET, 0);
  if (CLuaEnvironment::HasKeptError()) {
    try {
      CLuaEnvironment::RethrowKeptError();
    } catch (const CFatalException& e) {
      record->error = e;
    }
    record->status = kOperationFailed;
  } else if (result != 0) {
    // A Lua error inside Execute fails this operation only.
    const char* message = lua_tostring(thread, -1);
    log().Error("CBootstrapCmd::RunOperation: Operation '%s' raised a script error: %s", record->name.c_str(),
                message ? message : "");
    record->error = CFatalException(kErrLua, message ? message : "Unknown Runtime Error", lastError());
    record->status = kOperationFailed;
    lua_settop(thread, 0);
  }
  return record->status;
}

uint32_t CBootstrapCmd::RunOperation(const std::string& name, lua_State* caller) {
  CScriptStateLock hold;
  // An earlier error the script caught, or a stop request: no further operation executes.
  CLuaEnvironment::RaiseKeptError();
  auto* record = new Operation_t();
  record->name = name;
  try {
    record->operation = factory_.CreateOperation(name);
  } catch (...) {
    delete record;
    throw;
  }
  executed_.push_front(record);

  // The operation's own Lua thread, anchored in the registry while it runs, with copies of the caller's
  // arguments (the operation's name first).
  const int nargs = lua_gettop(caller);
  if (!lua_checkstack(caller, nargs + 2)) throw CFatalException(kErrOutOfMemory, lastError());
  lua_State* thread = lua_newthread(caller);
  const int anchor = luaL_ref(caller, LUA_REGISTRYINDEX);
  if (!lua_checkstack(thread, nargs + 2)) {
    luaL_unref(caller, LUA_REGISTRYINDEX, anchor);
    throw CFatalException(kErrOutOfMemory, lastError());
  }
  for (int i = 1; i <= nargs; ++i) lua_pushvalue(caller, i);
  lua_xmove(caller, thread, nargs);

  record->running = true;
  try {
    std::thread worker([record, thread] {
      record->workerId = platform::system::currentThreadId();
      OperationThreadProc(record, thread);
      record->running = false;
    });
    bool abandoned = false;
    {
      // The worker runs Lua now; this thread only services its message queue until the worker ends.
      CScriptStateUnlock release;
      CAppState& app = *CAppState::GetInstance();
      std::optional<std::chrono::steady_clock::time_point> stopSince;
      while (record->running.load()) {
        if (!stopSince && CLuaEnvironment::StopRequested()) {
          // A module that waits on its queue learns of the stop; one that does not is given a moment.
          stopSince = std::chrono::steady_clock::now();
          log().Warning("CBootstrapCmd::RunOperation: the run is stopping; waiting for operation '%s' to end",
                        name.c_str());
          platform::system::postThreadMessage(record->workerId.load(), kMessageQuit, 0, 0);
        }
        if (stopSince && std::chrono::steady_clock::now() - *stopSince > kStopGrace) {
          abandoned = true;
          break;
        }
        platform::system::ThreadMessage message;
        if (platform::system::peekThreadMessage(&message)) {
          if (message.message == kMessageQuit) {
            platform::system::postThreadMessage(record->workerId.load(), kMessageQuit, message.wParam,
                                                message.lParam);
          } else if (message.message == kMessageReleaseInstanceLock) {
            if (CNamedMutex* mutex = app.instanceMutex.load()) mutex->Release();
          } else if (message.message == kMessageTakeInstanceLock) {
            if (CNamedMutex* mutex = app.instanceMutex.load()) mutex->Wait(-1);
          }
        }
        // Page code waiting here runs on the GUI thread: the window keeps answering meanwhile.
        if (platform::system::gui::isGuiThread()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(kPollInterval);
      }
      if (abandoned) {
        // The worker is left running (the process ends soon): its record and Lua thread stay as they are.
        worker.detach();
        log().Error("CBootstrapCmd::RunOperation: Operation '%s' did not end after the stop request",
                    name.c_str());
        if (!release.RelockWithin(kStopRelock)) {
          // It holds the script state: nothing that needs the state (rollback, unloading) can run.
          EndProcessDuringRun(
              "operation '" + name + "' still holds the script state; nothing was rolled back",
              StoppingSignal());
        }
      }
    }
    if (abandoned) CLuaEnvironment::RaiseKeptError();
    worker.join();
  } catch (const std::system_error&) {
    luaL_unref(caller, LUA_REGISTRYINDEX, anchor);
    log().Error("CBootstrapCmd::RunOperation: Failed to create operation thread for operation %s",
                name.c_str());
    throw CFatalException(kErrThread, lastError());
  }

  const uint32_t status = record->status.load();
  const uint32_t upper = status >> 16;
  if (upper == (kOperationFailed >> 16)) {
    luaL_unref(caller, LUA_REGISTRYINDEX, anchor);
    log().Error("CBootstrapCmd::RunOperation: Operation '%s' failed!", name.c_str());
    if (record->error.id == kErrSuccess)
      record->error = CFatalException(kErrGeneric, "Operation Failed", record->error.lastError);
    throw CFatalException(record->error);
  }
  const int results = static_cast<int>(status & 0xFFFF);
  if (!lua_checkstack(caller, results)) {
    luaL_unref(caller, LUA_REGISTRYINDEX, anchor);
    throw CFatalException(kErrOutOfMemory, lastError());
  }
  lua_xmove(thread, caller, results);
  luaL_unref(caller, LUA_REGISTRYINDEX, anchor);
  if (upper == (kOperationReboot >> 16) || upper == (kOperationRebootLater >> 16)) WriteRebootFlag();
  log().Info("CBootstrapCmd::RunOperation: Operation '%s' completed successfully with return code %d",
             name.c_str(), static_cast<int>(status));
  return status;
}

void CBootstrapCmd::WriteRebootFlag() {
  CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess);
  machine.CreateKey(kCompanyKey, CRegistryKey::kOptionNonVolatile);
  machine.CreateKey(kRebootKey, CRegistryKey::kOptionVolatile);
  machine.WriteString(kRebootKey, kRebootValue, "1");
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

void CBootstrapCmd::destroyInterface() {
  if (CHtmlUI* ui = CAppState::GetInstance()->htmlUi.load()) ui->Destroy();
  CAppState::GetInstance()->uiWindow = nullptr;
}

// ---- rollback ----

void CBootstrapCmd::Rollback() {
  log().Error("%s", kEquals.c_str());
  log().Error("  Rolling Back - ops:%d", static_cast<int>(executed_.size()));
  log().Error("%s", kDashes.c_str());
  auto step = [](const char* what, auto&& action) { runStep("CBootstrapCmd::Rollback", what, action); };
  step("DumpSettings", [&] { DumpSettings(); });
  {
    CScriptStateLock hold;
    while (!executed_.empty()) {
      Operation_t* record = executed_.front();
      executed_.pop_front();
      if (record->running.load()) {
        // Its Execute never ended (the run was stopped): it is neither rolled back nor freed.
        log().Error("CBootstrapCmd::Rollback: operation '%s' is still running and is not rolled back",
                    record->name.c_str());
        abandoned_.push_back(record);
        continue;
      }
      // An operation the factory already deleted is never called: its module may be gone.
      if (record->operation && factory_.IsLive(record->operation)) {
        step("Rollback of an operation", [&] { record->operation->Rollback(CLuaStateRef(lua_.GetState())); });
      }
      delete record;
    }
  }
  log().Error("%s", kDashes.c_str());
  log().Error("  Completed Rollback");
  log().Error("%s", kEquals.c_str());
  cleanUp("CBootstrapCmd::Rollback");
}

void CBootstrapCmd::cleanUp(const char* owner) {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  // A module whose operation still runs stays loaded: its code is in use.
  const bool running =
      !abandoned_.empty() || std::any_of(executed_.begin(), executed_.end(),
                                         [](const Operation_t* record) { return record->running.load(); });
  if (!running) runStep(owner, "UnloadAll", [&] { factory_.UnloadAll(); });
  runStep(owner, "Destroy", [&] { destroyInterface(); });
  runStep(owner, "DumpSettings", [&] { DumpSettings(); });
  runStep(owner, "Cleanup", [&] { GetPackageManager().Cleanup(); });
}

// ---- reboot ----

void CBootstrapCmd::HandleReboot(bool writeResume, bool rebootNow, const std::string& arguments) {
  CAppState& app = *CAppState::GetInstance();
  if (writeResume) {
    const std::string program = CFilePath::GetSystemPath(9);
    const std::string resume = "\"" + program + "\" " + arguments;
    // A line the resumed start would refuse would run phase two as a fresh, interactive first phase: the
    // run fails here instead, before anything is saved or restarted.
    if (const std::string fault = ResumeCommandLineFault(resume); !fault.empty()) {
      log().Error("CBootstrapCmd::HandleReboot: the resume command line %s; nothing was saved",
                  fault.c_str());
      throw CFatalException(kErrBadArguments, "the resume command line " + fault,
                            "CBootstrapCmd::LuaStartReboot", platform::system::kErrorInvalidParameter);
    }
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

// ---- thread messages of the module interface ----

bool PostInstallerThreadMessage(uint32_t threadId, uint32_t message, uint64_t wParam, int64_t lParam) {
  return platform::system::postThreadMessage(threadId, message, wParam, lParam);
}

bool PeekInstallerThreadMessage(InstallerThreadMessage* out) {
  platform::system::ThreadMessage message;
  if (!platform::system::peekThreadMessage(&message)) return false;
  if (out) *out = InstallerThreadMessage{message.message, message.wParam, message.lParam};
  return true;
}

uint32_t CurrentInstallerThreadId() {
  return platform::system::currentThreadId();
}

IBootstrapperCommand* CreateBootstrapCommand() {
  return new CBootstrapCmd();
}
