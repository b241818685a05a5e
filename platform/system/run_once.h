#pragma once

// Programs started once at the user's next log-in: an entry of the desktop's autostart folder
// ($XDG_CONFIG_HOME/autostart), which the started program removes again itself.

#include <string>
#include <vector>

namespace platform::system {

// The entry's file for a name: the name's letters and digits in lower case, other characters as "-",
// ".desktop" appended.
std::string runOnceEntryPath(const std::string& name);

// The Exec line of a command: each argument in double quotes where the desktop-entry rules need them ("\",
// "\"", "`" and "$" escaped inside), "%" doubled, then backslashes escaped as the entry's strings require.
// Empty when an argument holds a control character, which no entry can carry.
std::string desktopExecLine(const std::vector<std::string>& argv);

// Writes (replaces) the entry that starts `argv` once; written to a temporary file and renamed, mode
// 0600. False with the last error set when it could not be written.
bool writeRunOnceEntry(const std::string& name, const std::vector<std::string>& argv);

// Removes the entry; true when it is gone (or never was).
bool removeRunOnceEntry(const std::string& name);

}  // namespace platform::system
