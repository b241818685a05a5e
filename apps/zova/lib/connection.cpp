// Connections: creation, logins, connecting and disconnecting, the state machine's waits, and the
// transport the AMQP layer provides.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "apps/zova/lib/zova_internal.h"
#include "lib/misc/hooks.h"
#include "lib/misc/random.h"

using namespace zova;

namespace {

void destroyConnection(ZOVA_Handle handle) {
  auto* c = static_cast<ZovaConnection*>(handle);
  Connection_FreeHandlers(c);
  for (ZovaMessage* m : c->receiveQueue) ZOVA_HandleUnref(m);
  ZOVA_HandleUnref(c->assembling);
  if (c->channel) AMQP_HandleUnref(c->channel);
  if (c->amqpConnection) AMQP_HandleUnref(c->amqpConnection);
  if (c->amqpServer) AMQP_HandleUnref(c->amqpServer);
  if (c->login) AMQP_HandleUnref(c->login);
  MXUser_DestroyCondVar(c->receiveCond);
  for (MXUserCondVar* cond : c->spareConds) MXUser_DestroyCondVar(cond);
  if (c->pendingTable) HashTable_Free(c->pendingTable);
  MXUser_DestroyExclLock(c->pendingLock);
  MXUser_DestroyExclLock(c->completedLock);
  MXUser_DestroyExclLock(c->rpcLock);
  MXUser_DestroyExclLock(c->receiveLock);
  MXUser_DestroyExclLock(c->dispatchLock);
  c->~ZovaConnection();
}

ZovaConnection* Connection_New(ZOVA_NotifyFunc notify, void* data) {
  uint32_t random[2];
  if (!Random_CryptoBytes(sizeof random, random)) return nullptr;
  void* body = ZOVA_HandleCreate(sizeof(ZovaConnection), destroyConnection, ZOVA_TAG_CONNECTION);
  if (!body) return nullptr;
  auto* c = new (body) ZovaConnection;
  c->eventLoop = notify != nullptr;
  c->notify = notify;
  c->notifyData = data;
  std::snprintf(c->privateAddress, sizeof c->privateAddress, "public.zova.%x.%x", random[0], random[1]);
  bool ok = (c->pendingLock = MXUser_CreateExclLock("pending rpc list lock", kRankPending)) &&
            (c->completedLock = MXUser_CreateExclLock("completed rpc list lock", kRankLeaf)) &&
            (c->rpcLock = MXUser_CreateExclLock("rpc status lock", kRankLeaf)) &&
            (c->receiveLock = MXUser_CreateExclLock("receive queue lock", kRankLeaf)) &&
            (c->pendingTable = HashTable_Alloc(32, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr)) &&
            (c->dispatchLock = MXUser_CreateExclLock("dispatch table lock", kRankDispatch)) &&
            (!c->eventLoop || (c->receiveCond = MXUser_CreateCondVarExclLock(c->receiveLock)));
  if (!ok) {
    dropRef(c);
    return nullptr;
  }
  countAppRefs(c);
  return c;
}

ZOVA_Status createConnection(ZOVA_Connection* out, ZOVA_NotifyFunc notify, void* data) {
  ZovaConnection* c = Connection_New(notify, data);
  if (!c) return ZOVA_STATUS_NO_MEMORY;
  *out = c;
  return ZOVA_STATUS_OK;
}

ZOVA_Status setLogin(ZOVA_Connection connection, AMQP_Status (*make)(AMQP_Auth**, const char*, const char*),
                     const char* user, const char* password) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (c->step != kStepNever) return ZOVA_STATUS_INVALID_STATE;
  AMQP_Auth* login = nullptr;
  AMQP_Status st = make(&login, user, password);
  if (st != AMQP_STATUS_OK) return translate(st);
  std::lock_guard<std::mutex> g(c->transportLock);
  if (c->login) AMQP_HandleUnref(c->login);
  c->login = login;
  return ZOVA_STATUS_OK;
}

AMQP_Status makeExternal(AMQP_Auth** out, const char*, const char*) {
  return AMQP_AuthExternalCreate(out);
}

// The login of a client attempt: the one set, else EXTERNAL, which carries no secret. The caller releases
// the reference it gets.
AMQP_Status attemptLogin(ZovaConnection* c, AMQP_Auth** out) {
  if (c->login) {
    *out = static_cast<AMQP_Auth*>(AMQP_HandleRef(c->login));
    return AMQP_STATUS_OK;
  }
  return AMQP_AuthExternalCreate(out);
}

