#pragma once

// A program's own settings file: "<key> = <value>" lines in $XDG_CONFIG_HOME/<program>/<program>.conf
// overriding the program's compiled defaults. The file may hold secrets, so it is read only when it is a
// regular file (not a link) of the running user that no one else may read or write (mode 0600); values are
// never repeated in a warning.

#include <functional>
#include <map>
#include <string>

namespace platform::system {

// $XDG_CONFIG_HOME/<program>/<program>.conf
std::string settingsFilePath(const std::string& program);

// Takes one value; false when the value is not acceptable (the line is then reported and not used).
using SettingHandler = std::function<bool(const std::string& value)>;

// Reads `path` and hands each "key = value" line (blanks around key and value removed; blank lines and
// lines starting with "#" or ";" skipped) to the handler of its key. A missing file changes nothing and
// warns nothing. A file that is not owner-only, or cannot be read, is ignored with a warning; lines with an
// unknown key, no "=" or a refused value are reported by number. `warning` gets the message (empty when
// there is none); it names the file and line numbers, never a value.
void loadSettingsFile(const std::string& path, const std::map<std::string, SettingHandler>& handlers,
                      std::string* warning);

// A whole decimal (or 0x-prefixed hexadecimal) number within [min, max].
bool parseSettingInteger(const std::string& text, long long min, long long max, long long* out);

}  // namespace platform::system
