// The script functions for the registry, products, features and stored settings, reboots, rights, the
// locale, installer values, paths, named events and ports.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lua.hpp>
#include <string>
#include <utility>
#include <vector>

#include "installer/bootstrapper/commands/bootstrap_cmd.h"
#include "installer/bootstrapper/commands/internal/script_arguments.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/registry_key.h"
#include "installer/bootstrapper/foundation/system/registry_names.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "platform/registry/registry.h"
#include "platform/system/locale_info.h"
#include "platform/system/machine.h"
#include "platform/system/named_event.h"
#include "platform/text/text.h"

using namespace installer::bootstrapper::commands::internal;

namespace {

const char kPolicyKey[] = "Software\\Policies\\Microsoft\\Windows\\Installer";
const char kPolicyValue[] = "AlwaysInstallElevated";
const char kDesktopKey[] = "Control Panel\\Desktop";
const char kPreferredLanguages[] = "PreferredUILanguages";
const char kRebootMarker[] = "kvreboot.tmp";
const char kPortLibrary[] = "KVINSTUTIL.DLL";
const char kPortFunction[] = "KVIsPortInUse";

// True when the product's stored setting `name` is marked as a plain value given where passwords arrive.
// The product's key below the installer key. A product name is one key name: an empty one would make the
// key the installer key itself (removing it would remove every product), a backslash would reach another.
std::string productKey(lua_State* state, int index, const char* function) {
  const std::string product = CLuaValue(state, index).ToCString();
  if (product.empty() || product.find('\\') != std::string::npos)
    badArguments("the product name must not be empty or hold a backslash", function);
  return std::string(kInstallerKey) + "\\" + product;
}

void checkProductAndTable(lua_State* state, const char* function) {
  if (lua_gettop(state) != 2) badArguments("incorrect number of parameters", function);
  if (!IsTextLike(state, 1)) badArguments("the first parameter should be a string", function);
  if (!lua_istable(state, 2)) badArguments("the second parameter should be a table", function);
}

void checkOneText(lua_State* state, const char* function) {
  if (lua_gettop(state) != 1) badArguments("incorrect number of parameters", function);
  if (!IsTextLike(state, 1)) badArguments("the first parameter should be a string", function);
}

// The machine-wide store counts for a policy only when nobody but root could have written it.
bool ownedByRootAlone(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool machineHiveIsRootsAlone() {
  const std::string folder = platform::registry::hiveDirectory(platform::registry::Hive::LocalMachine);
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownedByRootAlone(folder)) return false;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool alone = true;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!ownedByRootAlone(folder + "/" + name)) alone = false;
  }
  ::closedir(dir);
  return alone;
}

// The marker file counts when this user or root made it: in a shared temporary folder anyone could.
bool markerCounts(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return true;
  log().Warning("CBootstrapCmd::LuaRebootCheck: ignoring %s: it belongs to another user", path.c_str());
  return false;
}

bool isSupported(const std::vector<uint32_t>& supported, uint32_t id) {
  for (uint32_t s : supported) {
    if (s == id) return true;
  }
  return false;
}

}  // namespace

// ---- registry ----

int CBootstrapCmd::LuaReadRegistry(lua_State* state) {
  FromState(state);
  const std::string hive = argText(state, 1);
  const std::string key = argText(state, 2);
  const std::string value = argText(state, 3);
  if (hive.empty() || key.empty() || value.empty()) {
    log().Error("CBootstrapCmd::LuaReadRegistryOne of the lua arguments is empty!");
    return 0;
  }
  const CRegistryKey::Key* root = nullptr;
  if (platform::text::equalsIgnoreCase(hive, "HKLM")) {
    root = &CRegistryKey::kLocalMachine;
  } else if (platform::text::equalsIgnoreCase(hive, "HKCU")) {
    root = &CRegistryKey::kCurrentUser;
  } else if (platform::text::equalsIgnoreCase(hive, "HKCR")) {
    root = &CRegistryKey::kClassesRoot;
  } else {
    log().Error("CBootstrapCmd::LuaReadRegistry: '%s' is an unsupported registry hive", hive.c_str());
    return 0;
  }
  std::string text;
  try {
    // Reading needs no write right: a user without one still reads the machine's values.
    const CRegistryKey registry(root, CRegistryKey::kKeyRead);
    if (!registry.ValueExists(key, value)) {
      log().Warning("CBootstrapCmd::LuaReadRegistry: registry value '%s\\%s:%s' does not exist.",
                    hive.c_str(), key.c_str(), value.c_str());
      return 0;
    }
    text = registry.ReadString(key, value);
  } catch (const CFatalException&) {
    log().Warning("CBootstrapCmd::LuaReadRegistry: error trying to read registry value %s\\%s:%s.",
                  hive.c_str(), key.c_str(), value.c_str());
    return 0;
  }
  CLuaStateRef(state).PushWideString(text);
  return 1;
}

