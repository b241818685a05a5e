// The settings table scripts read and write ("gSettingsDB"), and the keys whose values are kept secret.
#include "installer/bootstrapper/script/settings_store.h"

#include <lua.hpp>
#include <map>
#include <mutex>
#include <set>

#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "installer/bootstrapper/script/lua_values.h"
#include "installer/bootstrapper/script/script_lock.h"

namespace {

const char kSettingsTable[] = "gSettingsDB";
// Keys whose values came from where secrets come (/z, /v, stored settings), kept in the Lua registry
// where scripts cannot reach them; the mark outlives later writes of the key.
const char kSecretKeys[] = "korvane.secretSettings";
// The settings table's values as the last snapshot saw them (the raw values, under their keys), the table
// itself under `true` and the number of entries under `false`: a cheap comparison tells whether the script
// has changed the table since.
const char kSnapshotShadow[] = "korvane.settingsShadow";

// The last snapshot of the settings (TakeSettingsSnapshot), under its own lock: it is read by a thread that
// cannot take the script state lock.
std::mutex g_snapshotLock;
std::map<std::string, std::string> g_snapshot;
std::set<std::string> g_snapshotSecret;

// The state the calling thread's settings live in: its own (CDetachedScriptState), else the script's.
lua_State* settingsState() {
  if (lua_State* own = CDetachedScriptState::Current()) return own;
  CAppState* state = CAppState::GetInstance();
  return state ? state->luaState.load() : nullptr;
}

bool isMarkedSecret(lua_State* state, const std::string& key) {
  lua_getfield(state, LUA_REGISTRYINDEX, kSecretKeys);
  bool marked = false;
  if (lua_istable(state, -1)) {
    lua_getfield(state, -1, key.c_str());
    marked = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
  }
  lua_pop(state, 1);
  return marked;
}

void markSecret(lua_State* state, const std::string& key) {
  lua_getfield(state, LUA_REGISTRYINDEX, kSecretKeys);
  if (!lua_istable(state, -1)) {
    lua_pop(state, 1);
    lua_createtable(state, 0, 4);
    lua_pushvalue(state, -1);
    lua_setfield(state, LUA_REGISTRYINDEX, kSecretKeys);
  }
  lua_pushboolean(state, 1);
  lua_setfield(state, -2, key.c_str());
  lua_pop(state, 1);
}

std::string shown(lua_State* state, const std::string& key, const std::string& value) {
  return IsSecretName(key) || isMarkedSecret(state, key) ? std::string(kMaskedValue) : ShownValue(value);
}

// Pushes the settings table, creating it when `create` is set; false (nothing pushed) otherwise.
bool pushSettings(lua_State* state, bool create) {
  lua_getfield(state, LUA_GLOBALSINDEX, kSettingsTable);
  if (lua_istable(state, -1)) return true;
  lua_pop(state, 1);
  if (!create) return false;
  lua_createtable(state, 0, 0);
  lua_setfield(state, LUA_GLOBALSINDEX, kSettingsTable);
  lua_getfield(state, LUA_GLOBALSINDEX, kSettingsTable);
  return true;
}

// Keeps the snapshot current for one key the script state was just changed in (not from a thread of its
// own, whose state is not the script's).
void snapshotKey(const std::string& key, const std::string* value, bool secret) {
  if (CDetachedScriptState::Current()) return;
  std::lock_guard<std::mutex> hold(g_snapshotLock);
  if (value)
    g_snapshot[key] = *value;
  else
    g_snapshot.erase(key);
  if (secret) g_snapshotSecret.insert(key);
}

}  // namespace

void SaveSetting(const std::string& key, const std::string& value, bool secret) {
  lua_State* state = settingsState();
  if (!state) return;
  CScriptStateLock hold;
  const int top = lua_gettop(state);
  // A value under a secret name is a secret whoever gives it (the script, a page, the command line).
  const bool named = IsSecretName(key);
  secret = secret || named;
  if (secret) {
    markSecret(state, key);
    // Copied to another key, returned by page code or put in an error text, the value stays masked: a
    // secret wherever it stands, a plain key's value where it stands bounded.
    RegisterSecretValue(value, named ? SecretReach::kEverywhere : SecretReach::kBounded);
  }
  pushSettings(state, true);
  CLuaTable(state, -1).SetString(key, value);
  lua_settop(state, top);
  snapshotKey(key, &value, secret);
  CLog::GetInstance()->Info("SaveSetting: Wrote setting '%s', value '%s'", ShownValue(key).c_str(),
                            shown(state, key, value).c_str());
}

bool IsSecretSetting(const std::string& key) {
  if (IsSecretName(key)) return true;
  lua_State* state = settingsState();
  if (!state) return false;
  CScriptStateLock hold;
  return isMarkedSecret(state, key);
}

void DeleteSetting(const std::string& key) {
  lua_State* state = settingsState();
  if (!state) return;
  CScriptStateLock hold;
  const int top = lua_gettop(state);
  if (!pushSettings(state, false)) return;
  lua_pushnil(state);
  lua_setfield(state, -2, key.c_str());
  lua_settop(state, top);
  snapshotKey(key, nullptr, false);
  CLog::GetInstance()->Info("DeleteSetting: Deleted setting '%s'", key.c_str());
}

bool HasSetting(const std::string& key) {
  lua_State* state = settingsState();
  if (!state) return false;
  CScriptStateLock hold;
  const int top = lua_gettop(state);
  if (!pushSettings(state, false)) {
    CLog::GetInstance()->Info("HasSetting: global setting db does not exist");
    return false;
  }
  lua_getfield(state, -1, key.c_str());
  const bool present = IsTextLike(state, -1);
  lua_settop(state, top);
  if (!present)
    CLog::GetInstance()->Info("HasSetting: setting [%s] does not exist or is not a string", key.c_str());
  return present;
}

