#pragma once

// Where the folders the installer names in Windows terms are here.

#include <string>

// Where the folders that the installer names in Windows terms are on this system (no trailing slash).
struct SystemFolders {
  // The counterpart of the Windows folder: /usr.
  static std::string WindowsFolder();
  // The counterpart of the system folder: /usr/lib.
  static std::string SystemFolder();
  // Program files: the "ProgramFilesDir" value of HKLM "Software\Microsoft\Windows\CurrentVersion" when
  // set, else /opt.
  static std::string ProgramFilesFolder();
  // Shared program files: the "CommonFilesDir" value of the same key when set, else /usr/local/share.
  static std::string CommonFilesFolder();
  // The folder of a shell-folder identifier; empty when this system has no counterpart.
  static std::string ShellFolder(int identifier);
  // The identifier of a shell-folder word (case ignored); -1 for an unknown word.
  static int IdentifierOfWord(const std::string& word);
};