// ---- reboot ----

int CBootstrapCmd::LuaRebootCheck(lua_State* state) {
  FromState(state);
  CFilePath file(CFilePath::GetSystemPath(0));
  file.Append(kRebootMarker);
  bool pending = markerCounts(file);
  log().Info("CBootstrapCmd::LuaRebootCheck: Reboot file[%s]=%d", file.c_str(), pending ? 1 : 0);
  if (!pending) {
    try {
      pending = CRegistryKey(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead)
                    .ValueExists(kRebootKey, kRebootValue);
    } catch (const CFatalException&) {
      pending = false;
    }
    log().Info("CBootstrapCmd::LuaRebootCheck: Registry [HKLM %s][%s]=%d", kRebootKey, kRebootValue,
               pending ? 1 : 0);
  }
  lua_pushboolean(state, pending ? 1 : 0);
  return 1;
}

int CBootstrapCmd::LuaSetRebootFlag(lua_State* state) {
  FromState(state);
  WriteRebootFlag();
  return 0;
}

int CBootstrapCmd::LuaStartReboot(lua_State* state) {
  CBootstrapCmd* command = FromState(state);
  // The run's clean-up would remove the output folder under the page and the waiting script.
  if (refusedFromPageCode("CBootstrapCmd::LuaStartReboot")) return 0;
  const bool writeResume = lua_type(state, 1) == LUA_TBOOLEAN ? lua_toboolean(state, 1) != 0 : true;
  const bool rebootNow = lua_type(state, 2) == LUA_TBOOLEAN ? lua_toboolean(state, 2) != 0 : false;
  command->HandleReboot(writeResume, rebootNow, CommandLine().ArgumentsWith(argText(state, 3)));
}

// ---- rights ----

int CBootstrapCmd::LuaVerifyUserIsAdmin(lua_State* state) {
  FromState(state);
  bool policy = false;
  try {
    // Only the machine's policy counts, and only from a store nobody but root could have written: a user's
    // own store would let every user grant themselves the right.
    const CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead);
    if (machine.KeyExists(kPolicyKey) && machine.ValueExists(kPolicyKey, kPolicyValue)) {
      if (!machineHiveIsRootsAlone()) {
        log().Warning(
            "CBootstrapCmd::LuaVerifyUserIsAdmin: ignoring %s: the machine store is not root's alone",
            kPolicyValue);
      } else {
        policy = machine.ReadDword(kPolicyKey, kPolicyValue) == 1;
      }
    }
  } catch (const CFatalException&) {
    throw CFatalException(kErrRights, lastError());
  }
  if (policy || platform::system::isAdministrator()) return 0;
  throw CFatalException(kErrRights, platform::system::kErrorAccessDenied);
}

// ---- locale ----