std::string GetSetting(const std::string& key, const std::string& defaultValue) {
  lua_State* state = settingsState();
  if (!state) return defaultValue;
  CScriptStateLock hold;
  const int top = lua_gettop(state);
  pushSettings(state, true);
  CLuaTable table(state, -1);
  bool stored = false;
  if (!IsTextLike(state, table.GetField(key).GetIndex())) {
    lua_pop(state, 1);
    table.SetString(key, defaultValue);
    table.GetField(key);
    stored = true;
  }
  const std::string value = CLuaValue(state, -1).ToCString();
  lua_settop(state, top);
  // A default just stored is a setting like any other.
  if (stored) snapshotKey(key, &value, false);
  CLog::GetInstance()->Info("GetSetting: Read setting '%s', value '%s'", ShownValue(key).c_str(),
                            shown(state, key, value).c_str());
  return value;
}

namespace {

// `state` is the script state or one of its threads (the one that runs now: a hook's).
void takeSnapshot(lua_State* state) {
  CScriptStateLock hold;
  std::map<std::string, std::string> values;
  std::set<std::string> secret;
  const int top = lua_gettop(state);
  if (lua_checkstack(state, 8)) {
    // The shadow the next comparison (RefreshSettingsSnapshot) is made against.
    lua_createtable(state, 0, 8);
    const int shadow = lua_gettop(state);
    lua_pushvalue(state, shadow);
    lua_setfield(state, LUA_REGISTRYINDEX, kSnapshotShadow);
    // Only string keys: lua_next must see its key unchanged, and the values are read as GetSetting reads
    // them.
    if (pushSettings(state, false)) {
      lua_pushboolean(state, 1);
      lua_pushvalue(state, -2);
      lua_rawset(state, shadow);
      for (lua_pushnil(state); lua_next(state, -2) != 0; lua_pop(state, 1)) {
        if (lua_type(state, -2) == LUA_TSTRING && IsTextLike(state, -1)) {
          lua_pushvalue(state, -2);
          lua_pushvalue(state, -2);
          lua_rawset(state, shadow);
          values[lua_tostring(state, -2)] = CLuaValue(state, -1).ToCString();
        }
      }
    }
    lua_pushboolean(state, 0);
    lua_pushinteger(state, static_cast<lua_Integer>(values.size()));
    lua_rawset(state, shadow);
    lua_settop(state, top);
    lua_getfield(state, LUA_REGISTRYINDEX, kSecretKeys);
    if (lua_istable(state, -1)) {
      for (lua_pushnil(state); lua_next(state, -2) != 0; lua_pop(state, 1)) {
        if (lua_type(state, -2) == LUA_TSTRING && lua_toboolean(state, -1))
          secret.insert(lua_tostring(state, -2));
      }
    }
    lua_settop(state, top);
  }
  std::lock_guard<std::mutex> snapshot(g_snapshotLock);
  g_snapshot = std::move(values);
  g_snapshotSecret = std::move(secret);
}

}  // namespace

void TakeSettingsSnapshot() {
  lua_State* state = settingsState();
  if (!state || CDetachedScriptState::Current()) return;
  takeSnapshot(state);
}

void RefreshSettingsSnapshot(lua_State* state) {
  if (!state || !CScriptStateLock::IsHeld()) return;
  const int top = lua_gettop(state);
  if (!lua_checkstack(state, 6)) return;
  bool changed = false;
  lua_getfield(state, LUA_REGISTRYINDEX, kSnapshotShadow);
  const int shadow = lua_gettop(state);
  if (!lua_istable(state, shadow)) {
    changed = true;
  } else {
    lua_getfield(state, LUA_GLOBALSINDEX, kSettingsTable);
    const int settings = lua_gettop(state);
    lua_pushboolean(state, 1);
    lua_rawget(state, shadow);
    const bool sameTable =
        lua_istable(state, settings) ? lua_rawequal(state, -1, settings) != 0 : lua_isnil(state, -1);
    lua_pop(state, 1);
    if (!sameTable) {
      changed = true;
    } else if (lua_istable(state, settings)) {
      lua_Integer entries = 0;
      for (lua_pushnil(state); !changed && lua_next(state, settings) != 0; lua_pop(state, 1)) {
        if (lua_type(state, -2) != LUA_TSTRING || !IsTextLike(state, -1)) continue;
        ++entries;
        lua_pushvalue(state, -2);
        lua_rawget(state, shadow);
        changed = lua_rawequal(state, -1, -2) == 0;
        lua_pop(state, 1);
      }
      if (!changed) {
        lua_pushboolean(state, 0);
        lua_rawget(state, shadow);
        changed = lua_tointeger(state, -1) != entries;
      }
    }
  }
  lua_settop(state, top);
  if (changed) takeSnapshot(state);
}

lua_State* NewStateFromSettingsSnapshot() {
  std::map<std::string, std::string> values;
  std::set<std::string> secret;
  {
    std::lock_guard<std::mutex> snapshot(g_snapshotLock);
    values = g_snapshot;
    secret = g_snapshotSecret;
  }
  lua_State* state = luaL_newstate();
  if (!state) return nullptr;
  luaL_openlibs(state);
  pushSettings(state, true);
  const CLuaTable table(state, -1);
  for (const auto& [key, value] : values) table.SetString(key, value);
  lua_pop(state, 1);
  for (const std::string& key : secret) markSecret(state, key);
  return state;
}
