#pragma once
// The interface between the installer and its operation modules.
//
// A module is an ELF shared object carried in the installer's package. The bootstrap script imports it by
// file name; the installer extracts it into the run's output folder and loads it with dlopen (RTLD_NOW |
// RTLD_LOCAL). Libraries the module needs are found through its own run path: link it with
// `-Wl,-rpath,'$ORIGIN'` and carry them beside it. The installer program exports its symbols, so a module
// uses the installer's Lua, log, state record and the classes below without linking them itself.
//
// A module exports these four functions with C linkage:
//   int32_t InitModule(CLog* log, CAppState* state);   called once after loading; the result is ignored
//   const char* GetOperationNames();                   UTF-8, comma-separated (an item holding a comma in
//                                                      double quotes); the module owns the text until it
//                                                      is unloaded
//   IOperation* CreateOperation(const char16_t* name); a new operation object; null means failure
//   void DeleteOperation(IOperation* operation);       once per created object, when everything unloads
//
// Each operation becomes a script global of its name; calling it runs `Execute` on a worker thread while
// the script waits. `Execute` sees the operation's name at stack index 1 and the script's arguments from
// index 2 on, runs on a Lua thread of its own inside its own protected call (a Lua error fails this
// operation only), and returns a status word: upper half kOperationFailed to fail (or raise a
// CFatalException to fail with a message), kOperationReboot/kOperationRebootLater to ask for a restart,
// anything else for success; lower half the number of results it left on top of the stack. `Rollback` runs
// on the script's thread after a failed run, newest operation first. After a stop request that the script's
// thread cannot act on (script code that escapes it, or an operation's worker that keeps the script state),
// `Rollback` runs on another thread instead, with a state of its own whose settings table holds the
// settings as they stood when the last operation started or ended: GetSetting and SaveSetting work on it,
// and the script state lock is not taken there.
//
// The worker holds the script state lock while `Execute` runs; wrap long work that needs no Lua in a
// CScriptStateUnlock.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/script/lua_values.h"
#include "installer/bootstrapper/script/script_lock.h"

class CLog;

class IOperation {
 public:
  // Not called by the installer: DeleteOperation destroys the module's objects.
  virtual ~IOperation() = default;
  virtual uint32_t Execute(CLuaStateRef state) = 0;
  virtual uint32_t Rollback(CLuaStateRef state) = 0;
};

// Status words (upper half compared as a whole; lower half: the number of results).
inline constexpr uint32_t kOperationStarted = 0x10000;
inline constexpr uint32_t kOperationReboot = 0x20000;
inline constexpr uint32_t kOperationRebootLater = 0x40000;
inline constexpr uint32_t kOperationFailed = 0x80000;

extern "C" {
using InitModuleFunction = int32_t (*)(CLog* log, CAppState* state);
using GetOperationNamesFunction = const char* (*)();
using CreateOperationFunction = IOperation* (*)(const char16_t* name);
using DeleteOperationFunction = void (*)(IOperation* operation);
}

// Thread messages a module may post to the installer's main thread (CAppState::mainThreadId): the first
// releases the single-instance mutex, the second waits for it again. Thread ids are kernel thread ids.
inline constexpr uint32_t kMessageReleaseInstanceLock = 0x83E8;
inline constexpr uint32_t kMessageTakeInstanceLock = 0x83E9;
inline constexpr uint32_t kMessageQuit = 0x0012;

struct InstallerThreadMessage {
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
};

bool PostInstallerThreadMessage(uint32_t threadId, uint32_t message, uint64_t wParam, int64_t lParam);
// Takes the oldest message of the calling thread's queue; false when it is empty.
bool PeekInstallerThreadMessage(InstallerThreadMessage* out);
uint32_t CurrentInstallerThreadId();

// Modules rely on these layouts.
static_assert(std::is_trivially_copyable_v<CLuaStateRef> && sizeof(CLuaStateRef) == sizeof(void*));
static_assert(std::is_standard_layout_v<CAppState>);
static_assert(offsetof(CAppState, silent) == 0);
static_assert(offsetof(CAppState, noSilentReboot) == 1);
static_assert(offsetof(CAppState, deleteInstallerOnExit) == 2);
static_assert(offsetof(CAppState, uiWindow) == 8);
static_assert(offsetof(CAppState, instance) == 16);
static_assert(offsetof(CAppState, htmlUi) == 24);
static_assert(offsetof(CAppState, configuration) == 32);
static_assert(offsetof(CAppState, packageManager) == 40);
static_assert(offsetof(CAppState, commandLine) == 48);
static_assert(offsetof(CAppState, instanceMutex) == 56);
static_assert(offsetof(CAppState, localeId) == 64);
static_assert(offsetof(CAppState, languageId) == 68);
static_assert(offsetof(CAppState, mainThreadId) == 72);
static_assert(offsetof(CAppState, luaState) == 80);