int CBootstrapCmd::LuaInitializeLocale(lua_State* state) {
  FromState(state);
  std::vector<uint32_t> supported;
  for (int i = 1, n = lua_gettop(state); i <= n; ++i) {
    if (lua_isnumber(state, i)) supported.push_back(static_cast<uint32_t>(lua_tointeger(state, i)));
  }
  uint32_t requested = platform::system::userDefaultLocaleId();

  const CRegistryKey user(CRegistryKey::kCurrentUser, CRegistryKey::kKeyRead);
  if (user.ValueExists(kDesktopKey, kPreferredLanguages)) {
    const std::string preferred = user.ReadString(kDesktopKey, kPreferredLanguages);
    log().Info("CBootstrapCmd::LuaInitializeLocale: preferredUILanguage: %s", preferred.c_str());
    if (preferred.find("ja-") != std::string::npos) {
      requested = 1041;
      log().Info("CBootstrapCmd::LuaInitializeLocale: requestedLocale set as %d (Japanese)", 1041);
    } else if (preferred.find("en-") != std::string::npos) {
      requested = 1033;
      log().Info("CBootstrapCmd::LuaInitializeLocale: requestedLocale set as %d (English)", 1033);
    }
  }

  uint32_t selected = 0;
  const CCommandLine& cl = CommandLine();
  if (cl.HasOption(Options::Lang)) {
    const std::string text = TrimQuotesAndBlanks(cl.GetOptionValue(Options::Lang));
    log().Info("CBootstrapCmd::LuaInitializeLocale: Locale requested from command line: %s", text.c_str());
    const int32_t number = ToInt(text);
    if (number >= 1) {
      requested = static_cast<uint32_t>(number);
      if (isSupported(supported, requested)) {
        selected = requested;
        log().Info(
            "CBootstrapCmd::LuaInitializeLocale: Locale selected: %d (exact match from Supported Locales)",
            static_cast<int>(selected));
      }
    } else {
      for (uint32_t id : supported) {
        const auto info = platform::system::localeInfo(id);
        if (!info) continue;
        for (const char* name :
             {info->localizedName, info->englishName, info->abbreviation, info->nativeName}) {
          if (platform::text::equalsIgnoreCase(text, name)) {
            selected = id;
            log().Info("CBootstrapCmd::LuaInitializeLocale: Locale selected: %s, %d", name,
                       static_cast<int>(id));
            break;
          }
        }
        if (selected) break;
      }
    }
  }

  if (!selected && requested != 3076 && requested != 1028) {
    for (uint32_t id : supported) {
      if (platform::system::primaryLanguage(id) == platform::system::primaryLanguage(requested)) {
        selected = id;
        log().Info("CBootstrapCmd::LuaInitializeLocale: Locale selected: %d (Primary Language match found)",
                   static_cast<int>(id));
        break;
      }
    }
  }
  if (!selected) {
    log().Warning("CBootstrapCmd::LuaInitializeLocale: %d is not a suppported locale, defaulting to %d",
                  static_cast<int>(requested), 1033);
    selected = 1033;
  }

  CAppState& app = *CAppState::GetInstance();
  app.localeId = selected;
  app.languageId = static_cast<uint16_t>(selected & 0xFFFF);
  SaveSetting("locale", std::to_string(selected));
  SaveSetting("langid", std::to_string(selected & 0xFFFF));
  if (const auto info = platform::system::localeInfo(selected)) SaveSetting("language", info->abbreviation);
  return 0;
}

// ---- products, features and stored settings ----

int CBootstrapCmd::LuaGetInstalledProducts(lua_State* state) {
  FromState(state);
  std::vector<std::string> names;
  const CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead);
  if (machine.KeyExists(kInstallerKey)) {
    // The store's own list: a product name holding a comma stays one name.
    if (platform::registry::enumSubKeys(machine.OpenKey(kInstallerKey), &names) != 0) names.clear();
  }
  lua_createtable(state, 0, static_cast<int>(names.size()));
  for (const std::string& name : names) {
    lua_pushlstring(state, name.data(), name.size());
    CLuaStateRef(state).PushWideString(name);
    lua_settable(state, -3);
  }
  return 1;
}