// A retried connect starts afresh (the caller drives): the failed attempt's AMQP connection and channel go,
// and so does what the broker set up for it, which went with that connection (its exclusive queue, the
// consumer), so that the new attempt declares, binds and consumes again.
void startAttempt(ZovaConnection* c) {
  AMQP_Connection* ac;
  AMQP_Server* as;
  AMQP_Channel* ch;
  {
    std::lock_guard<std::mutex> g(c->transportLock);
    ac = std::exchange(c->amqpConnection, nullptr);
    as = std::exchange(c->amqpServer, nullptr);
    ch = std::exchange(c->channel, nullptr);
    c->consumerTag.clear();
  }
  if (ch) AMQP_HandleUnref(ch);
  if (ac) AMQP_HandleUnref(ac);
  if (as) AMQP_HandleUnref(as);
  c->queueName.clear();
  ZOVA_HandleUnref(std::exchange(c->assembling, nullptr));
  c->bytesExpected = 0;
  c->connected = false;
}

// Creates the client's AMQP connection with the attempt's login.
AMQP_Status newClient(ZovaConnection* c, AMQP_Connection** out) {
  AMQP_Auth* login = nullptr;
  AMQP_Status st = attemptLogin(c, &login);
  if (st != AMQP_STATUS_OK) return st;
  st = AMQP_ConnectionCreate(out, login, 1, 0x20000, 0);
  AMQP_HandleUnref(login);
  if (st == AMQP_STATUS_OK) AMQP_ConnectionSetReceiveLimit(*out, Connection_TransportReceiveLimit(c));
  return st;
}

// A connect whose deadline passed has timed out, whether or not anything processed the connection since (an
// asynchronous connect driven by an application that had no call to make, a loop not yet woken).
bool connectOverdue(ZovaConnection* c) {
  int64_t deadline = c->deadline.load();
  return c->state == ZOVA_STATE_CONNECTING && deadline != kNoDeadline && nowMs() >= deadline;
}

