// The operation runner: each operation on a worker thread while the script's thread services messages.
#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <list>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "installer/bootstrapper/commands/bootstrap_cmd.h"
#include "installer/bootstrapper/commands/internal/bootstrap_run.h"
#include "installer/bootstrapper/commands/internal/operation_wait.h"
#include "installer/bootstrapper/commands/internal/script_arguments.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/system/run_ending.h"
#include "installer/bootstrapper/foundation/system/system_mutex.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "platform/system/gui.h"
#include "platform/system/scope_guard.h"
#include "platform/system/thread_messages.h"

using installer::bootstrapper::commands::internal::lastError;
using installer::bootstrapper::commands::internal::log;
using namespace installer::bootstrapper::commands::internal;

namespace {

std::atomic<int64_t> g_pollMilliseconds{10};
std::atomic<uint64_t> g_timedOutWaits{0};

// Runs one operation's Execute on its worker's Lua thread, inside that thread's own protected call.
struct ExecuteContext {
  CBootstrapCmd::Operation_t* record;
};

int executeOperation(lua_State* state) {
  auto* context = static_cast<ExecuteContext*>(lua_touserdata(state, lua_upvalueindex(1)));
  CBootstrapCmd::Operation_t* record = context->record;
  uint32_t status = kOperationFailed;
  try {
    status = record->operation->Execute(CLuaStateRef(state));
  } catch (const CFatalException& e) {
    record->error = e;
    record->status = kOperationFailed;
    return 0;
  } catch (const std::exception& e) {
    record->error = CFatalException(kErrUnknown, e.what(), lastError());
    record->status = kOperationFailed;
    return 0;
  } catch (void*) {
    throw;  // Lua's own error unwinding (the library is built as C++): the operation raised a script error
  } catch (...) {
    record->error = CFatalException(kErrUnknown, lastError());
    record->status = kOperationFailed;
    return 0;
  }
  const int claimed = static_cast<int>(status & 0xFFFF);
  const int left = lua_gettop(state);
  if ((status >> 16) != (kOperationFailed >> 16) && claimed > left) {
    // Taking more results than the operation left would hand the script its own arguments, or worse.
    log().Error("CBootstrapCmd::RunOperation: Operation '%s' claimed %d results but left %d",
                record->name.c_str(), claimed, left);
    record->error = CFatalException(kErrGeneric, "Operation Failed", lastError());
    record->status = kOperationFailed;
    return 0;
  }
  record->status = status;
  return (status >> 16) == (kOperationFailed >> 16) ? 0 : claimed;
}

// The error of a stop asked for, whether or not the signal's thread has passed the request on yet.
std::optional<CFatalException> stopAsked() {
  if (CLuaEnvironment::StopRequested()) {
    try {
      CLuaEnvironment::RaiseKeptError();
    } catch (const CFatalException& e) {
      return e;
    }
  }
  if (const int signal = RequestedStopSignal()) return StopError(signal);
  return std::nullopt;
}

}  // namespace

namespace installer::bootstrapper::commands::internal {

bool ServiceMessagesUntilEnded(const CBootstrapCmd::Operation_t& record) {
  CAppState& app = *CAppState::GetInstance();
  std::optional<std::chrono::steady_clock::time_point> stopSince;
  while (record.running.load()) {
    // Until the worker has named its thread, a message for it would be lost: a stop request that came
    // before then is passed on once it has.
    const uint32_t worker = record.workerId.load();
    if (!stopSince && worker != 0 && CLuaEnvironment::StopRequested()) {
      // A module that waits on its queue learns of the stop; one that does not is given a moment.
      stopSince = std::chrono::steady_clock::now();
      log().Warning("CBootstrapCmd::RunOperation: the run is stopping; waiting for operation '%s' to end",
                    record.name.c_str());
      platform::system::postThreadMessage(worker, kMessageQuit, 0, 0);
    }
    if (stopSince && std::chrono::steady_clock::now() - *stopSince > kStopGrace) return false;
    platform::system::ThreadMessage message;
    if (worker != 0 && platform::system::peekThreadMessage(&message)) {
      if (message.message == kMessageQuit) {
        platform::system::postThreadMessage(worker, kMessageQuit, message.wParam, message.lParam);
      } else if (message.message == kMessageReleaseInstanceLock) {
        if (CNamedMutex* mutex = app.instanceMutex.load()) mutex->Release();
      } else if (message.message == kMessageTakeInstanceLock) {
        if (CNamedMutex* mutex = app.instanceMutex.load()) mutex->Wait(-1);
      }
    }
    // Page code waiting here runs on the GUI thread: the window keeps answering meanwhile.
    if (platform::system::gui::isGuiThread()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // A wait that runs out its whole poll is counted, whether or not the worker ended meanwhile: at an end
    // the worker's wake-up ends it sooner.
    std::unique_lock<std::mutex> hold(record.endLock);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_pollMilliseconds.load());
    while (record.running.load()) {
      if (record.ended.wait_until(hold, deadline) == std::cv_status::timeout) {
        ++g_timedOutWaits;
        break;
      }
    }
  }
  return true;
}

void MarkEnded(CBootstrapCmd::Operation_t& record) {
  std::lock_guard<std::mutex> hold(record.endLock);
  record.running = false;
  record.ended.notify_all();
}

uint64_t TimedOutWaits() {
  return g_timedOutWaits.load();
}

void SetPollIntervalForTesting(std::chrono::milliseconds interval) {
  g_pollMilliseconds = interval.count();
}

}  // namespace installer::bootstrapper::commands::internal

