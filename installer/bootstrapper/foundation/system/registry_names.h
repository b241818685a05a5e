#pragma once

// The registry keys and values the installer keeps, and the log-in entry of a run that ends for a reboot.

// HKLM: one subkey per installed product (its stored settings, and its "Features" subkey); HKCU: the
// command line a resumed start runs with.
inline constexpr const char* kCompanyKey = "Software\\Korvane, Inc.";
inline constexpr const char* kInstallerKey = "Software\\Korvane, Inc.\\Installer";
// HKLM, below a product's key: a DWORD under the name of each stored setting that is a plain value given
// where passwords arrive (/z, /v) or holds one. Stored where every user may read it, such a value is masked
// where it stands bounded in every run that reads it back, as in the run that stored it; any other stored
// setting every user may read is no secret.
inline constexpr const char* kBoundedSettingsKey = "Bounded Settings";
inline constexpr const char* kResumeValue = "KBootResume";

// HKLM, volatile: a reboot is pending until the machine restarts.
inline constexpr const char* kRebootKey = "Software\\Korvane, Inc.\\NeedReboot";
inline constexpr const char* kRebootValue = "KBoot";

// The entry that starts the program once with /resume at the user's next log-in.
inline constexpr const char* kRunOnceEntryName = "Korvane Run Installer After Reboot";
