// An operation module whose exports take their time, as one waiting on another program does: the stop tests
// ask the run to stop while the script's thread is inside it. Every step goes to the journal named by the
// setting "journal": "execute <name> <tag>", "rollback <name> <tag>", and, for the slow ones, "create <name>"
// and "made <name>" around CreateOperation, "delete <name> <tag>" and "deleted <name> <tag>" around
// DeleteOperation. GatedCreate makes its object only once the file the setting "out" names exists (the test
// makes it once the run was asked to stop), and its DeleteOperation says "delete GatedCreate";
// GatedSlowDelete is made the same way and takes six seconds to delete ("delete"/"deleted GatedSlowDelete").
// Reused makes its object in one slot of its own, as a module that keeps a single operation object does, so a
// later Reused has the address of one deleted before it (the module stays loaded: it is linked with -z
// nodelete). SignalAtExit sends its process SIGTERM as the process exits, after the run has ended and closed
// its log, and gives the signal's thread a moment to take it before the exit goes on to free what the run
// kept.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <lua.hpp>
#include <new>
#include <string>
#include <thread>

#include "installer/bootstrapper/operation_module.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "tests/installer/bootstrapper/commands/modules/module_journal.h"

namespace {

using module_journal::journal;
using module_journal::narrow;

// Called by exit(): the handlers run newest first, so this one before any the run registered at its start.
void signalAtExit() {
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

class SlowOperation : public IOperation {
 public:
  explicit SlowOperation(std::string name) : name_(std::move(name)) {}

  uint32_t Execute(CLuaStateRef ref) override {
    lua_State* L = ref.GetState();
    tag_ = lua_gettop(L) >= 2 && lua_isstring(L, 2) ? lua_tostring(L, 2) : "";
    journal("execute " + name_ + " " + tag_);
    if (name_ == "SignalAtExit") std::atexit(&signalAtExit);
    return kOperationStarted;
  }

  // Report: the settings its tag names (comma-separated), as the rollback reads them.
  uint32_t Rollback(CLuaStateRef) override {
    std::string line = "rollback " + name_ + " " + tag_;
    if (name_ == "Report") {
      line = "rollback Report";
      size_t start = 0;
      while (start <= tag_.size()) {
        const size_t comma = std::min(tag_.find(',', start), tag_.size());
        const std::string key = tag_.substr(start, comma - start);
        if (!key.empty()) line += " " + key + "=" + (HasSetting(key) ? GetSetting(key, "") : "<none>");
        start = comma + 1;
      }
    }
    journal(line);
    return 0;
  }

  // SlowDelete: as many seconds as its tag says; GatedSlowDelete (deleted unrun, without a tag): six, longer
  // than a stop waits for the modules.
  int DeleteSeconds() const {
    return name_ == "SlowDelete" ? std::atoi(tag_.c_str()) : name_ == "GatedSlowDelete" ? 6 : 0;
  }
  const std::string& Name() const { return name_; }
  const std::string& Tag() const { return tag_; }

 private:
  std::string name_;
  std::string tag_;
};

// Reused's slot; one Reused at a time.
alignas(SlowOperation) unsigned char g_reusedSlot[sizeof(SlowOperation)];

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t InitModule(CLog*, CAppState*) {
  return 0;
}

__attribute__((visibility("default"))) const char* GetOperationNames() {
  return "SlowCreate,HangCreate,SlowDelete,Report,Reused,GatedCreate,GatedSlowDelete,SignalAtExit";
}

// SlowCreate takes four seconds to make its object, HangCreate a minute.
__attribute__((visibility("default"))) IOperation* CreateOperation(const char16_t* wide) {
  const std::string name = narrow(wide);
  if (name == "Reused") return new (g_reusedSlot) SlowOperation(name);
  if (name == "GatedCreate" || name == "GatedSlowDelete") {
    journal("create " + name);
    const std::string gate = GetSetting("out", "");
    // A last guard only: the test opens the gate at once after its stop.
    for (int waited = 0; waited < 6000 && !std::filesystem::exists(gate); ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal("made " + name);
    return new SlowOperation(name);
  }
  const int seconds = name == "SlowCreate" ? 4 : name == "HangCreate" ? 60 : 0;
  if (seconds == 0) return new SlowOperation(name);
  journal("create " + name);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  journal("made " + name);
  return new SlowOperation(name);
}

__attribute__((visibility("default"))) void DeleteOperation(IOperation* operation) {
  auto* slow = static_cast<SlowOperation*>(operation);
  if (static_cast<void*>(slow) == g_reusedSlot) {
    slow->~SlowOperation();
    return;
  }
  if (slow->DeleteSeconds() == 0) {
    if (slow->Name() == "GatedCreate") journal("delete " + slow->Name());
    delete slow;
    return;
  }
  const std::string tagged = slow->Tag().empty() ? slow->Name() : slow->Name() + " " + slow->Tag();
  journal("delete " + tagged);
  std::this_thread::sleep_for(std::chrono::seconds(slow->DeleteSeconds()));
  journal("deleted " + tagged);
  delete slow;
}
}
