// Broker methods of the connection (queue.bind and queue.unbind of its private queue) as remote calls, and
// service names: bindings of the queue to the direct exchange.

#include <new>
#include <optional>

#include "apps/zova/lib/zova_internal.h"
#include "lib/misc/hooks.h"

using namespace zova;

namespace {

const char* const kDirectExchange = "zvq.direct";

AMQP_Status sendMethod(AMQP_Channel* ch, const ZovaRpc* rpc) {
  AMQP_TableEntry exclusive{};
  exclusive.key = amqp_bytes_cstring("x-exclusive");
  exclusive.value.kind = 't';
  exclusive.value.value.boolean = 1;
  AMQP_Table arguments{rpc->exclusive ? 1 : 0, rpc->exclusive ? &exclusive : nullptr};
  amqp_bytes queue{rpc->connection->queueName.size(), const_cast<char*>(rpc->connection->queueName.data())};
  amqp_bytes exchange{rpc->exchange.size(), const_cast<char*>(rpc->exchange.data())};
  amqp_bytes key{rpc->routingKey.size(), const_cast<char*>(rpc->routingKey.data())};
  if (rpc->methodId == AMQP_QUEUE_UNBIND_METHOD)
    return AMQP_QueueUnbind(ch, queue, exchange, key, &arguments);
  return AMQP_QueueBind(ch, queue, exchange, key, 0, &arguments);
}

// Takes the first broker method off the broker list and, when still there, off the pending list (under the
// pending-RPC lock). Returns the entry and whether it still has to go to the completed list; null when the
// entry was already failed and dispatched (it is then released by the caller's drop).
PendingEntry* takeBrokerHead(ZovaConnection* c, bool* wasPending) {
  PendingEntry* e = c->brokerList.front();
  c->brokerList.pop_front();
  *wasPending = false;
  for (auto it = c->pendingList.begin(); it != c->pendingList.end(); ++it) {
    if (*it == e) {
      c->pendingList.erase(it);
      *wasPending = true;
      break;
    }
  }
  return e;
}

// Finishes a broker method taken off the lists: its answer was set; it goes to the completed list unless it
// is there already (expired earlier), and the broker list's count goes.
void finishBrokerMethod(ZovaConnection* c, PendingEntry* e, bool wasPending) {
  if (wasPending) Connection_CompleteOne(c, e);  // the pending count
  PendingEntry_Drop(e);                          // the broker list's count
}

ZOVA_Status serviceName(ZOVA_Connection connection, const char* name, bool unregister, ZOVA_Rpc* out,
                        ZOVA_RpcCallback callback, void* cookie, int timeoutMs) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (!name || timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  int flags = kBrokerExclusive | kBrokerNotify | (unregister ? kBrokerUnbind : 0);
  ZovaRpc* rpc = nullptr;
  ZOVA_Status st =
      Connection_SendBrokerMethod(c, kDirectExchange, name, flags, &rpc, callback, cookie, timeoutMs);
  if (st != ZOVA_STATUS_OK) return st;
  Broker_AfterSend(c);
  if (callback) {
    ZOVA_HandleUnref(rpc);
    return ZOVA_STATUS_OK;
  }
  return Broker_WaitReply(out, rpc, timeoutMs);
}

}  // namespace

ZovaRpc* Rpc_NewBrokerMethod(ZovaConnection* c, const char* exchange, const char* key, int flags,
                             int timeoutMs, ZOVA_RpcCallback callback, void* cookie) {
  ZovaRpc* rpc = Rpc_New(timeoutMs, c, callback, cookie);
  if (!rpc) return nullptr;
  rpc->brokerMethod = true;
  rpc->status = ZOVA_RPC_PENDING;
  rpc->methodId =
      (flags & kBrokerUnbind) ? uint32_t{AMQP_QUEUE_UNBIND_METHOD} : uint32_t{AMQP_QUEUE_BIND_METHOD};
  rpc->exclusive = (flags & kBrokerExclusive) != 0;
  try {
    rpc->exchange = exchange;
    rpc->routingKey = key;
  } catch (const std::bad_alloc&) {
    ZOVA_HandleUnref(rpc);
    return nullptr;
  }
  return rpc;
}

