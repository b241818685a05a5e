#pragma once

// The bootstrap command: runs the script and the operations it calls.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "installer/bootstrapper/commands/operation_factory.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/run/bootstrapper_command.h"
#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "installer/bootstrapper/script/lua_environment.h"

class CPackageManager;

// The installer's default command: gives the package manager its packages and a private output folder,
// runs the bootstrap script in the script state it owns, runs each operation the script calls on a worker
// thread, and rolls back the executed operations (newest first) after a failed run.
class CHtmlUI;

class CBootstrapCmd : public IBootstrapperCommand {
 public:
  struct Operation_t {
    IOperation* operation = nullptr;
    uint64_t serial = 0;  // the factory's number of its making (OperationFactory::IsLive)
    std::atomic<uint32_t> status{kOperationStarted};
    CFatalException error{kErrSuccess, 0};
    std::string name;
    // True while its worker runs; a worker left running when the run was stopped keeps its record.
    std::atomic<bool> running{false};
    std::atomic<uint32_t> workerId{0};
    // Until its worker calls Execute: an operation made but never run (the run was asked to stop first, its
    // worker could not start, its arguments did not fit) has nothing to roll back.
    std::atomic<bool> neverRan{true};
    // `running` goes false under this lock and `ended` is then notified: the thread that services messages
    // meanwhile wakes at the worker's end rather than at its next poll.
    mutable std::mutex endLock;
    mutable std::condition_variable ended;
  };

  CBootstrapCmd();
  ~CBootstrapCmd() override;

  void Do() override;
  void Rollback() override;

  void InitializePackageManager();
  // The folder the private output folder is made in, chosen by free space; raises 56 (no folder with room)
  // and 38 (a /T folder others could tamper with).
  std::string GetTempDirectory();
  void RunScript();
  void RegisterLuaFunctions(CLuaEnvironment& environment);
  void DumpSettings();

  CDelimitedList ImportModule(const std::string& name);
  // Runs the operation on a worker with `caller`'s stack as its arguments; its results end on top of
  // `caller`'s stack. Returns the status word.
  uint32_t RunOperation(const std::string& name, lua_State* caller);
  void UnpackItems(const CDelimitedList& files, const CDelimitedList& packages,
                   const CDelimitedList& expressions);

  // The reboot flag: HKLM "Software\Korvane, Inc.\NeedReboot" (volatile) value "KBoot" = "1".
  static void WriteRebootFlag();

  CPackageManager& GetPackageManager() const;
  OperationFactory& GetOperationFactory() { return factory_; }
  CLuaEnvironment& GetEnvironment() { return lua_; }
  size_t GetExecutedOperationCount() const { return executed_.size(); }

  // The command that owns the script state, from its registry field "CBootstrapCmd"; raises 49 with
  // `payload` when the field does not hold it.
  static CBootstrapCmd* FromState(lua_State* state, const char* payload = "Invalid Environment");

  // Script functions (one global each; see RegisterLuaFunctions for the names).
  static int LuaImport(lua_State* state);
  static int LuaUnloadAll(lua_State* state);
  static int LuaInclude(lua_State* state);
  static int LuaOperationWrapper(lua_State* state);
  static int LuaGetSetting(lua_State* state);
  static int LuaGetSettingA(lua_State* state);
  static int LuaHasSetting(lua_State* state);
  static int LuaSaveSetting(lua_State* state);
  static int LuaDeleteSetting(lua_State* state);
  static int LuaWideText(lua_State* state);
  static int LuaUtf8Text(lua_State* state);
  static int LuaError(lua_State* state);
  static int LuaWarning(lua_State* state);
  static int LuaLog(lua_State* state);
  static int LuaAssert(lua_State* state);
  static int LuaUnpackFiles(lua_State* state);
  static int LuaUnpackFilesRegex(lua_State* state);
  static int LuaUnpackPackages(lua_State* state);
  static int LuaFileExists(lua_State* state);
  static int LuaUIShow(lua_State* state);
  static int LuaHideUI(lua_State* state);
  static int LuaDisableUI(lua_State* state);
  // Registry, products and settings, rights, locale, paths, events, ports and reboot.
  static int LuaReadRegistry(lua_State* state);
  static int LuaRebootCheck(lua_State* state);
  static int LuaStartReboot(lua_State* state);
  static int LuaVerifyUserIsAdmin(lua_State* state);
  static int LuaInitializeLocale(lua_State* state);
  static int LuaGetInstalledProducts(lua_State* state);
  static int LuaGetFeatureInfo(lua_State* state);
  static int LuaGetStoredSetting(lua_State* state);
  static int LuaGetAllStoredSettings(lua_State* state);
  static int LuaRemoveAllStoredSettings(lua_State* state);
  static int LuaPersistFeatureInfo(lua_State* state);
  static int LuaPersistSettings(lua_State* state);
  static int LuaSetRebootFlag(lua_State* state);
  static int LuaExpandPath(lua_State* state);
  static int LuaSanitizePath(lua_State* state);
  static int LuaSaveMsiCommandLineValues(lua_State* state);
  static int LuaIsPortInUse(lua_State* state);
  static int LuaCheckForTrelldConfigFiles(lua_State* state);
  static int LuaWaitOnNamedEvent(lua_State* state);

