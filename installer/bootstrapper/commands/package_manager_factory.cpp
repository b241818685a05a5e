#include "package_manager.h"

IPackageManager* CreatePackageManager() {
  return new CPackageManager();
}