int CBootstrapCmd::LuaGetFeatureInfo(lua_State* state) {
  const char* function = "CBootstrapCmd::LuaGetFeatureInfo";
  log().Info("*** Executing %s", function);
  FromState(state);
  checkProductAndTable(state, function);
  const std::string key = productKey(state, 1, function) + "\\Features";
  const CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead);
  for (const auto& [name, stored] : machine.EnumStringValuePairs(key)) {
    lua_pushlstring(state, name.data(), name.size());
    lua_gettable(state, 2);
    if (lua_isnil(state, -1)) {
      lua_pop(state, 1);
      continue;
    }
    if (!lua_istable(state, -1)) throw CFatalException(kErrLua, "Invalid Table", lastError());
    const CLuaTable feature(state, -1);
    const std::string folder = SplitRight(stored, ';');
    // A feature stored privately (EnumStringValuePairs made it a secret of the run) keeps its folder secret
    // on its own too, wherever the script puts it; one that held a plain value given where passwords arrive
    // is masked where it stands bounded, as it was then.
    if (IsSecretValue(stored))
      RegisterSecretValue(folder);
    else if (machine.IsStoredBounded(key, name))
      RegisterSecretValue(folder, SecretReach::kBounded);
    feature.SetBoolean("bSelected", ToBool(SplitLeft(stored, ';')));
    feature.SetString("sInstallDir", folder);
    lua_pop(state, 1);
    log().Info("  Restore Feature[%s][%s]", name.c_str(), stored.c_str());
  }
  return 0;
}

int CBootstrapCmd::LuaPersistFeatureInfo(lua_State* state) {
  const char* function = "CBootstrapCmd::LuaPersistFeatureInfo";
  log().Info("*** Executing %s", function);
  FromState(state);
  checkProductAndTable(state, function);
  const std::string key = productKey(state, 1, function) + "\\Features";
  const CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess);
  const CLuaTable features(state, 2);
  features.Begin();
  while (features.Next()) {
    // The value is at -2, a copy of the key at -1.
    const std::string name = CLuaValue(state, -1).ToCString();
    if (!lua_istable(state, -2)) throw CFatalException(kErrLua, "Invalid Table", lastError());
    lua_getfield(state, -2, "bSelected");
    const bool selected = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
    lua_getfield(state, -2, "sInstallDir");
    const std::string folder = IsTextLike(state, -1) ? CLuaValue(state, -1).ToCString() : std::string();
    lua_pop(state, 1);
    const std::string data = std::string(selected ? "1" : "0") + ";" + folder;
    // A folder that holds a secret is read back as one; one that holds a plain value of /z keeps its
    // bounded masking.
    machine.WriteSetting(key, name, data, false, false);
    log().Info("  Persist Feature[%s][%s]", name.c_str(), data.c_str());
  }
  return 0;
}

int CBootstrapCmd::LuaGetStoredSetting(lua_State* state) {
  const char* function = "CBootstrapCmd::LuaGetStoredSetting";
  FromState(state);
  if (lua_gettop(state) != 2) badArguments("incorrect number of parameters", function);
  if (!IsTextLike(state, 1)) badArguments("the first parameter should be a string", function);
  if (!IsTextLike(state, 2)) badArguments("the second parameter should be a string", function);
  const std::string key = productKey(state, 1, function);
  const std::string name = CLuaValue(state, 2).ToCString();
  const CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead);
  // What a product stored privately may be a password: ReadString makes it a secret of the run, so wherever
  // the script puts it, it is masked. What the store keeps readable by every user is no secret, unless it was
  // a plain value given where passwords arrive: that is masked where it stands bounded, as it was then.
  const std::string value = machine.ValueExists(key, name) ? machine.ReadString(key, name) : std::string();
  if (machine.IsStoredBounded(key, name)) RegisterSecretValue(value, SecretReach::kBounded);
  CLuaStateRef(state).PushWideString(value);
  return 1;
}

