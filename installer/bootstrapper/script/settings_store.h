#pragma once

// The script's settings table "gSettingsDB".

#include <string>

struct lua_State;

// The settings table "gSettingsDB" of the script state held in CAppState. Without a state they do nothing,
// give false or give the default. Values are stored as wide text. A value saved as `secret` (it came from
// /z, /v or the stored settings, where passwords arrive under any key name) marks its key: from then on
// the key's value is masked in every log line, as is that of a key whose name names a secret. The value
// itself is masked in other texts too: a value under a secret name wherever it stands, any other where it
// stands bounded (secret_values.h).
void SaveSetting(const std::string& key, const std::string& value, bool secret = false);
bool IsSecretSetting(const std::string& key);
void DeleteSetting(const std::string& key);
bool HasSetting(const std::string& key);
std::string GetSetting(const std::string& key, const std::string& defaultValue);

// The settings as they stood at the last snapshot, for a thread that cannot reach the script state (see
// CDetachedScriptState). TakeSettingsSnapshot copies the table's text values and the secret marks; call it
// holding the script state lock (the operation runner does, as each operation starts and ends; SaveSetting
// and DeleteSetting keep it current for their key). NewStateFromSettingsSnapshot makes a state of its own
// whose settings table holds the snapshot (lua_close it when done; null when no state could be made).
void TakeSettingsSnapshot();
// Takes the snapshot again when the settings table changed since the last one (the script wrote it
// directly, or replaced it); a comparison of the values as they stand when it did not. The script's hook
// calls it with the Lua thread that runs, holding the script state lock (without the lock it does nothing).
void RefreshSettingsSnapshot(lua_State* state);
lua_State* NewStateFromSettingsSnapshot();