  // Ends the run for a reboot: writes the resume entries when asked (and then keeps the program, which the
  // resumed start needs), cleans up, restarts the machine when asked and allowed, and raises id 0.
  [[noreturn]] void HandleReboot(bool writeResume, bool rebootNow, const std::string& arguments);

 private:
  static uint32_t OperationThreadProc(Operation_t* record, lua_State* thread);
  void destroyInterface();
  void refuseWritableByOthers(const std::string& path) const;
  // The script's work becomes the run's result (a stop from now on no longer changes the ending); raises the
  // stop's error when the run was asked to stop first.
  void finishOrStop();
  // The end of every run that did not simply succeed: modules unloaded, settings logged, extracted files
  // removed; each step on its own, a failing one logged under `owner`. Runs once: a second call (the id 0
  // end after the reboot end) does nothing.
  void cleanUp(const char* owner);
  // True while a worker left running after a stop still runs an operation (its module's code).
  bool workerStillRuns() const;

  // What the command shares with a stop's backstop, which may outlive the command.
  struct StopWatch {
    // The script has ended, one way or another: its own thread ends the run.
    std::atomic<bool> scriptOver{false};
    // The script's thread waits for an operation's worker (and gives up on it by itself after a stop).
    std::atomic<bool> awaitingOperation{false};
    // Guards the executed operations' list (the script's thread adds to it) and `detached`.
    std::mutex lock;
    // The executed operations were taken to be rolled back away from the script's thread: no operation
    // starts and nothing is rolled back or unloaded from then on, and the process ends by the stop.
    bool detached = false;
  };
  // The script has ended: from now on its own thread ends the run. When the operations were already taken
  // to be rolled back elsewhere, it waits here for the process to end instead.
  void endScript();
  // Moves `executed` (the list of the command `watch` belongs to) to `taken`, to be rolled back away from the
  // script's thread, when the script is not over and nobody took it before; false otherwise. Static: the
  // backstop calls it when the command may be gone, and touches the list only once `watch` says it is not.
  static bool claimDetachedRollback(StopWatch& watch, std::list<Operation_t*>& executed,
                                    std::list<Operation_t*>& taken);
  // Rolls `taken` back (newest first) on the calling thread, which need not be the script's: with a state of
  // its own whose settings are those of the last snapshot, passing over operations still running or
  // deleted, once the script's thread is out of the factory (none when it stays inside beyond its limit);
  // then ends the process by `signal`, logging `why`.
  [[noreturn]] void rollBackDetached(std::list<Operation_t*> taken, const std::string& why, int signal);
  // The log line of an executed operation that is passed over because the factory deleted it already.
  static void logDeleted(const Operation_t& record);
  // The log line of one whose Execute was never called.
  static void logNeverRan(const Operation_t& record);

  std::list<Operation_t*> executed_;
  std::list<Operation_t*> abandoned_;  // records of workers still running after a stop
  bool cleanedUp_ = false;
  // The script is over (or ended for a reboot): a stop request no longer rolls anything back.
  std::atomic<bool> finished_{false};
  std::shared_ptr<StopWatch> watch_ = std::make_shared<StopWatch>();
  OperationFactory factory_;
  CLuaEnvironment lua_;
  // The interface object RunScript made (CAppState holds it for the run).
  CHtmlUI* ownUi_ = nullptr;
};
