// The bootstrap command's script host glue: the script functions, the command's field, the settings dump.
#include <lua.hpp>

#include "installer/bootstrapper/commands/bootstrap_cmd.h"
#include "installer/bootstrapper/commands/internal/bootstrap_run.h"
#include "installer/bootstrapper/commands/internal/script_arguments.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "platform/system/scope_guard.h"

using installer::bootstrapper::commands::internal::lastError;
using installer::bootstrapper::commands::internal::log;
using namespace installer::bootstrapper::commands::internal;

namespace {

// Frames the settings dump above and below, around the dashed separator under its heading.
const std::string kTildes(80, '~');

// The script API in registration order. Functions built later in the installer's growth stand as null
// and are not registered yet.
struct ScriptFunction {
  // The global name the script calls the function by.
  const char* global;
  CLuaEnvironment::NativeFunction handler;
};

// Some names share one handler, so both call the same code: Load and Import, and UISequence and
// ShowUI.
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

}  // namespace

// Looks up the command pointer that the registry holds under kCommandField, then pops it so the
// caller's stack is left as it was. A null state throws with "Invalid Environment". A field that
// is missing or is not userdata makes lua_touserdata return null, and the throw then carries the
// caller's payload.
CBootstrapCmd* CBootstrapCmd::FromState(lua_State* state, const char* payload) {
  if (!state) throw CFatalException(kErrLua, "Invalid Environment", lastError());
  lua_getfield(state, LUA_REGISTRYINDEX, kCommandField);
  void* command = lua_touserdata(state, -1);
  lua_pop(state, 1);
  if (!command) throw CFatalException(kErrLua, payload, " ", lastError());
  return static_cast<CBootstrapCmd*>(command);
}

void CBootstrapCmd::RegisterLuaFunctions(CLuaEnvironment& environment) {
  lua_State* state = environment.GetState();
  // The panic handler is set before any function is registered, so an error raised outside a
  // protected call reaches LuaPanicHandler and not Lua's default.
  lua_atpanic(state, &CLuaEnvironment::LuaPanicHandler);
  for (const ScriptFunction& function : kScriptFunctions) {
    if (function.handler) environment.RegisterFunction(function.global, function.handler);
  }

  CAppState& app = *CAppState::GetInstance();
  const CCommandLine& cl = CommandLine();
  // Only one action is saved: when both options are given, Uninstall wins and the action is
  // "maintenance".
  if (cl.HasOption(Options::Uninstall)) {
    SaveSetting("action", "maintenance");
  } else if (cl.HasOption(Options::Clean)) {
    SaveSetting("action", "clean");
  }
  if (cl.HasOption(Options::Var)) {
    CDelimitedListReader reader(cl.GetOptionValue(Options::Var));
    for (std::string item = reader.Begin(); !reader.IsEnd(); item = reader.Next()) {
      // Each item is unquoted before it is split. For example, "dir=C:\a" in quotes becomes
      // dir=C:\a, giving the key dir and the value C:\a.
      const std::string text = Unquote(item);
      const std::string key = SplitLeft(text, '=');
      const std::string value = SplitRight(text, '=');
      WarnIfSeveralEquals("CBootstrapCmd::RegisterLuaFunctions", key, text);
      // /z values may be passwords under any key name; a folder path under a plain one is none.
      if (!key.empty() && !value.empty()) SaveSetting(key, value, !IsPlainFolderPath(key, value));
    }
  }
  // force_silent holds the string "1" or "0", taken from the app's silent flag at registration
  // time.
  SaveSetting("force_silent", app.silent.load() ? "1" : "0");
  SaveSetting("extraction_dir", GetPackageManager().GetOutputDirectory());
  log().Info("CBootstrapCmd::RegisterLuaFunctions: Successfully Registered C Lua Functions");
}

// Takes the script lock and restores the stack top on every exit, including the early return when
// gSettingsDB is not a table. Rollback and cleanUp call this between other steps, and each of them
// expects the stack unchanged.
void CBootstrapCmd::DumpSettings() {
  lua_State* state = lua_.GetState();
  CScriptStateLock hold;
  const int top = lua_gettop(state);
  platform::system::ScopeGuard restoreStack([state, top] { lua_settop(state, top); });
  lua_getfield(state, LUA_GLOBALSINDEX, "gSettingsDB");
  if (!lua_istable(state, -1)) return;
  log().Info("%s", kTildes.c_str());
  log().Info("  SettingsDB:");
  log().Info("%s", kDashes.c_str());
  CLuaTable table(state, -1);
  table.Begin();
  while (table.Next()) {
    const std::string key = CLuaValue(state, -1).ToCString();
    // A key that IsSecretSetting matches is logged only as kMaskedValue. Any other value, and
    // every key, passes through ShownValue before it is written.
    const std::string value =
        IsSecretSetting(key) ? std::string(kMaskedValue) : ShownValue(CLuaValue(state, -2).ToCString());
    log().Info("%s = %s", ShownValue(key).c_str(), value.c_str());
  }
  log().Info("%s", kTildes.c_str());
}
