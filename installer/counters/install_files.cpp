// The one file test the counter actions need.
#include "installer/counters/install_files.h"

#include <unistd.h>

#include "installer/counters/install_log.h"
#include "lib/misc/posix_file.h"

bool Install_FileExists(const char* path) {
  if (Posix_Access(path, F_OK) == 0) {
    InstallLog_Printf("Found \"%s\"", path);
    return true;
  }
  InstallLog_Printf("Did not find file/directory: \"%s\"", path);
  return false;
}
