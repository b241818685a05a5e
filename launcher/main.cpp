// kestrum: opens the registration script "register.vbs" of the current folder with the desktop opener
// (started with an argument vector, never through a shell) and ends. Its arguments are ignored. The opener
// is xdg-open unless $XDG_CONFIG_HOME/kestrum/kestrum.conf (mode 0600) sets "opener = <program>".
// A missing script or opener is reported in one line on stderr with exit status 1.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/system/quiet_sigpipe.h"
#include "platform/system/settings_file.h"
#include "platform/web/opener.h"

namespace {

const char* const kScript = "register.vbs";

// The script as an absolute path, so that the opener never reads it as an option.
std::string scriptPath() {
  std::string folder(4096, '\0');
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) return {};
    folder.resize(folder.size() * 2);
  }
  folder.resize(std::strlen(folder.c_str()));
  return folder == "/" ? std::string("/") + kScript : folder + "/" + kScript;
}

}  // namespace

int main() {
  // Its only output is a line on stderr, which may be a pipe nobody reads any more.
  platform::system::quietWriteSignalsInProgram();
  std::string opener = "xdg-open";
  std::string warning;
  platform::system::loadSettingsFile(platform::system::settingsFilePath("kestrum"),
                                     {{"opener",
                                       [&](const std::string& v) {
                                         opener = v;
                                         return !v.empty();
                                       }}},
                                     &warning);
  if (!warning.empty()) std::fprintf(stderr, "kestrum: %s\n", warning.c_str());

  const std::string path = scriptPath();
  if (path.empty()) {
    std::fprintf(stderr, "kestrum: the current folder cannot be found: %s\n", std::strerror(errno));
    return 1;
  }
  std::string why;
  if (platform::web::openLocalFile(opener, path, &why) != platform::web::OpenStatus::Started) {
    std::fprintf(stderr, "kestrum: %s was not opened: %s\n", kScript, why.c_str());
    return 1;
  }
  return 0;
}
