// A second module: offers "Step" too (a later import wins the name) and an operation whose name is no
// Lua identifier.
#include <cstdlib>
#include <lua.hpp>
#include <string>

#include "installer/bootstrapper/operation_module.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "tests/installer/bootstrapper/commands/modules/module_journal.h"

namespace {

class SecondStep : public IOperation {
 public:
  uint32_t Execute(CLuaStateRef) override {
    module_journal::journal("execute second Step");
    return kOperationStarted;
  }
  uint32_t Rollback(CLuaStateRef) override { return 0; }
};

const char* g_names = "Step";

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t InitModule(CLog*, CAppState*) {
  if (const char* names = std::getenv("SECOND_MODULE_NAMES")) g_names = names;
  return 0;
}

__attribute__((visibility("default"))) const char* GetOperationNames() {
  return g_names;
}

__attribute__((visibility("default"))) IOperation* CreateOperation(const char16_t*) {
  return new SecondStep();
}

__attribute__((visibility("default"))) void DeleteOperation(IOperation* operation) {
  delete operation;
}
}
