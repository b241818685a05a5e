// The system folders scripts ask for by name, and the words that name them.
#include "installer/bootstrapper/foundation/system/system_folders.h"

#include <cstring>

#include "installer/bootstrapper/foundation/system/registry_key.h"
#include "platform/system/folders.h"
#include "platform/text/text.h"

namespace {

// One row of the word table: a script word and its shell-folder identifier. Several words may
// share one identifier, as MYDOCUMENTS and PERSONAL both map to 5.
struct Word {
  const char* word;
  int id;
};

// Searched in this order; MYDOCUMENTS is another word for PERSONAL.
const Word kWords[] = {
    {"DESKTOP", 0},
    {"INTERNET", 1},
    {"PROGRAMS", 2},
    {"CONTROLS", 3},
    {"PRINTERS", 4},
    {"PERSONAL", 5},
    {"FAVORITES", 6},
    {"STARTUP", 7},
    {"RECENT", 8},
    {"SENDTO", 9},
    {"BITBUCKET", 10},
    {"STARTMENU", 11},
    {"MYDOCUMENTS", 5},
    {"MYMUSIC", 13},
    {"MYVIDEO", 14},
    {"DESKTOPDIRECTORY", 16},
    {"DRIVES", 17},
    {"NETWORK", 18},
    {"NETHOOD", 19},
    {"FONTS", 20},
    {"TEMPLATES", 21},
    {"COMMON_STARTMENU", 22},
    {"COMMON_PROGRAMS", 23},
    {"COMMON_STARTUP", 24},
    {"COMMON_DESKTOPDIRECTORY", 25},
    {"APPDATA", 26},
    {"PRINTHOOD", 27},
    {"LOCAL_APPDATA", 28},
    {"ALTSTARTUP", 29},
    {"COMMON_ALTSTARTUP", 30},
    {"COMMON_FAVORITES", 31},
    {"INTERNET_CACHE", 32},
    {"COOKIES", 33},
    {"HISTORY", 34},
    {"COMMON_APPDATA", 35},
    {"WINDOWS", 36},
    {"SYSTEM", 37},
    {"PROGRAM_FILES", 38},
    {"MYPICTURES", 39},
    {"PROFILE", 40},
    {"SYSTEMX86", 41},
    {"PROGRAM_FILESX86", 42},
    {"PROGRAM_FILES_COMMON", 43},
    {"PROGRAM_FILES_COMMONX86", 44},
    {"COMMON_TEMPLATES", 45},
    {"COMMON_DOCUMENTS", 46},
    {"COMMON_ADMINTOOLS", 47},
    {"ADMINTOOLS", 48},
    {"CONNECTIONS", 49},
    {"COMMON_MUSIC", 53},
    {"COMMON_PICTURES", 54},
    {"COMMON_VIDEO", 55},
    {"RESOURCES", 56},
    {"RESOURCES_LOCALIZED", 57},
    {"COMMON_OEM_LINKS", 58},
    {"CDBURN_AREA", 59},
};

// Reads a string value from the local-machine key, opened read-only. An empty value, or any
// exception raised while opening or reading, yields `fallback`; for example, an unset
// ProgramFilesDir gives "/opt".
std::string readMachineValue(const char* name, const char* fallback) {
  try {
    // Reading needs no write right: a user without one still learns the folders.
    CRegistryKey key(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead);
    std::string v = key.ReadString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion", name);
    // An empty value counts as unset, so the fallback is still used.
    if (!v.empty()) return v;
  } catch (...) {
    // No such key on this system: the standard folder serves.
  }
  return fallback;
}

}  // namespace

std::string SystemFolders::WindowsFolder() {
  return "/usr";
}
std::string SystemFolders::SystemFolder() {
  return "/usr/lib";
}
std::string SystemFolders::ProgramFilesFolder() {
  return readMachineValue("ProgramFilesDir", "/opt");
}
std::string SystemFolders::CommonFilesFolder() {
  return readMachineValue("CommonFilesDir", "/usr/local/share");
}

// Maps each identifier either to a per-user XDG location or to a fixed system path. Several
// identifiers share a result: 0 and 16 give the desktop, 2 and 11 the applications folder, 37 and
// 41 the system folder, 38 and 42 program files, 43 and 44 common files. The x86 variants have no
// separate folder here.
std::string SystemFolders::ShellFolder(int id) {
  using namespace platform::system;
  switch (id) {
    case 0:
    case 16:
      return xdgUserDirectory("DESKTOP");
    case 2:
    case 11:
      return xdgDataHome() + "/applications";
    // PERSONAL and MYDOCUMENTS both arrive here as 5.
    case 5:
      return xdgUserDirectory("DOCUMENTS");
    case 7:
      return xdgConfigHome() + "/autostart";
    case 13:
      return xdgUserDirectory("MUSIC");
    case 14:
      return xdgUserDirectory("VIDEOS");
    case 20:
      return xdgDataHome() + "/fonts";
    case 21:
      return xdgUserDirectory("TEMPLATES");
    case 22:
    case 23:
      return "/usr/share/applications";
    case 24:
      return "/etc/xdg/autostart";
    // APPDATA maps to the per-user config home, and LOCAL_APPDATA (28) to the data home.
    case 26:
      return xdgConfigHome();
    case 28:
      return xdgDataHome();
    case 32:
      return xdgCacheHome();
    case 35:
      return "/var/lib";
    case 36:
      return WindowsFolder();
    case 37:
    case 41:
      return SystemFolder();
    case 38:
    case 42:
      return ProgramFilesFolder();
    case 39:
      return xdgUserDirectory("PICTURES");
    case 40:
      return homeDirectory();
    case 43:
    case 44:
      return CommonFilesFolder();
    case 45:
      return "/usr/share/templates";
    case 46:
      return "/usr/share/doc";
    case 56:
      return "/usr/share/themes";
    // Any identifier not listed gives empty. This includes words kWords does know (INTERNET,
    // FAVORITES, RECENT and others) and the -1 that IdentifierOfWord returns for an unknown word.
    default:
      return {};
  }
}

// Scans the table in order with case ignored, so the first matching word wins; "mydocuments" gives
// 5.
int SystemFolders::IdentifierOfWord(const std::string& word) {
  for (const auto& w : kWords) {
    if (platform::text::equalsIgnoreCase(w.word, word)) return w.id;
  }
  return -1;
}