uint32_t CBootstrapCmd::OperationThreadProc(Operation_t* record, lua_State* thread) {
  CScriptStateLock hold;
  record->status = kOperationStarted;
  record->error = CFatalException(kErrSuccess, lastError());
  // Asked to stop while the operation was being made or its worker started: it never begins.
  if (std::optional<CFatalException> stop = stopAsked()) {
    record->error = *stop;
    record->status = kOperationFailed;
    lua_settop(thread, 0);
    return record->status;
  }
  record->neverRan = false;
  ExecuteContext context{record};
  lua_pushlightuserdata(thread, &context);
  lua_pushcclosure(thread, &executeOperation, 1);
  lua_insert(thread, 1);
  const int nargs = lua_gettop(thread) - 1;
  const int result = lua_pcall(thread, nargs, LUA_MULTRET, 0);
  if (CLuaEnvironment::HasKeptError()) {
    try {
      CLuaEnvironment::RethrowKeptError();
    } catch (const CFatalException& e) {
      record->error = e;
    }
    record->status = kOperationFailed;
  } else if (result != 0) {
    // A Lua error inside Execute fails this operation only.
    const char* message = lua_tostring(thread, -1);
    log().Error("CBootstrapCmd::RunOperation: Operation '%s' raised a script error: %s", record->name.c_str(),
                message ? message : "");
    record->error = CFatalException(kErrLua, message ? message : "Unknown Runtime Error", lastError());
    record->status = kOperationFailed;
    lua_settop(thread, 0);
  }
  return record->status;
}

