#pragma once

// The registry keys and values the installer keeps, and the log-in entry of a run that ends for a reboot.

// HKLM: one subkey per installed product (its stored settings, and its "Features" subkey); HKCU: the
// command line a resumed start runs with.
inline constexpr const char* kCompanyKey = "Software\\Korvane, Inc.";
inline constexpr const char* kInstallerKey = "Software\\Korvane, Inc.\\Installer";
inline constexpr const char* kResumeValue = "KBootResume";

// HKLM, volatile: a reboot is pending until the machine restarts.
inline constexpr const char* kRebootKey = "Software\\Korvane, Inc.\\NeedReboot";
inline constexpr const char* kRebootValue = "KBoot";

// The entry that starts the program once with /resume at the user's next log-in.
inline constexpr const char* kRunOnceEntryName = "Korvane Run Installer After Reboot";
