// An operation module that asks for a restart and for the installer's removal after the run, used by the
// reboot tests: "NeedReboot" returns the reboot status, "DeleteInstaller" sets the delete-on-exit request.
#include <cstdint>
#include <string>

#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/operation_module.h"
#include "tests/installer/bootstrapper/commands/modules/module_journal.h"

namespace {

CAppState* g_state = nullptr;

class RebootOperation : public IOperation {
 public:
  explicit RebootOperation(bool reboot) : reboot_(reboot) {}

  uint32_t Execute(CLuaStateRef) override {
    if (reboot_) return kOperationReboot;
    g_state->deleteInstallerOnExit = true;
    return kOperationStarted;
  }
  uint32_t Rollback(CLuaStateRef) override { return 0; }

 private:
  bool reboot_;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t InitModule(CLog*, CAppState* state) {
  g_state = state;
  return 0;
}

__attribute__((visibility("default"))) const char* GetOperationNames() {
  return "NeedReboot,DeleteInstaller";
}

__attribute__((visibility("default"))) IOperation* CreateOperation(const char16_t* name) {
  const std::string narrow = module_journal::narrow(name);
  if (narrow == "NeedReboot") return new RebootOperation(true);
  if (narrow == "DeleteInstaller") return new RebootOperation(false);
  return nullptr;
}

__attribute__((visibility("default"))) void DeleteOperation(IOperation* operation) {
  delete operation;
}
}