int CBootstrapCmd::LuaGetAllStoredSettings(lua_State* state) {
  const char* function = "CBootstrapCmd::LuaGetAllStoredSettings";
  FromState(state);
  checkOneText(state, function);
  const std::string key = productKey(state, 1, function);
  const CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead);
  // What a product stored privately may be a password under any name (EnumStringValuePairs makes it a secret
  // of the run): its values never reach the log. What every user may read is no secret, unless it was a
  // plain value given where passwords arrive: saved as one again, it is masked where it stands bounded.
  for (const auto& [name, value] : machine.EnumStringValuePairs(key))
    SaveSetting(name, value,
                HoldsSecretValue(value) || IsSecretName(name) || machine.IsStoredBounded(key, name));
  return 0;
}

int CBootstrapCmd::LuaRemoveAllStoredSettings(lua_State* state) {
  const char* function = "CBootstrapCmd::LuaRemoveAllStoredSettings";
  FromState(state);
  checkOneText(state, function);
  const std::string key = productKey(state, 1, function);
  const CRegistryKey reader(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead);
  if (!reader.KeyExists(key)) return 0;
  CRegistryKey(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess).DeleteKeyTree(key.c_str());
  // A store this user may not change hides the key from a full-access open: that is no success.
  if (reader.KeyExists(key)) throw CFatalException(kErrRegDelete, key, platform::system::kErrorAccessDenied);
  return 0;
}

int CBootstrapCmd::LuaPersistSettings(lua_State* state) {
  const char* function = "CBootstrapCmd::LuaPersistSettings";
  FromState(state);
  const int n = lua_gettop(state);
  if (n < 2) badArguments("incorrect number of parameters", function);
  const std::string key = productKey(state, 1, function);
  const CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess);
  for (int i = 2; i <= n; ++i) {
    const std::string name = CLuaValue(state, i).ToCString();
    machine.WriteSetting(key, name, GetSetting(name, std::string()), IsSecretName(name),
                         IsSecretSetting(name));
  }
  return 0;
}

int CBootstrapCmd::LuaSaveMsiCommandLineValues(lua_State* state) {
  FromState(state);
  const CCommandLine& cl = CommandLine();
  if (!cl.HasOption(Options::MsiArgs)) return 0;
  log().Info("CBootstrapCmd::LuaSaveMsiCommandLineValues:Saving command line MSI arguments");
  // Each value of the option (`/v A=1 B=2`) is read in turn, without its own quotes, as a comma list
  // (`/v A=1,B=2`); the option's value as a whole would run the quoted values together into one item.
  CDelimitedListReader values(cl.GetOptionValue(Options::MsiArgs));
  for (std::string quoted = values.Begin(); !values.IsEnd(); quoted = values.Next()) {
    CDelimitedListReader reader(Unquote(quoted));
    for (std::string item = reader.Begin(); !reader.IsEnd(); item = reader.Next()) {
      const std::string text = Unquote(item);
      // The first run of characters other than "=" is the name, the next one the value.
      const size_t nameStart = text.find_first_not_of('=');
      if (nameStart == std::string::npos) continue;
      const size_t nameEnd = text.find('=', nameStart);
      const std::string name = text.substr(nameStart, nameEnd - nameStart);
      std::string value;
      if (nameEnd != std::string::npos) {
        const size_t valueStart = text.find_first_not_of('=', nameEnd);
        if (valueStart != std::string::npos)
          value = text.substr(valueStart, text.find('=', valueStart) - valueStart);
      }
      WarnIfSeveralEquals("CBootstrapCmd::LuaSaveMsiCommandLineValues", name, text.substr(nameStart));
      // MSI arguments carry passwords and keys under any name; a folder path under a plain one is none.
      SaveSetting(name, value, !IsPlainFolderPath(name, value));
    }
  }
  return 0;
}

// ---- paths ----

int CBootstrapCmd::LuaExpandPath(lua_State* state) {
  FromState(state);
  checkOneText(state, "CBootstrapCmd::LuaExpandPath");
  CFilePath path(CLuaValue(state, 1).ToCString());
  path.ExpandFolderNames();
  CLuaStateRef(state).PushWideString(path);
  return 1;
}

