#include "package_manager_interface.h"

namespace {

// Holds no packages yet: the package classes replace it.
class CEmptyPackageManager : public IPackageManager {
 public:
  void Cleanup() override {}
};

}  // namespace

IPackageManager* CreatePackageManager() {
  return new CEmptyPackageManager();
}
