// The command the command line asks for: list, pack, extract, usage or the bootstrap run.
#include "installer/bootstrapper/commands/command_factory.h"

#include <new>

#include "installer/bootstrapper/commands/unpack_cmd.h"
#include "installer/bootstrapper/commands/usage_cmd.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "platform/system/error_codes.h"

IBootstrapperCommand* CreateCommand() {
  const CCommandLine& cl = IBootstrapperCommand::CommandLine();
  IBootstrapperCommand* cmd = nullptr;
  // The options are tested in a fixed order, so with both /e and /l the unpack command is made.
  // With none of them, the bootstrap run is made.
  try {
    if (cl.HasOption(Options::Extract)) {
      cmd = new CUnpackCmd();
    } else if (cl.HasOption(Options::List)) {
      cmd = CreateListCommand();
    } else if (cl.HasOption(Options::Pack)) {
      cmd = CreatePackCommand();
    } else if (cl.HasOption(Options::Help)) {
      cmd = new CUsageCmd();
    } else {
      cmd = CreateBootstrapCommand();
    }
  } catch (const std::bad_alloc&) {
    cmd = nullptr;
  }
  if (!cmd) throw CFatalException(kErrInvalidFunction, platform::system::lastError());
  return cmd;
}