int CBootstrapCmd::LuaSanitizePath(lua_State* state) {
  FromState(state);
  checkOneText(state, "CBootstrapCmd::LuaSanitizePath");
  const std::string path = CLuaValue(state, 1).ToCString();
  std::string result;
  for (size_t i = 0; i < path.size(); ++i) {
    result += path[i];
    if (path[i] == '\\' && i + 1 < path.size() && path[i + 1] == '\\') ++i;
  }
  // A network path's leading pair has become one backslash: it gets its pair back.
  if (!result.empty() && result[0] == '\\' && (result.size() == 1 || result[1] != '\\'))
    result.insert(0, 1, '\\');
  CLuaStateRef(state).PushWideString(result);
  return 1;
}

int CBootstrapCmd::LuaCheckForTrelldConfigFiles(lua_State* state) {
  FromState(state);
  CFilePath path("%COMMON_APPDATA%/Korvane/trelld/backup");
  path.ExpandFolderNames();
  log().Info("CBootstrapCmd::LuaCheckForTrelldConfigFiles: path = %s", path.c_str());
  if (!path.Exists()) {
    log().Info("CBootstrapCmd::LuaCheckForTrelldConfigFiles: path does not exist.");
    return 0;
  }
  if (::chdir(path.c_str()) != 0) {
    log().Info("CBootstrapCmd::LuaCheckForTrelldConfigFiles: SetCurrentDirectory() failed with error: %d",
               static_cast<int>(platform::system::setLastErrorFromErrno()));
    return 0;
  }
  if (CFilePath("config.xml").Exists()) SaveSetting("trelld_settings_exist", "1");
  return 0;
}

// ---- events and ports ----

int CBootstrapCmd::LuaWaitOnNamedEvent(lua_State* state) {
  const char* function = "CBootstrapCmd::LuaWaitOnNamedEvent";
  FromState(state);
  if (lua_gettop(state) != 2) badArguments("incorrect number of parameters", function);
  if (!IsTextLike(state, 1)) badArguments("the first parameter should be a string", function);
  if (!lua_isnumber(state, 2)) badArguments("the second parameter should be an integer", function);
  const std::string name = CLuaValue(state, 1).ToCString();
  const int64_t milliseconds = static_cast<int64_t>(lua_tointeger(state, 2));
  log().Info("Waiting on %s for %d", name.c_str(), static_cast<int>(milliseconds));
  platform::system::NamedEvent event;
  if (!event.open(name)) {
    log().Warning("CBootstrapCmd::LuaWaitOnNamedEvent: the event %s could not be opened (error %d)",
                  name.c_str(), static_cast<int>(lastError()));
    return 0;
  }
  {
    // Nothing of the script state is needed while waiting: the page and the settings stay reachable. A
    // stop request ends the wait.
    CScriptStateUnlock release;
    event.wait(milliseconds, [] { return CLuaEnvironment::StopRequested(); });
  }
  CLuaEnvironment::RaiseKeptError();
  return 0;
}

int CBootstrapCmd::LuaIsPortInUse(lua_State* state) {
  const char* function = "CBootstrapCmd::LuaIsPortInUse";
  CBootstrapCmd* command = FromState(state);
  if (lua_gettop(state) != 1) badArguments("incorrect number of parameters", function);
  if (!lua_isnumber(state, 1)) badArguments("the first parameter should be a number", function);
  const auto port = static_cast<int32_t>(lua_tointeger(state, 1));
  const std::string path = command->GetPackageManager().GetFile(kPortLibrary, nullptr, nullptr);
  log().Info("CBootstrapCmd::LuaIsPortInUse: attempt to load library [%s]", path.c_str());
  COperationModule library(path, 0);
  log().Info("CBootstrapCmd::LuaIsPortInUse: loading function [%s]", kPortFunction);
  using PortTest = int32_t (*)(int32_t);
  const auto test = reinterpret_cast<PortTest>(library.GetProcA(kPortFunction));
  const int32_t result = test(port);
  log().Info("CBootstrapCmd::LuaIsPortInUse: Port %d is%s in use", static_cast<int>(port),
             result ? "" : " not");
  library.Free();
  lua_pushinteger(state, result);
  return 1;
}
