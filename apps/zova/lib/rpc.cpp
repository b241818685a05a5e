// Remote calls: registration with the connection, completion, waiting and the completion callbacks.

#include <new>
#include <optional>
#include <utility>

#include "apps/zova/lib/zova_internal.h"
#include "lib/misc/hooks.h"

using namespace zova;

namespace {

// Spare condition variables a connection keeps at most.
constexpr size_t kMaxSpareConds = 16;

// A condition variable on the connection's RPC lock for a waiter (lock held): a spare one, else a new one.
MXUserCondVar* takeCond(ZovaConnection* c) {
  if (c->spareConds.empty()) return MXUser_CreateCondVarExclLock(c->rpcLock);
  MXUserCondVar* cond = c->spareConds.back();
  c->spareConds.pop_back();
  return cond;
}

// The condition variable of a released RPC: nobody waits on it any more (a waiter holds a reference to the
// RPC), so the connection keeps it for the next waiter.
void keepCond(ZovaConnection* c, MXUserCondVar* cond) {
  bool kept = false;
  MXUser_AcquireExclLock(c->rpcLock);
  if (c->spareConds.size() < kMaxSpareConds) {
    try {
      c->spareConds.push_back(cond);
      kept = true;
    } catch (const std::bad_alloc&) {
    }
  }
  MXUser_ReleaseExclLock(c->rpcLock);
  if (!kept) MXUser_DestroyCondVar(cond);
}

void destroyRpc(ZOVA_Handle handle) {
  auto* rpc = static_cast<ZovaRpc*>(handle);
  if (rpc->brokerMethod && rpc->methodId != AMQP_QUEUE_BIND_METHOD &&
      rpc->methodId != AMQP_QUEUE_UNBIND_METHOD) {
    NOT_REACHED();
  }
  if (rpc->cond) keepCond(rpc->connection, rpc->cond);  // before the connection, whose lock it is bound to
  ZOVA_HandleUnref(rpc->call);
  ZOVA_HandleUnref(rpc->answer);
  dropRef(rpc->connection);
  rpc->~ZovaRpc();
}

// The caller holds a reference to the RPC, so its condition variable outlives the broadcast.
void setStatus(ZovaRpc* rpc, int status, ZovaMessage* answer) {
  ZovaMessage* old = nullptr;
  MXUserExclLock* lock = rpc->connection->rpcLock;
  MXUser_AcquireExclLock(lock);
  if (answer) {
    old = rpc->answer;
    rpc->answer = answer;
  }
  rpc->status.store(status, std::memory_order_release);
  MXUserCondVar* cond = rpc->cond;
  MXUser_ReleaseExclLock(lock);
  // Woken after the lock is free: a waiter woken while it is held would only block on it again, and
  // the thread completing the call would have to wake it a second time. A waiter tests the status under
  // the lock before it sleeps, so none misses this.
  if (cond) MXUser_BroadcastCondVar(cond);
  ZOVA_HandleUnref(old);
}

// Takes a call whose send failed off the pending table at once; null when expiry took it first. Once the
// pending lock was let go, the loop's thread may have failed, dispatched and freed the entry: the call is
// looked up by its own id (the sender holds the RPC, so its call and id live) and what the table holds is
// compared with the RPC as a pointer only, so that a freed entry is never read and a new entry made at its
// address for a later send of the same call is never taken for it.
PendingEntry* unregister(ZovaConnection* c, ZovaRpc* rpc) {
  PendingEntry* found = nullptr;
  MXUser_AcquireExclLock(c->pendingLock);
  void* value = nullptr;
  const char* key = rpc->call->messageId;
  if (HashTable_Lookup(c->pendingTable, key, &value) && static_cast<PendingEntry*>(value)->rpc == rpc) {
    found = static_cast<PendingEntry*>(value);
    HashTable_Delete(c->pendingTable, key);
    c->pendingList.remove(found);
  }
  Connection_ReleasePending(c);
  return found;
}

// Statuses after which a callback call never calls back: nothing of the call stays.
bool leavesNothing(ZOVA_Status st) {
  return st == ZOVA_STATUS_INVALID_HANDLE || st == ZOVA_STATUS_INVALID_ARGUMENT ||
         st == ZOVA_STATUS_NO_MEMORY;
}

ZOVA_Status sendChecks(ZovaConnection* c, ZovaMessage* call, int timeoutMs) {
  if (!c || !call) return ZOVA_STATUS_INVALID_HANDLE;
  if (call->kind != ZOVA_MESSAGE_CALL || timeoutMs < -1 || !call->messageId) {
    return ZOVA_STATUS_INVALID_ARGUMENT;
  }
  return ZOVA_STATUS_OK;
}

// Waits on the RPC's condition variable while the event loop completes it.
ZOVA_Status waitEventLoop(ZovaRpc* rpc, int timeoutMs, int64_t deadline) {
  ZOVA_Status result = ZOVA_STATUS_OK;
  MXUserExclLock* lock = rpc->connection->rpcLock;
  MXUser_AcquireExclLock(lock);
  if (!rpc->cond && !(rpc->cond = takeCond(rpc->connection))) result = ZOVA_STATUS_NO_MEMORY;
  while (result == ZOVA_STATUS_OK && rpc->status == ZOVA_RPC_PENDING && timeoutMs != 0) {
    if (timeoutMs < 0) {
      MXUser_WaitCondVarExclLock(lock, rpc->cond);
    } else {
      int left = msLeft(deadline);
      if (left == 0) break;
      MXUser_TimedWaitCondVarExclLock(lock, rpc->cond, static_cast<uint32_t>(left));
    }
  }
  MXUser_ReleaseExclLock(lock);
  return result;
}

// Drives the connection until the RPC is done. Completion callbacks run meanwhile, and received messages go
// to the handlers when some are registered; without handlers they stay queued for the application.
ZOVA_Status waitDriving(ZovaRpc* rpc, int timeoutMs, int64_t deadline) {
  ZovaConnection* c = rpc->connection;
  DriveGuard drive(c);
  if (!drive.held()) return ZOVA_STATUS_INVALID_STATE;
  // Sending processed the connection already, so the first pass dispatches and then waits for the socket:
  // processing at once again would only find it empty. What arrived meanwhile makes the socket ready and
  // the wait return at once.
  bool processed = true;
  while (Rpc_GetStatus(rpc) == ZOVA_RPC_PENDING) {
    ZOVA_Status st = ZOVA_STATUS_OK;
    if (!processed) st = Connection_ProcessIO(c);
    processed = false;
    if (st != ZOVA_STATUS_OK) return st;
    if (Connection_HasHandlers(c)) {
      st = ZOVA_ConnectionDispatchQueue(c);
      if (st != ZOVA_STATUS_OK && st != ZOVA_STATUS_NOT_DISPATCHED) return st;
    } else {
      Connection_DispatchCompleted(c);
    }
    if (Rpc_GetStatus(rpc) != ZOVA_RPC_PENDING || timeoutMs == 0) break;
    int left = timeoutMs < 0 ? -1 : msLeft(deadline);
    if (left == 0) break;
    st = Connection_WaitTransport(c, left);
    if (st != ZOVA_STATUS_OK && st != ZOVA_STATUS_TIMEOUT) return st;
  }
  return ZOVA_STATUS_OK;
}

}  // namespace

