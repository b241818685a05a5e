// The package manager the commands work with.
#include "installer/bootstrapper/package/package_manager.h"

IPackageManager* CreatePackageManager() {
  return new CPackageManager();
}
