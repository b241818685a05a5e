// An operation module as a product team would write one, used by the bootstrap-run tests. Every operation
// appends "execute <name> <tag>" or "rollback <name> <tag>" to the journal named by the setting "journal".
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <lua.hpp>
#include <optional>
#include <string>
#include <thread>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/operation_module.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "tests/installer/bootstrapper/commands/modules/module_journal.h"
#include "tests/support/wait_until.h"

namespace {

using module_journal::journal;
using module_journal::narrow;

CAppState* g_state = nullptr;
CLog* g_log = nullptr;

// True once the run's log holds `text` (plain ASCII; the log is UTF-16LE).
bool logHolds(const std::string& text) {
  if (!g_log) return false;
  std::ifstream in(g_log->GetPath(), std::ios::binary);
  const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string wide;
  for (char c : text) wide += {c, '\0'};
  return log.find(wide) != std::string::npos;
}

// Sends this process `signal` and returns once the installer has taken it: its log says `taken`. A signal
// thread kept waiting by a loaded machine must not find the step it was meant for already over.
void signalTaken(int signal, const std::string& taken) {
  ::kill(::getpid(), signal);
  if (!testsupport::waitUntil([&] { return logHolds(taken); }))
    std::fprintf(stderr, "sample module: signal %d sent, and the log never said \"%s\"\n", signal,
                 taken.c_str());
}

// SignalAtUnload: the signal this module sends its process while it is unloaded, in the run's clean-up.
int g_signalAtUnload = 0;
// An address inside this module, whatever other modules define alike.
const char g_thisModule = 0;
struct SignalWhenUnloaded {
  ~SignalWhenUnloaded() {
    if (g_signalAtUnload) signalTaken(g_signalAtUnload, "after the run's result was put in place");
  }
} g_signalWhenUnloaded;

int runChild(const char* program, const char* argument) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program, program, argument, "/s", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SampleOperation : public IOperation {
 public:
  explicit SampleOperation(std::string name) : name_(std::move(name)) {}

  uint32_t Execute(CLuaStateRef ref) override {
    lua_State* L = ref.GetState();
    tag_ = lua_gettop(L) >= 2 && lua_isstring(L, 2) ? lua_tostring(L, 2) : "";
    journal("execute " + name_ + " " + tag_);
    if (name_ == "Step") return kOperationStarted;
    if (name_ == "Fail") return kOperationFailed;
    if (name_ == "Raise") throw CFatalException(30, "raised by Raise", "second payload", 0);
    if (name_ == "RaiseId") throw CFatalException(std::atoi(tag_.c_str()), 0);
    if (name_ == "Throw42") throw 42;
    if (name_ == "Exit") std::exit(0);
    if (name_ == "SignalSoon") {
      // The signal arrives once the script has gone on (to a loop, say). The thread's code is this module's,
      // and the stop unloads the module while the thread may still be returning from kill(): the module
      // stays mapped until the process ends.
      Dl_info self;
      if (::dladdr(&g_thisModule, &self) != 0 && self.dli_fname)
        ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
      const int signal = std::atoi(tag_.c_str());
      std::thread([signal] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), signal);
      }).detach();
      return kOperationStarted;
    }
    if (name_ == "SignalAtRollback" || name_ == "SlowRollback") return kOperationStarted;
    if (name_ == "SignalAtUnload") {
      g_signalAtUnload = std::atoi(tag_.c_str());
      return kOperationStarted;
    }
    if (name_ == "WaitsForQuit") {
      // Ends when its queue brings the quit request, as a module waiting on another program does.
      CScriptStateUnlock unlocked;
      InstallerThreadMessage message{};
      const bool quit = testsupport::waitUntil(
          [&] { return PeekInstallerThreadMessage(&message) && message.message == kMessageQuit; });
      return quit ? kOperationStarted : kOperationFailed;
    }
    if (name_ == "Hang" || name_ == "HangHolding" || name_ == "HangBusy") {
      // Never ends: once with the script state let go, as a module waiting on another program does, once
      // holding it, once busy in its own code and in the script state, which it takes back now and then.
      ::kill(::getpid(), std::atoi(tag_.c_str()));
      std::optional<CScriptStateUnlock> unlocked;
      if (name_ != "HangHolding") unlocked.emplace();
      if (name_ != "HangBusy")
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        CScriptStateLock hold;
        lua_pushinteger(L, 1);
        lua_pop(L, 1);
      }
    }
    if (name_ == "LuaError") return static_cast<uint32_t>(luaL_error(L, "operation script error"));
    if (name_ == "Overclaim") return kOperationStarted | 5;
    if (name_ == "Echo") {
      // Every argument after the name comes back, nils included, with the count first.
      const int n = lua_gettop(L) - 1;
      lua_pushinteger(L, n);
      for (int i = 2; i <= n + 1; ++i) lua_pushvalue(L, i);
      return kOperationStarted | static_cast<uint32_t>(n + 1);
    }
    if (name_ == "LogLevel") {
      // Through the log's virtual operations, as a module built apart from the installer reaches them.
      g_log->Info("SampleOperation: level %d, log %s", g_log->GetLevel(), g_log->GetPath().c_str());
      lua_pushinteger(L, g_log->GetLevel());
      lua_pushstring(L, g_log->GetPath().c_str());
      return kOperationStarted | 2u;
    }
    if (name_ == "Reboot3") {
      lua_pushinteger(L, 1);
      lua_pushinteger(L, 2);
      lua_pushinteger(L, 3);
      return kOperationReboot | 3;
    }
    if (name_ == "Upper3") return 0x30000;
    if (name_ == "Flood") {
      // As many more values as its second argument says, and every value of its stack (its arguments too) as
      // results: more than the script's own stack can take once the arguments are many.
      const int more = static_cast<int>(lua_tointeger(L, 3));
      if (!lua_checkstack(L, more)) return kOperationFailed;
      for (int i = 0; i < more; ++i) lua_pushinteger(L, i);
      return kOperationStarted | static_cast<uint32_t>(lua_gettop(L));
    }
    if (name_ == "Many") {
      // 0x103 results: a status word that equals the old "still running" exit code.
      lua_checkstack(L, 0x103 + 8);
      for (int i = 0; i < 0x103; ++i) lua_pushinteger(L, i);
      return 0x103;
    }
    if (name_ == "InstanceLock") {
      // Starts a second installer while the installer holds its single-instance mutex, lets the mutex go,
      // starts another one, takes it back, starts a third: their exit codes are the results.
      const char* program = std::getenv("BOOTSTRAPPER_EXE");
      CScriptStateUnlock unlocked;
      const int held = runChild(program, "/?");
      // The installer's thread acts on each request when it next reads its queue: a busy machine can keep
      // it from that for a while, so each child is started again until it meets the lock as asked for.
      PostInstallerThreadMessage(g_state->mainThreadId, kMessageReleaseInstanceLock, 0, 0);
      int released = -1;
      testsupport::waitUntil([&] { return (released = runChild(program, "/?")) == 0; });
      PostInstallerThreadMessage(g_state->mainThreadId, kMessageTakeInstanceLock, 0, 0);
      int retaken = -1;
      testsupport::waitUntil([&] { return (retaken = runChild(program, "/?")) == 27; });
      CScriptStateLock relock;
      lua_pushinteger(L, held);
      lua_pushinteger(L, released);
      lua_pushinteger(L, retaken);
      return kOperationStarted | 3;
    }
    return kOperationFailed;
  }

  uint32_t Rollback(CLuaStateRef) override {
    journal("rollback " + name_ + " " + tag_);
    if (name_ == "SignalAtRollback") signalTaken(std::atoi(tag_.c_str()), "the run is already rolling back");
    // Takes as many seconds as its tag says: the rest of the run has time to do what it does meanwhile.
    if (name_ == "SlowRollback") std::this_thread::sleep_for(std::chrono::seconds(std::atoi(tag_.c_str())));
    return 0;
  }

 private:
  std::string name_;
  std::string tag_;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t InitModule(CLog* log, CAppState* state) {
  g_log = log;
  g_state = state;
  return 0;
}

__attribute__((visibility("default"))) const char* GetOperationNames() {
  return "Step,Fail,Raise,LuaError,Overclaim,Echo,LogLevel,Reboot3,Upper3,Many,Flood,InstanceLock,RaiseId,"
         "Throw42,Exit,SignalSoon,Hang,HangHolding,SignalAtUnload,WaitsForQuit,"
         "HangBusy,SignalAtRollback,SlowRollback";
}

__attribute__((visibility("default"))) IOperation* CreateOperation(const char16_t* name) {
  if (narrow(name) == "WaitsForQuit") {
    // The stop request comes while the operation is being made: it never runs.
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return new SampleOperation(narrow(name));
}

__attribute__((visibility("default"))) void DeleteOperation(IOperation* operation) {
  delete operation;
}
}