ZovaRpc* asRpc(ZOVA_Handle handle) {
  return ZOVA_HandleValid(handle, ZOVA_TAG_RPC) ? static_cast<ZovaRpc*>(handle) : nullptr;
}

ZovaRpc* Rpc_New(int timeoutMs, ZovaConnection* c, ZOVA_RpcCallback callback, void* cookie) {
  void* body = ZOVA_HandleCreate(sizeof(ZovaRpc), destroyRpc, ZOVA_TAG_RPC);
  if (!body) return nullptr;
  auto* rpc = new (body) ZovaRpc{};
  rpc->connection = static_cast<ZovaConnection*>(holdRef(c));
  rpc->deadline = deadlineAfter(timeoutMs);
  rpc->callback = callback;
  rpc->cookie = cookie;
  return rpc;
}

void Rpc_CompleteWithReply(ZovaRpc* rpc, ZovaMessage* answer) {
  setStatus(rpc, ZOVA_RPC_COMPLETED, answer);
}

void Rpc_Complete(ZovaRpc* rpc) {
  setStatus(rpc, ZOVA_RPC_COMPLETED, nullptr);
}

void Rpc_Fail(ZovaRpc* rpc) {
  setStatus(rpc, ZOVA_RPC_FAILED, nullptr);
}

void Rpc_RunCallback(ZovaRpc* rpc) {
  if (rpc->callback && !rpc->callbackRun.exchange(true)) rpc->callback(rpc, rpc->cookie);
}

int Rpc_GetStatus(ZovaRpc* rpc) {
  // Acquire: a completed call's answer, set before the status, is seen with it.
  return rpc->status.load(std::memory_order_acquire);
}

void PendingEntry_Drop(PendingEntry* entry) {
  if (--entry->count > 0) return;
  ZOVA_HandleUnref(entry->rpc);
  delete entry;
}

