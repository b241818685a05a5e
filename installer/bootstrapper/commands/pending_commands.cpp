#include "pending_commands.h"

#include "command_factory.h"
#include "fatal_exception.h"
#include "log.h"

void CPendingCmd::Do() {
  CLog::GetInstance()->Error("CPendingCmd::Do: %s is not built yet", what_.c_str());
  throw CFatalException(kErrGeneric, what_ + " is not built yet", 0);
}

IBootstrapperCommand* CreateBootstrapCommand() {
  return new CPendingCmd("The bootstrap run");
}
