#pragma once

// Where things live on this machine: temporary, runtime and XDG folders.

#include <string>

// Where things live on this machine: the temporary, runtime and XDG folders, the program file.
// Folders are returned without a trailing slash unless stated.
namespace platform::system {

// TMPDIR when it names a directory, else /tmp.
std::string temporaryDirectory();

// XDG_RUNTIME_DIR when it is a private folder of this user; otherwise a 0700 folder of this user under the
// temporary folder, created on first use and checked for owner and mode. Empty when neither can be had.
std::string runtimeDirectory();

// The user's home folder (HOME, else the password database).
std::string homeDirectory();

// The XDG base folders with their standard defaults.
std::string xdgConfigHome();
std::string xdgDataHome();
std::string xdgStateHome();
std::string xdgCacheHome();

// A user folder of xdg-user-dirs ("DESKTOP", "DOCUMENTS", "MUSIC", "PICTURES", "VIDEOS", "TEMPLATES",
// "DOWNLOAD", "PUBLICSHARE"): the environment variable XDG_<NAME>_DIR, then user-dirs.dirs, then
// $HOME/<Default>.
std::string xdgUserDirectory(const std::string& name);

// The running program's full path (/proc/self/exe).
std::string programPath();

// The current directory; empty when it cannot be read.
std::string currentDirectory();

// This boot's id (/proc/sys/kernel/random/boot_id); a fixed text when the system does not give one.
std::string bootId();

// True when `path` is a directory (not a link) owned by `uid` that neither group nor others may write.
bool isPrivateDirectory(const std::string& path, unsigned uid);

}  // namespace platform::system