ZOVA_Status Connection_SendRpc(ZovaConnection* c, ZovaRpc* rpc, bool* registered) {
  if (registered) *registered = false;
  std::optional<DriveGuard> drive;
  if (!c->eventLoop) {
    // Sending processes the connection, which only its driving thread may do.
    drive.emplace(c);
    if (!drive->held()) return ZOVA_STATUS_INVALID_STATE;
  }
  const char* key = rpc->call->messageId;
  PendingEntry* entry = nullptr;
  bool newDeadline = false, inTable = false;
  // The call is registered only once its message is encoded and known to fit a frame: from then on expiry
  // may fail it and queue its callback, so every refusal the call itself earns comes before.
  auto registerCall = [&]() -> ZOVA_Status {
    entry = new (std::nothrow) PendingEntry;
    if (!entry) return ZOVA_STATUS_NO_MEMORY;
    entry->rpc = static_cast<ZovaRpc*>(ZOVA_HandleRef(rpc));
    ZOVA_Status st = ZOVA_STATUS_OK;
    MXUser_AcquireExclLock(c->pendingLock);
    bool inserted = false;
    try {
      inserted = HashTable_Insert(c->pendingTable, key, entry);
      if (!inserted) {
        st = ZOVA_STATUS_UNKNOWN;  // this call message is still waiting for its first answer
      } else {
        Connection_AddPendingRpc(c, entry);
        inTable = true;
        newDeadline = c->eventLoop && Connection_LoopMissesDeadline(c, rpc->deadline);
      }
    } catch (const std::bad_alloc&) {
      if (inserted) HashTable_Delete(c->pendingTable, key);
      st = ZOVA_STATUS_NO_MEMORY;
    }
    Connection_ReleasePending(c);
    if (st != ZOVA_STATUS_OK) {
      ++entry->count;
      PendingEntry_Drop(std::exchange(entry, nullptr));
    }
    return st;
  };
  ZOVA_Status st = Connection_Publish(c, rpc->call, registerCall);
  if (registered) *registered = inTable;
  if (st != ZOVA_STATUS_OK && inTable) {
    // A registered call that never went out has nothing to wait for: it fails now, and its callback runs
    // once, unless the status says nothing is left behind (6, 2, 1: the caller learns it from the status
    // alone). Expiry on the loop's thread may have taken the call meanwhile and queued its callback: the
    // send then succeeded as far as the caller is concerned, and the callback carries the failure.
    bool completed = false;
    entry = unregister(c, rpc);  // null: expiry took it, and the entry is no longer the sender's to touch
    if (entry) {
      Rpc_Fail(rpc);
      if (rpc->callback && !leavesNothing(st)) {
        completed = Connection_CompleteOne(c, entry);
      } else {
        PendingEntry_Drop(entry);
      }
    } else if (rpc->callback && leavesNothing(st)) {
      st = ZOVA_STATUS_OK;
    }
    // The event loop has a callback to dispatch, or was taken to wake by this call's deadline.
    if (c->eventLoop && (completed || newDeadline)) c->notify(c, c->notifyData);
    return st;
  }
  if (st != ZOVA_STATUS_OK) return st;
  return Connection_AfterSend(c, newDeadline);
}

void Connection_DispatchCompleted(ZovaConnection* c) {
  if (!c->completedWaiting.load(std::memory_order_acquire)) return;
  std::list<PendingEntry*> done;
  MXUser_AcquireExclLock(c->completedLock);
  done.splice(done.end(), c->completedList);
  c->completedWaiting.store(false, std::memory_order_relaxed);
  MXUser_ReleaseExclLock(c->completedLock);
  for (PendingEntry* e : done) {
    Rpc_RunCallback(e->rpc);
    PendingEntry_Drop(e);
  }
}