uint32_t CBootstrapCmd::RunOperation(const std::string& name, lua_State* caller) {
  CScriptStateLock hold;
  // An earlier error the script caught, or a stop request: no further operation executes.
  CLuaEnvironment::RaiseKeptError();
  if (std::optional<CFatalException> stop = stopAsked()) throw *stop;
  // A rollback that cannot reach the script state reads the settings as they stand now (a module's
  // CreateOperation may be where the script's thread stays).
  TakeSettingsSnapshot();
  auto created = std::make_unique<Operation_t>();
  created->name = name;
  created->operation = factory_.CreateOperation(name, &created->serial);
  {
    std::unique_lock<std::mutex> list(watch_->lock);
    if (watch_->detached) {
      // What ran is being rolled back from another thread, and the process ends with it: nothing more runs.
      list.unlock();
      AwaitEndOfProcess();
    }
    executed_.push_front(created.get());
  }
  Operation_t* record = created.release();

  // The operation's own Lua thread, anchored in the registry until its results are moved, with copies of the
  // caller's arguments (the operation's name first).
  const int nargs = lua_gettop(caller);
  if (!lua_checkstack(caller, nargs + 2)) throw CFatalException(kErrOutOfMemory, lastError());
  lua_State* thread = lua_newthread(caller);
  const int anchor = luaL_ref(caller, LUA_REGISTRYINDEX);
  platform::system::ScopeGuard unanchor([caller, anchor] { luaL_unref(caller, LUA_REGISTRYINDEX, anchor); });
  if (!lua_checkstack(thread, nargs + 2)) throw CFatalException(kErrOutOfMemory, lastError());
  for (int i = 1; i <= nargs; ++i) lua_pushvalue(caller, i);
  lua_xmove(caller, thread, nargs);

  record->running = true;
  try {
    std::thread worker([record, thread] {
      record->workerId = platform::system::currentThreadId();
      OperationThreadProc(record, thread);
      MarkEnded(*record);
    });
    {
      // The worker runs Lua now; this thread only services its message queue until the worker ends.
      CScriptStateUnlock release;
      watch_->awaitingOperation = true;
      platform::system::ScopeGuard awaited([this] { watch_->awaitingOperation = false; });
      if (!ServiceMessagesUntilEnded(*record)) {
        // The worker is left running (the process ends soon): its record and Lua thread stay as they are.
        unanchor.dismiss();
        worker.detach();
        log().Error("CBootstrapCmd::RunOperation: Operation '%s' did not end after the stop request",
                    name.c_str());
        if (!release.RelockWithin(kStopRelock)) {
          // It holds the script state: what ran before it is rolled back from here, without the state.
          std::list<Operation_t*> taken;
          if (!claimDetachedRollback(*watch_, executed_, taken))
            AwaitEndOfProcess();  // taken by the stop's backstop
          rollBackDetached(std::move(taken), "operation '" + name + "' still holds the script state",
                           StoppingSignal());
        }
        CLuaEnvironment::RaiseKeptError();
      }
    }
    worker.join();
  } catch (const std::system_error&) {
    // No worker ever ran it: the rollback must see an operation that ended, not one still running.
    record->running = false;
    log().Error("CBootstrapCmd::RunOperation: Failed to create operation thread for operation %s",
                name.c_str());
    throw CFatalException(kErrThread, lastError());
  }

  if (record->neverRan.load()) {
    // Made while the run was being stopped (a module's slow CreateOperation): never run, and the operations
    // before it are rolled back as the stop's error ends the run. The factory deletes it with the rest once
    // they are: a module's delete that takes its time must not hold the factory while the stop's grace runs
    // out, or the rollback would find the modules busy and roll nothing back.
    log().Warning(
        "CBootstrapCmd::RunOperation: the run is stopping: operation '%s' is deleted without being run",
        name.c_str());
    {
      std::unique_lock<std::mutex> list(watch_->lock);
      if (watch_->detached) {
        list.unlock();
        AwaitEndOfProcess();  // rolled back from another thread, which passes it over
      }
      executed_.remove(record);
    }
    const std::unique_ptr<Operation_t> unrun(record);
    throw CFatalException(unrun->error);
  }
  TakeSettingsSnapshot();
  const uint32_t status = record->status.load();
  const uint32_t upper = status >> 16;
  if (upper == (kOperationFailed >> 16)) {
    log().Error("CBootstrapCmd::RunOperation: Operation '%s' failed!", name.c_str());
    if (record->error.id == kErrSuccess)
      record->error = CFatalException(kErrGeneric, "Operation Failed", record->error.lastError);
    throw CFatalException(record->error);
  }
  const int results = static_cast<int>(status & 0xFFFF);
  if (!lua_checkstack(caller, results)) throw CFatalException(kErrOutOfMemory, lastError());
  lua_xmove(thread, caller, results);
  unanchor.runNow();
  if (upper == (kOperationReboot >> 16) || upper == (kOperationRebootLater >> 16)) WriteRebootFlag();
  log().Info("CBootstrapCmd::RunOperation: Operation '%s' completed successfully with return code %d",
             name.c_str(), static_cast<int>(status));
  return status;
}

// ---- thread messages of the module interface ----

bool PostInstallerThreadMessage(uint32_t threadId, uint32_t message, uint64_t wParam, int64_t lParam) {
  return platform::system::postThreadMessage(threadId, message, wParam, lParam);
}

bool PeekInstallerThreadMessage(InstallerThreadMessage* out) {
  platform::system::ThreadMessage message;
  if (!platform::system::peekThreadMessage(&message)) return false;
  if (out) *out = InstallerThreadMessage{message.message, message.wParam, message.lParam};
  return true;
}

uint32_t CurrentInstallerThreadId() {
  return platform::system::currentThreadId();
}
