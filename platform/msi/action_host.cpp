// Runs one custom action the way the installer does: loads the action library, makes an install session
// from NAME=VALUE arguments, calls the action with the session's handle and ends with its result.
//
//   msi_action_host LIBRARY ACTION [NAME=VALUE]...
//
// Exit status: the action's result when it is below 125, else 124; 125 when the action could not be run
// (usage, library or entry point), with a one-line reason on stderr.

#include <dlfcn.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/msi/msi_session.h"

namespace {

constexpr int kHostFailure = 125;

using CustomAction = uint32_t (*)(uint32_t);

}  // namespace

int main(int argc, char** argv) {
  // Its stderr may be a pipe whose reader has ended: the lines are lost, the exit status still tells. A
  // write past the file-size limit fails with EFBIG and the action reports it. It starts no program, so
  // ignoring both outright hands nothing on.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIBRARY ACTION [NAME=VALUE]...\n",
                 argc > 0 ? argv[0] : "msi_action_host");
    return kHostFailure;
  }
  const platform::msi::MsiHandle session = platform::msi::openSession();
  for (int i = 3; i < argc; ++i) {
    std::string_view arg(argv[i]);
    const size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      std::fprintf(stderr, "msi_action_host: not a NAME=VALUE property: %s\n", argv[i]);
      return kHostFailure;
    }
    platform::msi::setPropertyUtf8(session, arg.substr(0, eq), arg.substr(eq + 1));
  }

  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "msi_action_host: cannot load %s: %s\n", argv[1], ::dlerror());
    return kHostFailure;
  }
  auto action = reinterpret_cast<CustomAction>(::dlsym(library, argv[2]));
  if (!action) {
    std::fprintf(stderr, "msi_action_host: %s has no action %s\n", argv[1], argv[2]);
    ::dlclose(library);
    return kHostFailure;
  }
  const uint32_t result = action(session);
  // The library stays loaded until the process ends: state it keeps for the whole process (named-mutex
  // tables and the like) must stay reachable.
  platform::msi::closeSession(session);
  if (result != 0) std::fprintf(stderr, "msi_action_host: %s returned %u\n", argv[2], result);
  return result < kHostFailure - 1 ? static_cast<int>(result) : kHostFailure - 1;
}