extern "C" {

ZOVA_Status ZOVA_RpcSend(ZOVA_Connection connection, ZOVA_Message call, int timeoutMs, ZOVA_Rpc* out,
                         void* cookie) {
  ZovaConnection* c = asConnection(connection);
  ZovaMessage* m = asMessage(call);
  ZOVA_Status st = sendChecks(c, m, timeoutMs);
  if (st != ZOVA_STATUS_OK) return st;
  if (!out) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaRpc* rpc = Rpc_New(timeoutMs, c, nullptr, cookie);
  if (!rpc) return ZOVA_STATUS_NO_MEMORY;
  rpc->call = static_cast<ZovaMessage*>(ZOVA_HandleRef(m));
  rpc->status = ZOVA_RPC_PENDING;
  st = Connection_SendRpc(c, rpc);
  if (st != ZOVA_STATUS_OK) {
    ZOVA_HandleUnref(rpc);
    return st;
  }
  *out = rpc;
  return ZOVA_STATUS_OK;
}

ZOVA_Status ZOVA_RpcSendCb(ZOVA_Connection connection, ZOVA_Message call, int timeoutMs,
                           ZOVA_RpcCallback callback, void* cookie) {
  ZovaConnection* c = asConnection(connection);
  ZovaMessage* m = asMessage(call);
  ZOVA_Status st = sendChecks(c, m, timeoutMs);
  if (st != ZOVA_STATUS_OK) return st;
  if (!callback) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaRpc* rpc = Rpc_New(timeoutMs, c, callback, cookie);
  if (!rpc) return ZOVA_STATUS_NO_MEMORY;
  rpc->call = static_cast<ZovaMessage*>(ZOVA_HandleRef(m));
  rpc->status = ZOVA_RPC_PENDING;
  bool registered = false;
  st = Connection_SendRpc(c, rpc, &registered);
  // A call registered before its send failed was failed by the send or by expiry, which queued its callback.
  if (st != ZOVA_STATUS_OK && !leavesNothing(st) && !registered) {
    // Refused before it was registered: it fails all the same, so the callback runs once as promised.
    Rpc_Fail(rpc);
    auto* entry = new (std::nothrow) PendingEntry;
    if (!entry) {
      Rpc_RunCallback(rpc);
    } else {
      entry->rpc = static_cast<ZovaRpc*>(ZOVA_HandleRef(rpc));
      entry->count = 1;
      if (Connection_CompleteOne(c, entry) && c->eventLoop) {
        c->notify(c, c->notifyData);  // the loop dispatches the callback
      }
    }
  }
  ZOVA_HandleUnref(rpc);
  return st;
}

ZOVA_Status ZOVA_RpcWaitForCompletion(ZOVA_Rpc handle, int timeoutMs) {
  ZovaRpc* rpc = asRpc(handle);
  if (!rpc) return ZOVA_STATUS_INVALID_HANDLE;
  if (timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  int status = Rpc_GetStatus(rpc);
  if (status == 0) return ZOVA_STATUS_INVALID_STATE;
  int64_t deadline = deadlineAfter(timeoutMs);
  if (status == ZOVA_RPC_PENDING && timeoutMs != 0) {
    ZOVA_Status st = rpc->connection->eventLoop ? waitEventLoop(rpc, timeoutMs, deadline)
                                                : waitDriving(rpc, timeoutMs, deadline);
    if (st != ZOVA_STATUS_OK) return st;
  }
  return Rpc_GetStatus(rpc) == ZOVA_RPC_COMPLETED ? ZOVA_STATUS_OK : ZOVA_STATUS_TIMEOUT;
}

int ZOVA_RpcGetStatus(ZOVA_Rpc handle) {
  ZovaRpc* rpc = asRpc(handle);
  return rpc ? Rpc_GetStatus(rpc) : 0;
}

ZOVA_Status ZOVA_RpcGetReply(ZOVA_Rpc handle, ZOVA_Message* out) {
  if (!out) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaRpc* rpc = asRpc(handle);
  if (!rpc) return ZOVA_STATUS_INVALID_HANDLE;
  ZOVA_Status st = ZOVA_STATUS_OK;
  MXUserExclLock* lock = rpc->connection->rpcLock;
  MXUser_AcquireExclLock(lock);
  int status = rpc->status;
  if (status == ZOVA_RPC_FAILED) {
    st = ZOVA_STATUS_TIMEOUT;
  } else if (status != ZOVA_RPC_COMPLETED) {
    st = ZOVA_STATUS_INVALID_STATE;
  } else {
    *out = rpc->answer ? ZOVA_HandleRef(rpc->answer) : nullptr;
  }
  MXUser_ReleaseExclLock(lock);
  return st;
}

ZOVA_Connection ZOVA_RpcGetConnection(ZOVA_Rpc handle) {
  ZovaRpc* rpc = asRpc(handle);
  return rpc ? rpc->connection : nullptr;
}

const char* ZOVA_RpcGetCorrelationId(ZOVA_Rpc handle) {
  ZovaRpc* rpc = asRpc(handle);
  return rpc && !rpc->brokerMethod ? rpc->call->messageId : nullptr;
}

ZOVA_Status ZOVA_RpcGetCookie(ZOVA_Rpc handle, void** cookie) {
  ZovaRpc* rpc = asRpc(handle);
  if (!rpc) return ZOVA_STATUS_INVALID_HANDLE;
  if (!cookie) return ZOVA_STATUS_INVALID_ARGUMENT;
  *cookie = rpc->cookie;
  return ZOVA_STATUS_OK;
}

ZOVA_Message ZOVA_RpcGetCallMessage(ZOVA_Rpc handle) {
  ZovaRpc* rpc = asRpc(handle);
  return rpc && !rpc->brokerMethod ? rpc->call : nullptr;
}

}  // extern "C"
