// Driving a connection (processing, flushing, waiting, the event loop's watch), sending and receiving.

#include <cstring>
#include <functional>
#include <thread>

#include "apps/zova/lib/zova_internal.h"
#include "lib/misc/hooks.h"

using namespace zova;

namespace {

const char* const kDirectExchange = "zvq.direct";
const char* const kTopicExchange = "zvq.topic";

// The first queued message, or null (receive-queue lock held); *room: reading may go on.
ZovaMessage* popReceived(ZovaConnection* c, bool* room) {
  if (c->receiveQueue.empty()) return nullptr;
  ZovaMessage* m = c->receiveQueue.front();
  c->receiveQueue.pop_front();
  *room = Connection_TookReceived(c, Message_QueuedCost(m));
  return m;
}

// Each queued message counts at least kQueuedMessageOverhead bytes, so no bytes means an empty queue.
bool receiveQueueEmpty(const ZovaConnection* c) {
  return c->receiveBytes.load(std::memory_order_acquire) == 0;
}

ZovaMessage* takeReceived(ZovaConnection* c) {
  if (receiveQueueEmpty(c)) return nullptr;
  bool room = false;
  MXUser_AcquireExclLock(c->receiveLock);
  ZovaMessage* m = popReceived(c, &room);
  MXUser_ReleaseExclLock(c->receiveLock);
  if (room) Connection_ReceiveRoom(c);
  return m;
}

// Flush or wait on the transport, then the state update; the connection is driven by the caller.
ZOVA_Status transportWait(ZovaConnection* c, int timeoutMs, bool flush) {
  if (!flush) return Connection_WaitTransport(c, timeoutMs);
  // As a wait does, a flush stops at each connect, disconnect or call deadline to end what it ends: output
  // that a peer never takes (a TCP connect never completed, a peer that stopped reading) would otherwise keep
  // a connect or disconnect that timed out under way for as long as the flush may take. A flush whose
  // connection is still up after that goes on for the time it has left.
  const int64_t end = deadlineAfter(timeoutMs);
  for (;;) {
    bool capped = false;
    const int wait = Connection_WaitToNextDeadline(c, msLeft(end), capped);
    AMQP_Status st;
    if (c->amqpServer) {
      st = AMQP_ServerFlush(c->amqpServer, wait);
    } else if (c->amqpConnection) {
      st = AMQP_ConnectionFlush(c->amqpConnection, wait);
    } else {
      return ZOVA_STATUS_INVALID_STATE;
    }
    if (st == AMQP_STATUS_INVALID_HANDLE) NOT_IMPLEMENTED();
    Connection_UpdateState(c, true);
    // A released connection is ended by this thread as it lets go, within the release's own bound.
    if (!capped || st != AMQP_STATUS_NONE || c->ending.load()) return translate(st);
    Connection_ExpireRpcs(c);
    if (c->state == ZOVA_STATE_DISCONNECTED) return ZOVA_STATUS_TIMEOUT;
  }
}

ZOVA_Status driveExport(ZOVA_Connection connection, int timeoutMs, bool flush) {
  if (timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (c->eventLoop) return ZOVA_STATUS_NOT_ALLOWED;
  DriveGuard drive(c);
  if (!drive.held()) return ZOVA_STATUS_INVALID_STATE;
  ZOVA_Status st = transportWait(c, timeoutMs, flush);
  // The wait ends at a connect, disconnect or call deadline: what it ends is ended here, not left for a
  // processing the caller may never make (a connect that timed out may then be tried again at once).
  Connection_ExpireRpcs(c);
  return st;
}

ZOVA_Status receiveEventLoop(ZovaConnection* c, ZovaMessage** out, int timeoutMs) {
  int64_t deadline = deadlineAfter(timeoutMs);
  // The application's last release may come while this waits: it wakes the wait, and the memory stays.
  holdRef(c);
  MXUser_AcquireExclLock(c->receiveLock);
  // A closing connection brings no more messages: its waiters are woken and leave.
  while (c->receiveQueue.empty() && timeoutMs != 0 && c->state < ZOVA_STATE_DISCONNECTING) {
    if (timeoutMs < 0) {
      MXUser_WaitCondVarExclLock(c->receiveLock, c->receiveCond);
    } else {
      int left = msLeft(deadline);
      if (left == 0) break;
      MXUser_TimedWaitCondVarExclLock(c->receiveLock, c->receiveCond, static_cast<uint32_t>(left));
    }
  }
  bool room = false;
  ZovaMessage* m = popReceived(c, &room);
  MXUser_ReleaseExclLock(c->receiveLock);
  if (room) Connection_ReceiveRoom(c);
  dropRef(c);
  if (!m) return ZOVA_STATUS_TIMEOUT;
  *out = m;
  return ZOVA_STATUS_OK;
}

ZOVA_Status receiveDriving(ZovaConnection* c, ZovaMessage** out, int timeoutMs) {
  if ((*out = takeReceived(c))) return ZOVA_STATUS_OK;
  if (timeoutMs == 0) return ZOVA_STATUS_TIMEOUT;
  DriveGuard drive(c);
  if (!drive.held()) return ZOVA_STATUS_INVALID_STATE;
  int64_t deadline = deadlineAfter(timeoutMs);
  for (;;) {
    // Each wait takes only the time left, so traffic that completes nothing cannot stretch the time-out.
    // Waiting comes first: a socket that holds input returns at once, and an idle one is not read in vain
    // before it is waited for.
    int left = timeoutMs < 0 ? -1 : msLeft(deadline);
    ZOVA_Status st = transportWait(c, left, false);
    if (st != ZOVA_STATUS_OK && st != ZOVA_STATUS_TIMEOUT) return ZOVA_STATUS_TIMEOUT;
    st = Connection_ProcessIO(c);
    if ((*out = takeReceived(c))) return ZOVA_STATUS_OK;
    if (st != ZOVA_STATUS_OK) return ZOVA_STATUS_TIMEOUT;
    if (timeoutMs >= 0 && msLeft(deadline) == 0) return ZOVA_STATUS_TIMEOUT;
  }
}

}  // namespace

uint64_t Message_QueuedCost(const ZovaMessage* m) {
  return m->bodyLength + kQueuedMessageOverhead;
}

size_t Connection_TransportReceiveLimit(ZovaConnection* c) {
  constexpr uint64_t kTransportShare = 4 << 20;
  uint64_t limit = c->receiveLimit;
  return static_cast<size_t>(limit == 0 ? 0 : std::min(limit, kTransportShare));
}

bool Connection_TookReceived(ZovaConnection* c, uint64_t bytes) {
  c->receiveBytes -= bytes;
  if (!c->receiveHeld) return false;
  uint64_t limit = c->receiveLimit;
  if (limit != 0 && c->receiveBytes >= limit) return false;
  c->receiveHeld = false;
  return true;
}

void Connection_ReceiveRoom(ZovaConnection* c) {
  // The event loop left the socket alone while the queue was full: it looks at the watch again.
  if (c->eventLoop) c->notify(c, c->notifyData);
}

ZOVA_Status Connection_ProcessIO(ZovaConnection* c) {
  int s = c->state;
  if (s == ZOVA_STATE_NEW || s == ZOVA_STATE_DISCONNECTED) return ZOVA_STATUS_INVALID_STATE;
  AMQP_Status ast = Connection_AmqpProcessIO(c);
  if (ast == AMQP_STATUS_INVALID_HANDLE) NOT_IMPLEMENTED();
  int amqpState = Connection_UpdateState(c, false);
  ZOVA_Status result = Connection_RunSteps(c, amqpState);
  ZOVA_Status st = translate(ast);
  return st != ZOVA_STATUS_OK ? st : result;
}

ZOVA_Status Connection_Publish(ZovaConnection* c, ZovaMessage* m, const std::function<ZOVA_Status()>& ready) {
  if (c->state != ZOVA_STATE_CONNECTED) return ZOVA_STATUS_INVALID_STATE;
  std::string consumerTag;
  uint64_t deliveryTag = 0;
  if (c->serverMode) {
    std::lock_guard<std::mutex> g(c->transportLock);
    // A delivery needs the peer's consumer; before it consumed there is nobody to deliver to.
    if (c->consumerTag.empty()) return ZOVA_STATUS_INVALID_STATE;
    consumerTag = c->consumerTag;
  }
  // A call sent again keeps the reply-to it already has.
  if (m->kind == ZOVA_MESSAGE_CALL && !(m->replyTo && std::strcmp(m->replyTo, c->privateAddress) == 0) &&
      !Message_ReplaceText(m, &m->replyTo, c->privateAddress)) {
    return ZOVA_STATUS_NO_MEMORY;
  }
  AMQP_BasicProperties props;
  HeaderSpace headers;
  amqp_bytes body;
  uint8_t wasSent = m->sent;
  if (!Message_ToAmqpProperties(m, &props, &body, &headers)) return ZOVA_STATUS_NO_MEMORY;
  bool signal = m->kind == ZOVA_MESSAGE_SIGNAL;
  amqp_bytes exchange = amqp_bytes_cstring(signal ? kTopicExchange : kDirectExchange);
  const char* key = signal ? m->topic : m->destination;
  amqp_bytes routingKey = amqp_bytes_cstring(key ? key : "");
  AMQP_Channel* ch = Connection_TakeChannel(c);
  AMQP_Status st = AMQP_STATUS_INVALID_STATE;
  if (ch && ready) {
    // What the caller does before the message goes out must not be undone by a refusal the message itself
    // earns: that refusal comes first.
    st = AMQP_ChannelCheckProperties(ch, &props);
    ZOVA_Status readySt = st == AMQP_STATUS_OK ? ready() : ZOVA_STATUS_OK;
    if (st != AMQP_STATUS_OK || readySt != ZOVA_STATUS_OK) {
      AMQP_HandleUnref(ch);
      Message_FreeHeaders(&props, &headers);
      m->sent = wasSent;
      if (st == AMQP_STATUS_TOO_LARGE) return ZOVA_STATUS_INVALID_ARGUMENT;
      return st != AMQP_STATUS_OK ? translate(st) : readySt;
    }
  }
  // The AMQP layer holds the body until it went out; the message stays alive for it.
  bool holdsBody = body.len > 0;
  if (holdsBody) ZOVA_HandleRef(m);
  if (ch && !c->serverMode) {
    st = AMQP_BasicPublish(ch, exchange, routingKey, m->mandatory, 0, &props, body, ZOVA_HandleUnref, m);
  } else if (ch) {
    {
      std::lock_guard<std::mutex> g(c->transportLock);
      deliveryTag = ++c->deliveryCounter;  // AMQP delivery tags start at 1
    }
    st = AMQP_BasicDeliver(ch, amqp_bytes{consumerTag.size(), consumerTag.data()}, deliveryTag, 0, exchange,
                           routingKey, &props, body, ZOVA_HandleUnref, m);
  }
  if (ch) AMQP_HandleUnref(ch);
  Message_FreeHeaders(&props, &headers);
  if (st != AMQP_STATUS_OK) {
    if (holdsBody) ZOVA_HandleUnref(m);
    if (st == AMQP_STATUS_TOO_LARGE) {
      // Refused before anything went out (the reason names the limit): the message may be changed and sent.
      m->sent = wasSent;
      return ZOVA_STATUS_INVALID_ARGUMENT;
    }
    return translate(st);
  }
  return ZOVA_STATUS_OK;
}

TransportRef::TransportRef(ZovaConnection* c) {
  std::lock_guard<std::mutex> g(c->transportLock);
  if (c->amqpServer) {
    server_ = static_cast<AMQP_Server*>(AMQP_HandleRef(c->amqpServer));
  } else if (c->amqpConnection) {
    client_ = static_cast<AMQP_Connection*>(AMQP_HandleRef(c->amqpConnection));
  }
}

TransportRef::~TransportRef() {
  if (server_) AMQP_HandleUnref(server_);
  if (client_) AMQP_HandleUnref(client_);
}

ZOVA_Status Connection_AfterSend(ZovaConnection* c, bool newDeadline) {
  if (c->eventLoop) {
    // The message leaves from the sending thread when the socket takes it, instead of waiting until the
    // application's loop wakes up for it; reading stays with the loop. The reference keeps the transport
    // while it is used without the lock, which would keep other senders and the loop waiting.
    // What the socket did not take waits for the loop's write interest; output another thread is writing
    // is that thread's to report. A transport that is gone or ended is the loop's to find out.
    int waiting = 1;
    {
      const TransportRef transport(c);
      if (AMQP_Server* as = transport.server()) {
        AMQP_ServerSendQueued(as, &waiting);
      } else if (AMQP_Connection* ac = transport.client()) {
        AMQP_ConnectionSendQueued(ac, &waiting);
      }
    }
    if (newDeadline || waiting) c->notify(c, c->notifyData);
    return ZOVA_STATUS_OK;
  }
  return Connection_ProcessIO(c);
}

extern "C" {

ZOVA_Status ZOVA_ConnectionProcessIO(ZOVA_Connection connection) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  // A connection with nothing to process is not driven for it: a loop woken as a connect timed out would
  // otherwise make the connect tried again at once on another thread give 4.
  int s = c->state;
  if (s == ZOVA_STATE_NEW || s == ZOVA_STATE_DISCONNECTED) return ZOVA_STATUS_INVALID_STATE;
  // Another thread's connect or disconnect waits for the drive: it goes first.
  if (c->driveWanted.load() > 0 && c->driver.load() != std::this_thread::get_id()) {
    return ZOVA_STATUS_INVALID_STATE;
  }
  DriveGuard drive(c);
  if (!drive.held()) return ZOVA_STATUS_INVALID_STATE;
  return Connection_ProcessIO(c);
}

ZOVA_Status ZOVA_ConnectionFlush(ZOVA_Connection connection, int timeoutMs) {
  return driveExport(connection, timeoutMs, true);
}

ZOVA_Status ZOVA_ConnectionWaitForIO(ZOVA_Connection connection, int timeoutMs) {
  return driveExport(connection, timeoutMs, false);
}

ZOVA_Status ZOVA_ConnectionGetWatch(ZOVA_Connection connection, ZOVA_Watch* watch, uint32_t* milliseconds) {
  int64_t now = nowMs();
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (!watch || !milliseconds) return ZOVA_STATUS_INVALID_ARGUMENT;
  int s = c->state;
  if (s != ZOVA_STATE_CONNECTING && s != ZOVA_STATE_CONNECTED && s != ZOVA_STATE_DISCONNECTING) {
    return ZOVA_STATUS_INVALID_STATE;
  }
  int64_t deadline = Connection_NextDeadline(c, true);
  int socket = -1, events = 0, amqpMs = -1;
  AMQP_Status st = AMQP_STATUS_INVALID_STATE;
  {
    // The thread driving the connection may end its transport meanwhile (a connect or disconnect that
    // timed out, a release); it clears the transport and moves the state on together under this lock.
    std::lock_guard<std::mutex> g(c->transportLock);
    if (c->amqpServer) {
      st = AMQP_ServerGetWatch(c->amqpServer, &socket, &events, &amqpMs);
    } else if (c->amqpConnection) {
      st = AMQP_ConnectionGetWatch(c->amqpConnection, &socket, &events, &amqpMs);
    }
  }
  if (st != AMQP_STATUS_OK) return ZOVA_STATUS_INVALID_STATE;
  // Another thread's synchronous connect or disconnect reads the socket and keeps the deadlines until it
  // returns, and then runs the notify function: a loop that polled the socket meanwhile would only find it
  // ready again and again, its processing refused.
  if (c->driverWaits.load() && c->driver.load() != std::this_thread::get_id()) {
    events = 0;
    deadline = kNoDeadline;
  } else if (amqpMs != -1 && now + amqpMs < deadline) {
    deadline = now + amqpMs;
  }
  if (deadline == kNoDeadline) {
    *milliseconds = 0xFFFFFFFFu;
  } else {
    int64_t left = deadline - now;
    *milliseconds = left < 0 ? 0 : left > 0xFFFFFFFE ? 0xFFFFFFFEu : static_cast<uint32_t>(left);
  }
  watch->socket = socket;
  watch->events = ((events & AMQP_WATCH_READ) ? ZOVA_WATCH_READ : 0) |
                  ((events & AMQP_WATCH_WRITE) ? ZOVA_WATCH_WRITE : 0);
  return ZOVA_STATUS_OK;
}

ZOVA_Status ZOVA_ConnectionGetQueueState(ZOVA_Connection connection, uint32_t* bits) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (!bits) return ZOVA_STATUS_INVALID_ARGUMENT;
  bool messages = !receiveQueueEmpty(c);
  bool completed = c->completedWaiting.load(std::memory_order_acquire);
  uint32_t state = ZOVA_QUEUE_ALWAYS;
  if (messages) state |= ZOVA_QUEUE_MESSAGES;
  if (messages || completed) state |= ZOVA_QUEUE_WORK;
  *bits = state;
  return ZOVA_STATUS_OK;
}

