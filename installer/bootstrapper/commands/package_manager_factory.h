#pragma once

// Makes and hands out the run's package manager.

#include "installer/bootstrapper/package/package_manager.h"

// Makes the run's package manager, which the process state then holds until the process ends; the commands
// work with it through RunPackageManager.
IPackageManager* CreatePackageManager();
// The package manager CreatePackageManager made, while the process state holds it; null otherwise.
CPackageManager* RunPackageManager();
