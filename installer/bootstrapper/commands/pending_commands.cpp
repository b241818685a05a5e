/*
 * Commands whose work is absent from this build log their name as an error, then end the run by
 * throwing a fatal generic error; the bootstrap run is one.
 */
#include "installer/bootstrapper/commands/pending_commands.h"

#include "installer/bootstrapper/commands/command_factory.h"
#include "installer/bootstrapper/foundation/fatal_exception.h"
#include "installer/bootstrapper/foundation/log.h"

void CPendingCmd::Do() {
  CLog::GetInstance()->Error("CPendingCmd::Do: %s is not built yet", what_.c_str());
  throw CFatalException(kErrGeneric, what_ + " is not built yet", 0);
}

IBootstrapperCommand* CreateBootstrapCommand() {
  return new CPendingCmd("The bootstrap run");
}