ZOVA_Status connectChecks(ZovaConnection* c, int timeoutMs) {
  if (timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (c->step != kStepNever && !connectOverdue(c)) return ZOVA_STATUS_INVALID_STATE;
  return ZOVA_STATUS_OK;
}

// How long a connect waits for a thread finishing with an ended connection, and a disconnect (at least) for
// another thread's driving.
constexpr int kFinishingMs = 1000;

// Takes the drive for a call that another thread's driving would otherwise refuse with 4, though the caller
// can do nothing about it (the event loop's pass, which is the only other driver of an event-loop
// connection): while `worthWaiting` holds, the call waits for that thread to let go, `waitMs` at most (-1: no
// limit). The wait is not the call's own time, which starts once it has the drive: a short time-out must not
// turn a busy machine's scheduling delay into a refusal. Meanwhile the loop's processing leaves the
// connection alone, so that a loop that its traffic keeps busy lets go between its passes. False when the
// drive was not taken.
bool driveAfterOthers(ZovaConnection* c, std::optional<DriveGuard>* drive, int waitMs,
                      const std::function<bool()>& worthWaiting) {
  drive->emplace(c);
  if ((*drive)->held()) return true;
  drive->reset();
  const int64_t end = deadlineAfter(waitMs);
  ++c->driveWanted;
  bool held = false;
  for (int tries = 0; worthWaiting() && nowMs() < end; ++tries) {
    if (tries < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drive->emplace(c);
    if ((held = (*drive)->held())) break;
    drive->reset();
  }
  --c->driveWanted;
  return held;
}

// Takes the drive for a connect, ending a connect that timed out unprocessed; false when the connect must
// give 4. A thread that holds the drive of an ended connection, or of a connect past its deadline, is only
// finishing its pass (a loop that just ran the connect's expiry, and so woke the receive after which this
// connect is tried again): the connect waits for it rather than refuse a retry made at once. Another connect
// may have started, and even finished, meanwhile: its transport is not this call's to release.
bool driveToConnect(ZovaConnection* c, std::optional<DriveGuard>* drive) {
  bool held = driveAfterOthers(c, drive, kFinishingMs, [c] {
    int s = c->state;
    bool idle = (s == ZOVA_STATE_NEW || s == ZOVA_STATE_DISCONNECTED) && c->step == kStepNever;
    return idle || connectOverdue(c);
  });
  if (!held) return false;
  if (connectOverdue(c)) Connection_ExpireRpcs(c);
  return c->step == kStepNever;
}

}  // namespace

ZovaConnection* asConnection(ZOVA_Handle handle) {
  return ZOVA_HandleValid(handle, ZOVA_TAG_CONNECTION) ? static_cast<ZovaConnection*>(handle) : nullptr;
}

DriveGuard::DriveGuard(ZovaConnection* c) : c_(c), held_(false) {
  std::thread::id self = std::this_thread::get_id();
  if (c->driver.load() == self) {
    ++c->driveDepth;
    held_ = true;
    return;
  }
  // The reference comes first: a thread seen as the driver holds one, so that the application's last release
  // on another thread, which leaves the end to the driver, never takes the memory from under it.
  holdRef(c);
  std::thread::id none;
  if (c->driver.compare_exchange_strong(none, self)) {
    c->driveDepth = 1;
    held_ = true;
  } else {
    dropRef(c);
  }
}

DriveGuard::~DriveGuard() {
  if (!held_ || --c_->driveDepth > 0) return;
  c_->driver.store(std::thread::id());
  // The application let go of the connection while this thread drove it: the end is this thread's to run.
  if (c_->ending.load() && !c_->ended.load()) Connection_TryEnd(c_);
  dropRef(c_);
}

void Connection_AppHold(ZovaConnection* c) {
  c->appRefs.fetch_add(1);
}

void Connection_AppRelease(ZovaConnection* c) {
  if (c->appRefs.fetch_sub(1) != 1) return;
  c->releaseBy.store(nowMs() + kReleaseCloseMs);
  // Ordered before the attempt to drive: a driving thread letting go either sees it or has let go already.
  c->ending.store(true);
  Connection_TryEnd(c);
}

namespace {

// The connect or disconnect deadline becomes `by` when that is earlier, or when the connection is up (its
// deadline is then a spent one).
void lowerDeadline(ZovaConnection* c, int64_t by) {
  int64_t d = c->deadline.load();
  while ((c->state == ZOVA_STATE_CONNECTED || by < d) && !c->deadline.compare_exchange_weak(d, by)) {
  }
}

// Another thread drives the connection, possibly waiting on its socket for as long as a call may take: the
// close goes out from here, without driving, and that thread is woken; it finds the connection closing (or,
// in its handshake, a connect deadline no later than the release's), waits for the peer no longer than the
// release allows, and ends the connection as it lets go. Only an open AMQP connection is closed so: the close
// of one still in its handshake would close the socket under that thread's wait. The wake-up stays until
// that thread waits next, should it not be waiting yet, so that it takes the lowered deadline in any case.
void closeUnderDriver(ZovaConnection* c) {
  const TransportRef transport(c);
  int amqpState = AMQP_STATE_CLOSED;
  if (AMQP_Server* as = transport.server()) {
    if (AMQP_ServerGetState(as, &amqpState) == AMQP_STATUS_OK && amqpState != AMQP_STATE_CLOSED) {
      lowerDeadline(c, c->releaseBy.load());
      if (amqpState == AMQP_STATE_OPEN && AMQP_ServerClose(as) == AMQP_STATUS_OK) {
        AMQP_ServerSendQueued(as, nullptr);
      }
      AMQP_ServerWake(as);
    }
  } else if (AMQP_Connection* ac = transport.client()) {
    if (AMQP_ConnectionGetState(ac, &amqpState) == AMQP_STATUS_OK && amqpState != AMQP_STATE_CLOSED) {
      lowerDeadline(c, c->releaseBy.load());
      if (amqpState == AMQP_STATE_OPEN && AMQP_ConnectionClose(ac) == AMQP_STATUS_OK) {
        AMQP_ConnectionSendQueued(ac, nullptr);
      }
      AMQP_ConnectionWake(ac);
    }
  }
}

// The end of a released connection closes it as a disconnect would, but waits for the peer's answer only
// until `by`: a peer that never answers keeps neither the socket nor a waiting thread (the caller drives).
void closeWithin(ZovaConnection* c, int64_t by) {
  int s = c->state;
  if (s == ZOVA_STATE_NEW || s == ZOVA_STATE_DISCONNECTED) return;
  lowerDeadline(c, by);
  if (Connection_CloseAmqp(c) != AMQP_STATUS_OK) return;
  // A passed deadline ends the transport in the expiry that processing and waiting run.
  while (c->state != ZOVA_STATE_DISCONNECTED) {
    Connection_ProcessIO(c);
    if (c->state == ZOVA_STATE_DISCONNECTED || nowMs() >= by) break;
    Connection_WaitTransport(c, msLeft(by));
  }
}

}  // namespace

void Connection_TryEnd(ZovaConnection* c) {
  holdRef(c);  // callbacks run below drop RPCs, each of which held the connection
  {
    DriveGuard drive(c);
    if (!drive.held() && !c->ended.load()) closeUnderDriver(c);
    if (drive.held() && !c->ended.exchange(true)) {
      int64_t by = c->releaseBy.load();
      closeWithin(c, by == kNoDeadline ? nowMs() + kReleaseCloseMs : by);
      int s = c->state;
      if (s != ZOVA_STATE_NEW && s != ZOVA_STATE_DISCONNECTED)
        Connection_Abort(c, "the connection was released");
      if (c->state == ZOVA_STATE_NEW) c->state = ZOVA_STATE_DISCONNECTED;
      // Closed: every pending call and broker method fails, and every queued callback runs, here, since
      // nobody dispatches the connection any more. A callback or free function may call on the connection
      // its RPC names (a follow-up send is refused and owes its own callback), and an unsubscribe holding the
      // dispatch lock may still queue one: those run too, until none is left.
      auto dispatchAll = [c] {
        while (c->completedWaiting.load(std::memory_order_acquire)) Connection_DispatchCompleted(c);
      };
      Connection_ExpireRpcs(c);
      dispatchAll();
      Connection_FreeHandlers(c);
      dispatchAll();
      std::list<ZovaMessage*> received;
      MXUser_AcquireExclLock(c->receiveLock);
      received.swap(c->receiveQueue);
      c->receiveBytes = 0;
      MXUser_ReleaseExclLock(c->receiveLock);
      for (ZovaMessage* m : received) ZOVA_HandleUnref(m);
      ZOVA_HandleUnref(std::exchange(c->assembling, nullptr));
      Connection_WakeReceivers(c);
    }
  }
  dropRef(c);
}

AMQP_Channel* Connection_TakeChannel(ZovaConnection* c) {
  std::lock_guard<std::mutex> g(c->transportLock);
  return c->channel ? static_cast<AMQP_Channel*>(AMQP_HandleRef(c->channel)) : nullptr;
}

void Connection_SetChannel(ZovaConnection* c, AMQP_Channel* channel) {
  AMQP_Channel* old;
  {
    std::lock_guard<std::mutex> g(c->transportLock);
    old = c->channel;
    c->channel = channel;
  }
  if (old) AMQP_HandleUnref(old);
}

AMQP_Status Connection_AmqpProcessIO(ZovaConnection* c) {
  if (c->amqpServer) return AMQP_ServerProcessIO(c->amqpServer);
  if (c->amqpConnection) return AMQP_ConnectionProcessIO(c->amqpConnection);
  return AMQP_STATUS_INVALID_STATE;
}

int64_t Connection_NextDeadline(ZovaConnection* c, bool forLoop) {
  int s = c->state;
  int64_t deadline =
      s == ZOVA_STATE_CONNECTING || s == ZOVA_STATE_DISCONNECTING ? c->deadline.load() : kNoDeadline;
  if (!forLoop) return std::min(deadline, c->firstPendingDeadline.load(std::memory_order_acquire));
  // The loop's record and a sender's check (Connection_LoopMissesDeadline) are ordered by the pending lock:
  // a call added meanwhile is either in the deadline reported or compared with it.
  MXUser_AcquireExclLock(c->pendingLock);
  if (!c->pendingList.empty()) deadline = std::min(deadline, c->pendingList.front()->rpc->deadline);
  c->loopWakeKnown = true;
  c->loopWakeBy = deadline;
  MXUser_ReleaseExclLock(c->pendingLock);
  return deadline;
}

bool Connection_LoopMissesDeadline(ZovaConnection* c, int64_t deadline) {
  // The loop wakes by loopWakeBy at the latest and then takes the watch again, which shows this deadline.
  if (c->loopWakeKnown && deadline >= c->loopWakeBy) return false;
  c->loopWakeKnown = true;
  c->loopWakeBy = deadline;
  return true;
}

int Connection_WaitToNextDeadline(ZovaConnection* c, int waitMs, bool& capped) {
  capped = false;
  const int64_t deadline = Connection_NextDeadline(c);
  if (deadline == kNoDeadline) return waitMs;
  const int cap = msLeft(deadline);
  if (waitMs >= 0 && waitMs <= cap) return waitMs;
  capped = true;
  return cap;
}

ZOVA_Status Connection_WaitTransport(ZovaConnection* c, int timeoutMs) {
  // A connect, disconnect or call deadline ends the wait in time to be processed.
  bool capped = false;
  const int wait = Connection_WaitToNextDeadline(c, timeoutMs, capped);
  AMQP_Status st;
  if (c->amqpServer) {
    st = AMQP_ServerWaitForIO(c->amqpServer, wait);
  } else if (c->amqpConnection) {
    st = AMQP_ConnectionWaitForIO(c->amqpConnection, wait);
  } else {
    return ZOVA_STATUS_INVALID_STATE;
  }
  if (st == AMQP_STATUS_INVALID_HANDLE) NOT_IMPLEMENTED();
  Connection_UpdateState(c, true);
  ZOVA_Status result = translate(st);
  return capped && result == ZOVA_STATUS_TIMEOUT ? ZOVA_STATUS_OK : result;
}

void Connection_WakeReceivers(ZovaConnection* c) {
  // Taking the lock orders the wake-up after the test of any receiver about to sleep; the receivers are
  // woken once it is free, so that none wakes only to block on it.
  MXUser_AcquireExclLock(c->receiveLock);
  MXUser_ReleaseExclLock(c->receiveLock);
  if (c->receiveCond) MXUser_BroadcastCondVar(c->receiveCond);
}

namespace {

// Moves the connection forward to ZOVA_STATE_DISCONNECTING or ZOVA_STATE_DISCONNECTED, never back.
void enterState(ZovaConnection* c, int state, int step) {
  int old = c->state;
  if (old > state) return;
  // A connect that ended before the connection became usable may be tried again, whatever step it reached.
  if (state == ZOVA_STATE_DISCONNECTED && !c->connected) step = kStepNever;
  c->step = step;
  if (old == state) return;
  c->state = state;
  Connection_WakeReceivers(c);
}

}  // namespace

int Connection_UpdateState(ZovaConnection* c, bool expire) {
  int amqpState = AMQP_STATE_CLOSED;
  if (c->amqpServer || c->amqpConnection) {
    AMQP_Status st = c->amqpServer ? AMQP_ServerGetState(c->amqpServer, &amqpState)
                                   : AMQP_ConnectionGetState(c->amqpConnection, &amqpState);
    if (st != AMQP_STATUS_OK) NOT_IMPLEMENTED();
  }
  if (amqpState == AMQP_STATE_CLOSING || amqpState == AMQP_STATE_CLOSED) Connection_TakeLastFrames(c);
  if (amqpState == AMQP_STATE_CLOSING) enterState(c, ZOVA_STATE_DISCONNECTING, kStepAmqpClosing);
  if (amqpState == AMQP_STATE_CLOSED) enterState(c, ZOVA_STATE_DISCONNECTED, kStepClosed);
  if (expire && (amqpState == AMQP_STATE_CLOSING || amqpState == AMQP_STATE_CLOSED)) Connection_ExpireRpcs(c);
  return amqpState;
}

AMQP_Status Connection_CloseAmqp(ZovaConnection* c) {
  AMQP_Status st = AMQP_STATUS_OK;
  int amqpState = AMQP_STATE_CLOSED;
  if (c->amqpServer) {
    st = AMQP_ServerClose(c->amqpServer);
    if (st == AMQP_STATUS_OK) st = AMQP_ServerGetState(c->amqpServer, &amqpState);
  } else if (c->amqpConnection) {
    st = AMQP_ConnectionClose(c->amqpConnection);
    if (st == AMQP_STATUS_OK) st = AMQP_ConnectionGetState(c->amqpConnection, &amqpState);
  }
  if (st != AMQP_STATUS_OK) return st;
  if (amqpState == AMQP_STATE_CLOSED) {
    enterState(c, ZOVA_STATE_DISCONNECTED, kStepClosed);
  } else {
    enterState(c, ZOVA_STATE_DISCONNECTING, kStepAmqpClosing);
  }
  return AMQP_STATUS_OK;
}

void Connection_Abort(ZovaConnection* c, const char* reason) {
  AMQP_Channel* ch;
  AMQP_Connection* ac;
  AMQP_Server* as;
  int old;
  {
    std::lock_guard<std::mutex> g(c->transportLock);
    ch = c->channel;
    ac = c->amqpConnection;
    as = c->amqpServer;
    c->channel = nullptr;
    c->amqpConnection = nullptr;
    c->amqpServer = nullptr;
    c->lastError = reason;
    c->aborted = true;
    // As enterState does: a connect cut off before the connection became usable may be tried again.
    c->step = c->connected ? kStepClosed : kStepNever;
    old = c->state.exchange(ZOVA_STATE_DISCONNECTED);
  }
  if (old != ZOVA_STATE_DISCONNECTED) Connection_WakeReceivers(c);
  // The close goes out if the socket takes it at once; releasing the transport closes the socket.
  if (as) {
    AMQP_ServerClose(as);
    AMQP_ServerProcessIO(as);
  } else if (ac) {
    AMQP_ConnectionClose(ac);
    AMQP_ConnectionProcessIO(ac);
  }
  if (ch) AMQP_HandleUnref(ch);
  if (ac) AMQP_HandleUnref(ac);
  if (as) AMQP_HandleUnref(as);
}

namespace {

// How a wait for the end of a connect or disconnect ended: 11 when the transport was ended here (a deadline
// passed inside a processing pass, whose expiry ended it); else a disconnect gives 0 once the peer answered
// its close, and 7 when the peer hung up (or the transport's own wait for the answer ran out) instead.
ZOVA_Status endedOutcome(ZovaConnection* c, bool disconnecting) {
  std::lock_guard<std::mutex> g(c->transportLock);
  if (c->aborted) return ZOVA_STATUS_TIMEOUT;
  int answered = 0;
  if (disconnecting && c->amqpServer) AMQP_ServerGetCloseAnswered(c->amqpServer, &answered);
  if (disconnecting && c->amqpConnection) AMQP_ConnectionGetCloseAnswered(c->amqpConnection, &answered);
  return answered ? ZOVA_STATUS_OK : ZOVA_STATUS_DISCONNECTED;
}

}  // namespace

ZOVA_Status Connection_WaitForState(ZovaConnection* c, int timeoutMs, int flags) {
  int entryState = c->state;
  int64_t deadline = deadlineAfter(timeoutMs);
  c->deadline = deadline;
  // The application's last release on another thread may have lowered the deadline before it was set here:
  // it set `ending` first, so either this sees it or that release lowers the deadline set here.
  if (c->ending.load()) lowerDeadline(c, c->releaseBy.load());
  if (flags & ZOVA_CONNECT_ASYNC) {
    if (c->eventLoop) c->notify(c, c->notifyData);
    return ZOVA_STATUS_OK;
  }
  auto settled = [&](ZOVA_Status* result) {
    int s = c->state;
    if (s != ZOVA_STATE_CONNECTED && s != ZOVA_STATE_DISCONNECTED) return false;
    if (s == ZOVA_STATE_CONNECTED) {
      *result = ZOVA_STATUS_OK;
    } else {
      *result = endedOutcome(c, entryState == ZOVA_STATE_DISCONNECTING);
    }
    return true;
  };
  auto wait = [&]() -> ZOVA_Status {
    for (;;) {
      ZOVA_Status st = Connection_ProcessIO(c);
      if (st != ZOVA_STATUS_OK) return st;
      ZOVA_Status result;
      if (settled(&result)) return result;
      st = Connection_WaitTransport(c, timeoutMs < 0 ? -1 : msLeft(deadline));
      if (st != ZOVA_STATUS_OK && st != ZOVA_STATUS_TIMEOUT) return st;
      if (settled(&result)) return result;
      if (timeoutMs == 0) return ZOVA_STATUS_TIMEOUT;
      if (timeoutMs > 0 && nowMs() >= deadline) return ZOVA_STATUS_TIMEOUT;
    }
  };
  // The loop's watch asks for nothing while this thread waits: the socket's input and the deadlines are
  // this thread's, and the notify function below tells the loop when they are its own again.
  if (c->eventLoop) c->driverWaits = true;
  ZOVA_Status result = wait();
  // Nothing is left for a later processing to find: a passed deadline ends the transport here, so that a
  // connect that timed out may be tried again at once and a disconnect that timed out is over, its calls
  // failed and their callbacks queued.
  Connection_ExpireRpcs(c);
  // A connect that did not succeed leaves nothing open and the handle ready to be tried again, whatever step
  // the peer stopped at (a failure of processing may leave the set-up under way, or even just finished).
  if (entryState == ZOVA_STATE_CONNECTING && result != ZOVA_STATUS_OK) {
    if (c->state != ZOVA_STATE_DISCONNECTED) Connection_Abort(c, "the connect failed");
    c->connected = false;
    c->step = kStepNever;
  }
  c->driverWaits = false;
  // The loop's last watch was taken before this thread drove the connection: the state, the socket and the
  // deadlines may have changed, and callbacks may wait for dispatch. A connection the application let go of
  // has no loop left to tell.
  if (c->eventLoop && !c->ending.load()) c->notify(c, c->notifyData);
  return result;
}

extern "C" {

ZOVA_Status ZOVA_ConnectionCreate(ZOVA_Connection* out) {
  if (!out) return ZOVA_STATUS_INVALID_ARGUMENT;
  return createConnection(out, nullptr, nullptr);
}

ZOVA_Status ZOVA_ConnectionCreateEx(ZOVA_Connection* out, ZOVA_NotifyFunc notify, void* data) {
  if (!out || !notify) return ZOVA_STATUS_INVALID_ARGUMENT;
  return createConnection(out, notify, data);
}

ZOVA_Status ZOVA_ConnectionSetLogin(ZOVA_Connection connection, const char* user, const char* password) {
  if (!asConnection(connection)) return ZOVA_STATUS_INVALID_HANDLE;
  if (!user || !password) return ZOVA_STATUS_INVALID_ARGUMENT;
  return setLogin(connection, AMQP_AuthPlainCreateClient, user, password);
}

ZOVA_Status ZOVA_ConnectionSetLoginExternal(ZOVA_Connection connection) {
  return setLogin(connection, makeExternal, nullptr, nullptr);
}

ZOVA_Status ZOVA_ConnectionConnectTo(ZOVA_Connection connection, const char* address, int flags,
                                     int timeoutMs) {
  ZovaConnection* c = asConnection(connection);
  ZOVA_Status check = connectChecks(c, timeoutMs);
  if (check != ZOVA_STATUS_OK) return check;
  std::optional<DriveGuard> drive;
  if (!driveToConnect(c, &drive)) return ZOVA_STATUS_INVALID_STATE;
  if (!address) address = "default:";
  startAttempt(c);
  AMQP_Connection* ac = nullptr;
  AMQP_Status st = newClient(c, &ac);
  if (st != AMQP_STATUS_OK) return translate(st);
  {
    std::lock_guard<std::mutex> g(c->transportLock);
    c->amqpConnection = ac;
    c->aborted = false;
  }
  st = AMQP_ConnectionConnect(ac, address, (flags & ZOVA_CONNECT_TRACE) ? AMQP_MODE_TRACE_CLIENT : 0);
  if (st != AMQP_STATUS_OK) {
    // The step stays 0, so the connect may be retried.
    c->state = ZOVA_STATE_DISCONNECTED;
    return ZOVA_STATUS_DISCONNECTED;
  }
  c->state = ZOVA_STATE_CONNECTING;
  c->step = kStepTransport;
  return Connection_WaitForState(c, timeoutMs, flags);
}

ZOVA_Status ZOVA_ConnectionConnectSocket(ZOVA_Connection connection, int socket, int flags, int timeoutMs) {
  ZovaConnection* c = asConnection(connection);
  ZOVA_Status check = connectChecks(c, timeoutMs);
  if (check != ZOVA_STATUS_OK) return check;
  std::optional<DriveGuard> drive;
  if (!driveToConnect(c, &drive)) return ZOVA_STATUS_INVALID_STATE;
  bool server = (flags & ZOVA_CONNECT_SERVER) != 0;
  int mode = flags & ZOVA_CONNECT_CLOSE_SOCKET ? AMQP_MODE_CLOSE_SOCKET : 0;
  if (flags & ZOVA_CONNECT_TRACE) mode |= server ? AMQP_MODE_TRACE_SERVER : AMQP_MODE_TRACE_CLIENT;
  startAttempt(c);
  AMQP_Status st;
  if (server) {
    AMQP_Server* as = nullptr;
    st = AMQP_ServerCreate(&as, 1, 0x20000, 0, mode, socket, 0);
    if (st != AMQP_STATUS_OK) return translate(st);
    AMQP_ServerSetReceiveLimit(as, Connection_TransportReceiveLimit(c));
    std::lock_guard<std::mutex> g(c->transportLock);
    c->amqpServer = as;
    c->serverMode = true;
    c->aborted = false;
  } else {
    AMQP_Connection* ac = nullptr;
    st = newClient(c, &ac);
    if (st != AMQP_STATUS_OK) return translate(st);
    st = AMQP_ConnectionConnectSocket(ac, socket, nullptr, mode);
    if (st != AMQP_STATUS_OK) {
      AMQP_HandleUnref(ac);
      return translate(st);
    }
    std::lock_guard<std::mutex> g(c->transportLock);
    c->amqpConnection = ac;
    c->aborted = false;
  }
  c->state = ZOVA_STATE_CONNECTING;
  c->step = kStepTransport;
  return Connection_WaitForState(c, timeoutMs, flags);
}

ZOVA_Status ZOVA_ConnectionDisconnect(ZOVA_Connection connection, int flags, int timeoutMs) {
  if (timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  int s = c->state;
  if (s == ZOVA_STATE_NEW || s == ZOVA_STATE_DISCONNECTING || s == ZOVA_STATE_DISCONNECTED) {
    return ZOVA_STATUS_INVALID_STATE;
  }
  // The loop's pass (or another thread's call) that holds the drive is waited for while there is still a
  // connection to close. A loop's pass that much traffic keeps long on a loaded machine is waited for as long
  // as the disconnect's own time-out allows; on a connection the library drives, another thread's wait may
  // take as long as its own call, so a second is all it gets.
  const int waitMs = !c->eventLoop ? kFinishingMs : timeoutMs < 0 ? -1 : std::max(timeoutMs, kFinishingMs);
  std::optional<DriveGuard> drive;
  bool held = driveAfterOthers(c, &drive, waitMs, [c] {
    int now = c->state;
    return now == ZOVA_STATE_CONNECTING || now == ZOVA_STATE_CONNECTED;
  });
  // Another thread's disconnect may have run between the check and taking the drive.
  s = c->state;
  if (!held || s == ZOVA_STATE_DISCONNECTING || s == ZOVA_STATE_DISCONNECTED) {
    return ZOVA_STATUS_INVALID_STATE;
  }
  if (c->channel) {
    AMQP_Status st = AMQP_ChannelClose(c->channel);
    if (st != AMQP_STATUS_OK) return translate(st);
    c->state = ZOVA_STATE_DISCONNECTING;
    c->step = kStepChannelClose;
  } else {
    AMQP_Status st = Connection_CloseAmqp(c);
    if (st != AMQP_STATUS_OK) return translate(st);
  }
  if (c->state == ZOVA_STATE_DISCONNECTED) return ZOVA_STATUS_OK;
  return Connection_WaitForState(c, timeoutMs, flags);
}

ZOVA_Status ZOVA_ConnectionGetConnectionState(ZOVA_Connection connection, int* state) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (!state) return ZOVA_STATUS_INVALID_ARGUMENT;
  *state = c->state;
  return ZOVA_STATUS_OK;
}

ZOVA_Status ZOVA_ConnectionGetLastError(ZOVA_Connection connection, const char** text) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (!text) return ZOVA_STATUS_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(c->transportLock);
  AMQP_Status st;
  if (c->amqpServer) {
    st = AMQP_ServerGetLastError(c->amqpServer, text);
  } else if (c->amqpConnection) {
    st = AMQP_ConnectionGetLastError(c->amqpConnection, text);
  } else if (c->aborted) {
    *text = c->lastError.c_str();
    return ZOVA_STATUS_OK;
  } else {
    return ZOVA_STATUS_INVALID_STATE;
  }
  if (st != AMQP_STATUS_OK) NOT_IMPLEMENTED();
  return ZOVA_STATUS_OK;
}

ZOVA_Status ZOVA_ConnectionSetCloseSocket(ZOVA_Connection connection, int closeSocket) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  // The state and the transport are read together: an abort on another thread changes both at once.
  std::lock_guard<std::mutex> g(c->transportLock);
  int s = c->state;
  if (s == ZOVA_STATE_NEW || s == ZOVA_STATE_DISCONNECTED) return ZOVA_STATUS_INVALID_STATE;
  AMQP_Status st = AMQP_STATUS_INVALID_STATE;
  if (c->amqpServer) {
    st = AMQP_ServerSetCloseSocket(c->amqpServer, closeSocket);
  } else if (c->amqpConnection) {
    st = AMQP_ConnectionSetCloseSocket(c->amqpConnection, closeSocket);
  }
  return translate(st);
}

