#pragma once

// Makes the run's one command from the command line.

#include "installer/bootstrapper/foundation/run/bootstrapper_command.h"

// Chooses the run's one command by the first option present: /e (extract), /l (list), /p (pack), /? (usage);
// otherwise the bootstrap run. Raises id 19 when no command object could be made.
IBootstrapperCommand* CreateCommand();

// Makers of the commands that live in their own files.
IBootstrapperCommand* CreateListCommand();
IBootstrapperCommand* CreatePackCommand();
IBootstrapperCommand* CreateBootstrapCommand();