ZOVA_Status ZOVA_ConnectionSendMessage(ZOVA_Connection connection, ZOVA_Message message) {
  ZovaConnection* c = asConnection(connection);
  ZovaMessage* m = asMessage(message);
  if (!c || !m) return ZOVA_STATUS_INVALID_HANDLE;
  if (c->eventLoop) {
    ZOVA_Status st = Connection_Publish(c, m);
    return st != ZOVA_STATUS_OK ? st : Connection_AfterSend(c, false);
  }
  DriveGuard drive(c);
  if (!drive.held()) return ZOVA_STATUS_INVALID_STATE;
  ZOVA_Status st = Connection_Publish(c, m);
  return st != ZOVA_STATUS_OK ? st : Connection_AfterSend(c, false);
}

ZOVA_Status ZOVA_ConnectionReceiveMessage(ZOVA_Connection connection, ZOVA_Message* out, int timeoutMs) {
  if (!out) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  // With handlers registered, received messages reach the application only through them.
  if (Connection_HasHandlers(c)) return ZOVA_STATUS_NOT_ALLOWED;
  ZovaMessage* m = nullptr;
  ZOVA_Status st = c->eventLoop ? receiveEventLoop(c, &m, timeoutMs) : receiveDriving(c, &m, timeoutMs);
  if (st == ZOVA_STATUS_OK) *out = m;
  return st;
}

}  // extern "C"