uint32_t ZOVA_ConnectionGetMaxReceivedSize(ZOVA_Connection connection) {
  ZovaConnection* c = asConnection(connection);
  return c ? c->maxReceivedSize.load() : 0;
}

ZOVA_Status ZOVA_ConnectionSetMaxReceivedSize(ZOVA_Connection connection, uint32_t size) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  c->maxReceivedSize = size;
  return ZOVA_STATUS_OK;
}

uint64_t ZOVA_ConnectionGetReceiveQueueLimit(ZOVA_Connection connection) {
  ZovaConnection* c = asConnection(connection);
  return c ? c->receiveLimit.load() : 0;
}

ZOVA_Status ZOVA_ConnectionSetReceiveQueueLimit(ZOVA_Connection connection, uint64_t bytes) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  bool room;
  MXUser_AcquireExclLock(c->receiveLock);
  c->receiveLimit = bytes;
  room = Connection_TookReceived(c, 0);
  MXUser_ReleaseExclLock(c->receiveLock);
  {
    std::lock_guard<std::mutex> g(c->transportLock);
    size_t transport = Connection_TransportReceiveLimit(c);
    if (c->amqpServer) AMQP_ServerSetReceiveLimit(c->amqpServer, transport);
    if (c->amqpConnection) AMQP_ConnectionSetReceiveLimit(c->amqpConnection, transport);
  }
  if (room) Connection_ReceiveRoom(c);
  return ZOVA_STATUS_OK;
}

int ZOVA_ConnectionCheck(ZOVA_Handle handle) {
  return asConnection(handle) != nullptr;
}

const char* ZOVA_ConnectionGetId(ZOVA_Connection connection) {
  ZovaConnection* c = asConnection(connection);
  return c ? c->privateAddress : nullptr;
}

}  // extern "C"