ZOVA_Status Connection_SendBrokerMethod(ZovaConnection* c, const char* exchange, const char* key, int flags,
                                        ZovaRpc** out, ZOVA_RpcCallback callback, void* cookie,
                                        int timeoutMs) {
  if (!exchange || !key) return ZOVA_STATUS_INVALID_ARGUMENT;
  if (c->state != ZOVA_STATE_CONNECTED) return ZOVA_STATUS_INVALID_STATE;
  if (timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  auto* entry = new (std::nothrow) PendingEntry;
  if (!entry) return ZOVA_STATUS_NO_MEMORY;
  ZovaRpc* rpc = Rpc_NewBrokerMethod(c, exchange, key, flags, timeoutMs, callback, cookie);
  if (!rpc) {
    delete entry;
    return ZOVA_STATUS_NO_MEMORY;
  }
  entry->rpc = rpc;  // the entry takes the creation reference
  if (out) *out = static_cast<ZovaRpc*>(ZOVA_HandleRef(rpc));
  if (c->serverMode) {
    // The peer has no broker to ask: the binding is as good as made.
    Rpc_Complete(rpc);
    entry->count = 1;
    std::list<PendingEntry*> done;
    try {
      done.push_back(entry);
    } catch (const std::bad_alloc&) {
      if (out) ZOVA_HandleUnref(*out);
      PendingEntry_Drop(entry);
      return ZOVA_STATUS_NO_MEMORY;
    }
    Connection_AppendCompleted(c, done);
    return ZOVA_STATUS_OK;
  }
  AMQP_Status st = AMQP_STATUS_INVALID_STATE;
  bool noMemory = false;
  MXUser_AcquireExclLock(c->pendingLock);
  AMQP_Channel* ch = Connection_TakeChannel(c);
  if (ch) {
    st = sendMethod(ch, rpc);
    AMQP_HandleUnref(ch);
  }
  if (st == AMQP_STATUS_OK) {
    try {
      c->brokerList.push_back(entry);
      ++entry->count;
      try {
        Connection_AddPendingRpc(c, entry);
      } catch (const std::bad_alloc&) {
        c->brokerList.pop_back();
        --entry->count;
        throw;
      }
    } catch (const std::bad_alloc&) {
      noMemory = true;  // the method went out; its answer finds no head to complete and is ignored
    }
  }
  Connection_ReleasePending(c);
  if (st != AMQP_STATUS_OK || noMemory) {
    if (out) ZOVA_HandleUnref(*out);
    ++entry->count;
    PendingEntry_Drop(entry);
    return noMemory ? ZOVA_STATUS_NO_MEMORY : translate(st);
  }
  return ZOVA_STATUS_OK;
}

void Connection_CompleteBrokerMethod(ZovaConnection* c, uint32_t answerMethod) {
  PendingEntry* e = nullptr;
  bool wasPending = false;
  MXUser_AcquireExclLock(c->pendingLock);
  if (!c->brokerList.empty()) {
    uint32_t head = c->brokerList.front()->rpc->methodId;
    uint32_t expected = 0;
    if (head == AMQP_QUEUE_BIND_METHOD) {
      expected = AMQP_QUEUE_BIND_OK_METHOD;
    } else if (head == AMQP_QUEUE_UNBIND_METHOD) {
      expected = AMQP_QUEUE_UNBIND_OK_METHOD;
    } else {
      NOT_REACHED();
    }
    if (expected == answerMethod) e = takeBrokerHead(c, &wasPending);
  }
  Connection_ReleasePending(c);
  if (!e) return;
  if (!wasPending && e->count == 1) {
    PendingEntry_Drop(e);  // failed and dispatched already: a late answer changes nothing
    return;
  }
  Rpc_Complete(e->rpc);
  finishBrokerMethod(c, e, wasPending);
}

void Connection_FailBrokerMethod(ZovaConnection* c, const AMQP_ChannelCloseArgs& close) {
  uint32_t named = (static_cast<uint32_t>(close.classId) << 16) | close.methodId;
  PendingEntry* e = nullptr;
  bool wasPending = false;
  MXUser_AcquireExclLock(c->pendingLock);
  if (!c->brokerList.empty() && c->brokerList.front()->rpc->methodId == named)
    e = takeBrokerHead(c, &wasPending);
  Connection_ReleasePending(c);
  if (!e) return;
  if (!wasPending && e->count == 1) {
    PendingEntry_Drop(e);
    return;
  }
  if (ZovaMessage* error = Message_NewErrorFromReplyCode(close.replyCode, close.replyText, false)) {
    Rpc_CompleteWithReply(e->rpc, error);
  } else {
    Rpc_Fail(e->rpc);
  }
  finishBrokerMethod(c, e, wasPending);
}

AMQP_Status Connection_ResendBrokerMethods(ZovaConnection* c) {
  AMQP_Status st = AMQP_STATUS_OK;
  MXUser_AcquireExclLock(c->pendingLock);
  AMQP_Channel* ch = Connection_TakeChannel(c);
  if (ch) {
    for (PendingEntry* e : c->brokerList) {
      if ((st = sendMethod(ch, e->rpc)) != AMQP_STATUS_OK) break;
    }
    AMQP_HandleUnref(ch);
  }
  Connection_ReleasePending(c);
  return st;
}

void Broker_AfterSend(ZovaConnection* c) {
  if (c->eventLoop) {
    c->notify(c, c->notifyData);  // also in server mode: the loop has a completion to dispatch
    return;
  }
  if (c->serverMode) return;  // nothing was sent
  // The driving thread sends the method out now; another thread's wait or receive sends it soon.
  DriveGuard drive(c);
  if (drive.held()) Connection_ProcessIO(c);
}

ZOVA_Status Broker_WaitReply(ZOVA_Rpc* out, ZovaRpc* rpc, int timeoutMs) {
  if (out) {
    *out = rpc;
    return ZOVA_STATUS_OK;
  }
  if (!rpc) return ZOVA_STATUS_OK;
  ZOVA_Status st = ZOVA_RpcWaitForCompletion(rpc, timeoutMs);
  if (st == ZOVA_STATUS_OK) {
    ZovaConnection* c = rpc->connection;
    if (!c->eventLoop) {
      // The caller drives the connection: the completion callbacks (a topic's bind state) run now.
      DriveGuard drive(c);
      if (drive.held()) Connection_DispatchCompleted(c);
    }
    ZOVA_Message answer = nullptr;
    st = ZOVA_RpcGetReply(rpc, &answer);
    if (st == ZOVA_STATUS_OK && answer && ZOVA_MessageGetType(answer) == ZOVA_MESSAGE_ERROR) {
      st = ZOVA_STATUS_CALL_FAILED;
    }
    ZOVA_HandleUnref(answer);
  }
  ZOVA_HandleUnref(rpc);
  return st;
}

extern "C" {

ZOVA_Status ZOVA_BrokerRegisterServiceName(ZOVA_Connection connection, const char* name, ZOVA_Rpc* out,
                                           void* cookie, int timeoutMs) {
  return serviceName(connection, name, false, out, nullptr, cookie, timeoutMs);
}

ZOVA_Status ZOVA_BrokerUnregisterServiceName(ZOVA_Connection connection, const char* name, ZOVA_Rpc* out,
                                             void* cookie, int timeoutMs) {
  return serviceName(connection, name, true, out, nullptr, cookie, timeoutMs);
}

ZOVA_Status ZOVA_BrokerRegisterServiceNameCb(ZOVA_Connection connection, const char* name,
                                             ZOVA_RpcCallback callback, void* cookie, int timeoutMs) {
  if (!asConnection(connection)) return ZOVA_STATUS_INVALID_HANDLE;
  if (!callback) return ZOVA_STATUS_INVALID_ARGUMENT;
  return serviceName(connection, name, false, nullptr, callback, cookie, timeoutMs);
}

ZOVA_Status ZOVA_BrokerUnregisterServiceNameCb(ZOVA_Connection connection, const char* name,
                                               ZOVA_RpcCallback callback, void* cookie, int timeoutMs) {
  if (!asConnection(connection)) return ZOVA_STATUS_INVALID_HANDLE;
  if (!callback) return ZOVA_STATUS_INVALID_ARGUMENT;
  return serviceName(connection, name, true, nullptr, callback, cookie, timeoutMs);
}

}  // extern "C"
