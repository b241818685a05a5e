// The package manager the commands work with: made here, held by the process state.
#include "installer/bootstrapper/commands/package_manager_factory.h"

#include <atomic>

#include "installer/bootstrapper/foundation/run/app_state.h"

namespace {
std::atomic<CPackageManager*> g_made{nullptr};
}  // namespace

IPackageManager* CreatePackageManager() {
  auto* manager = new CPackageManager();
  g_made = manager;
  return manager;
}

CPackageManager* RunPackageManager() {
  CPackageManager* made = g_made.load();
  IPackageManager* held = CAppState::GetInstance()->packageManager.load();
  return made && held == made ? made : nullptr;
}
