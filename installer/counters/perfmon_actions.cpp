// The two exported counter actions: load and unload the counter definitions an installer property names.
#include "installer/counters/perfmon_actions.h"

#include <string>

#include "installer/counters/install_files.h"
#include "installer/counters/install_log.h"
#include "installer/counters/msi_property.h"
#include "lib/misc/mem.h"
#include "lib/misc/win32u.h"
#include "platform/perfcounter/counter_text.h"

namespace {

constexpr char kModule[] = "perfMon";
constexpr char kDefinitionFile[] = "kvPerfmon.ini";
// Program name, a blank, then the argument, as the system's counter tools take them.
constexpr char kLoadCommand[] = "perfmon .\\kvPerfmon.ini";
constexpr char kUnloadCommand[] = "unlodctr Korvane";

// A store file the loader could not read or write: which and why, on a line of its own.
void logStoreFailure() {
  const std::string& why = platform::perfcounter::lastStoreFailure();
  if (!why.empty()) InstallLog_Printf("%s", why.c_str());
}

}  // namespace

extern "C" uint32_t KVInstallPerfmon(uint32_t install) {
  InstallLog_Open(kModule);
  InstallLog_Printf("Registering performance monitor");
  const std::string folder = Msi_GetPropertyString(install, "CustomActionData");
  // The custom action data ends with a separator; none is added.
  const std::string definition = folder + kDefinitionFile;
  if (!Install_FileExists(definition.c_str())) {
    InstallLog_Printf("ini file doesn't exist.  exiting...");
  } else {
    char* previous = Win32U_GetCurrentDirectory();
    if (!Win32U_SetCurrentDirectory(folder.c_str())) {
      InstallLog_Printf("Failed to set current directory");
    } else {
      const uint32_t r = platform::perfcounter::loadTextStrings(kLoadCommand, false);
      if (r != 0) {
        InstallLog_Printf("Failed to load perf counter strings: %d", static_cast<int>(r));
        logStoreFailure();
      }
      if (!Win32U_SetCurrentDirectory(previous)) InstallLog_Printf("Failed to reset current directory");
    }
    Mem_Free(previous);
  }
  InstallLog_Close();
  return 0;
}

extern "C" uint32_t KVUninstallPerfmon(uint32_t /*install*/) {
  InstallLog_Open(kModule);
  InstallLog_Printf("Unregistering performance monitor");
  const uint32_t r = platform::perfcounter::unloadTextStrings(kUnloadCommand, false);
  if (r != 0) {
    InstallLog_Printf("Failed to unload perf counter strings: %d", static_cast<int>(r));
    logStoreFailure();
  }
  InstallLog_Close();
  return 0;
}
