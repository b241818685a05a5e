// The handshake step machine, frame reading into messages, channel closes, and deadline expiry.

#include <cstring>
#include <new>

#include "apps/zova/lib/zova_internal.h"
#include "lib/misc/hooks.h"

using namespace zova;

namespace {

// Exchange that the private-address bind in Connection_OpenChannel is made on; the publishing path
// uses the same name for every message that is not a signal.
const char* const kDirectExchange = "zvq.direct";
// Queue name that a server-mode connection takes as soon as its transport opens, without declaring
// or consuming anything itself.
const char* const kServerQueue = "zova.server";
// Queue name that a server gives in every queue-declare answer, whatever the request named.
const char* const kClientQueue = "zova.client";
// Tag that a server records when the peer's consume request names none, so that its deliveries
// still carry a non-empty tag.
const char* const kDefaultConsumerTag = "zova.consumer";

// A zero length gives an empty string without reading the pointer, which may then be null.
std::string text(const amqp_bytes& b) {
  return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

// Non-owning view of the string's storage: it holds only while s lives unchanged. The const_cast
// exists only to fit the struct's field type.
amqp_bytes view(const std::string& s) {
  return amqp_bytes{s.size(), const_cast<char*>(s.data())};
}

// After this, header and body frames find no message and are skipped until the next publish,
// deliver or return starts one.
void dropAssembling(ZovaConnection* c) {
  ZOVA_HandleUnref(c->assembling);
  c->assembling = nullptr;
  c->bytesExpected = 0;
}

// Clearing the consumer tag first makes a server's Connection_Publish refuse deliveries from here
// on. The close-ok goes out before anything else, and a failure there is returned at once. The
// step then decides the outcome: a close this side began ends here, a close during the handshake
// closes the whole AMQP connection, and a close once ready fails the refused method and reopens.
ZOVA_Status onChannelClose(ZovaConnection* c, const AMQP_ChannelCloseArgs& a) {
  {
    std::lock_guard<std::mutex> g(c->transportLock);
    c->consumerTag.clear();
  }
  AMQP_Status st = AMQP_ChannelCloseOk(c->channel);
  if (st != AMQP_STATUS_OK) return translate(st);
  int step = c->step;
  if (step == kStepChannelClose) return ZOVA_STATUS_OK;  // we closed first; the close-ok ends it
  // With the channel gone, readFrames' loop stops at its next pass.
  Connection_SetChannel(c, nullptr);
  if (step != kStepReady) {
    Warning("channel closed during the handshake: %u %.*s\n", a.replyCode, static_cast<int>(a.replyText.len),
            static_cast<const char*>(a.replyText.bytes));
    return translate(Connection_CloseAmqp(c));
  }
  // The broker refused the method it names: that RPC completes with the error; the others are resent.
  Connection_FailBrokerMethod(c, a);
  if (c->serverMode) return ZOVA_STATUS_OK;  // the peer opens its next channel
  // Because the tag was cleared above, the reopened channel consumes again. The queue name is
  // kept, so no declare or bind is sent.
  return Connection_OpenChannel(c);
}

// Server side of the peer's channel requests; a client ignores them.
ZOVA_Status answer(ZovaConnection* c, uint32_t id, const void* args) {
  if (!c->serverMode) return ZOVA_STATUS_OK;
  return translate(AMQP_ChannelSendMethod(c->channel, id, args));
}

// Reads the step once at entry. Handshake answers move the step only when they arrive in the step
// that awaits them, so a late or repeated ok changes nothing.
ZOVA_Status onMethod(ZovaConnection* c, const AMQP_Frame* f) {
  const void* args = f->payload.method.args;
  int step = c->step;
  switch (f->payload.method.id) {
    case AMQP_CHANNEL_OPEN_METHOD: {
      AMQP_ChannelOpenOkArgs ok{};
      return answer(c, AMQP_CHANNEL_OPEN_OK_METHOD, &ok);
    }
    case AMQP_CHANNEL_OPEN_OK_METHOD:
      // Example: at the first open queueName is empty, so the next step is kStepDeclare. After a
      // reopen the name is known, so it is kStepConsume.
      if (step == kStepChannelOpen) c->step = c->queueName.empty() ? kStepDeclare : kStepConsume;
      return ZOVA_STATUS_OK;
    case AMQP_CHANNEL_CLOSE_METHOD:
      return onChannelClose(c, *static_cast<const AMQP_ChannelCloseArgs*>(args));
    // A close-ok answers a close this side began: the channel is dropped and the AMQP connection
    // closed.
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
      Connection_SetChannel(c, nullptr);
      return translate(Connection_CloseAmqp(c));
    case AMQP_QUEUE_DECLARE_METHOD: {
      // Both count fields are zero.
      AMQP_QueueDeclareOkArgs ok{amqp_bytes_cstring(kClientQueue), 0, 0};
      return answer(c, AMQP_QUEUE_DECLARE_OK_METHOD, &ok);
    }
    case AMQP_QUEUE_DECLARE_OK_METHOD:
      if (step == kStepDeclare) {
        // The broker-chosen name is kept for the consume and for later reopens.
        c->queueName = text(static_cast<const AMQP_QueueDeclareOkArgs*>(args)->queue);
        c->step = kStepBind;
      }
      return ZOVA_STATUS_OK;
    case AMQP_QUEUE_BIND_METHOD:
      return answer(c, AMQP_QUEUE_BIND_OK_METHOD, nullptr);
    case AMQP_QUEUE_BIND_OK_METHOD:
      // During the handshake the bind-ok answers the private-address bind. At any other step it
      // completes a pending broker method.
      if (step == kStepBind) {
        c->step = kStepConsume;
      } else {
        Connection_CompleteBrokerMethod(c, AMQP_QUEUE_BIND_OK_METHOD);  // a service name or topic
      }
      return ZOVA_STATUS_OK;
    case AMQP_QUEUE_UNBIND_METHOD:
      return answer(c, AMQP_QUEUE_UNBIND_OK_METHOD, nullptr);
    case AMQP_QUEUE_UNBIND_OK_METHOD:
      Connection_CompleteBrokerMethod(c, AMQP_QUEUE_UNBIND_OK_METHOD);
      return ZOVA_STATUS_OK;
    case AMQP_BASIC_CONSUME_METHOD: {
      if (!c->serverMode) return ZOVA_STATUS_OK;
      // The peer names its consumer; deliveries must carry that tag.
      std::string tag = text(static_cast<const AMQP_BasicConsumeArgs*>(args)->consumerTag);
      if (tag.empty()) tag = kDefaultConsumerTag;
      AMQP_BasicConsumeOkArgs ok{view(tag)};
      ZOVA_Status st = answer(c, AMQP_BASIC_CONSUME_OK_METHOD, &ok);
      // The tag is stored only once the answer went out, so a failed answer leaves no consumer and
      // publishing stays refused.
      if (st == ZOVA_STATUS_OK) {
        std::lock_guard<std::mutex> g(c->transportLock);
        c->consumerTag = tag;
      }
      return st;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      if (!c->serverMode) return ZOVA_STATUS_OK;
      // A peer that stops consuming waits for the answer (clients do when they close).
      const auto& a = *static_cast<const AMQP_BasicCancelArgs*>(args);
      {
        std::lock_guard<std::mutex> g(c->transportLock);
        // Only the consumer this side knows is cleared; a cancel naming another tag still gets its
        // answer.
        if (text(a.consumerTag) == c->consumerTag) c->consumerTag.clear();
      }
      // With noWait set, the peer expects no cancel-ok.
      if (a.noWait) return ZOVA_STATUS_OK;
      AMQP_BasicCancelOkArgs ok{a.consumerTag};
      return answer(c, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
    }
    case AMQP_BASIC_CONSUME_OK_METHOD:
      // The tag is stored under transportLock because publishing threads read it there.
      if (step == kStepConsume) {
        std::string tag = text(static_cast<const AMQP_BasicConsumeOkArgs*>(args)->consumerTag);
        {
          std::lock_guard<std::mutex> g(c->transportLock);
          c->consumerTag = tag;
        }
        c->step = kStepReady;
        c->connected = true;
        c->state = ZOVA_STATE_CONNECTED;
      }
      return ZOVA_STATUS_OK;
    case AMQP_BASIC_PUBLISH_METHOD:
    case AMQP_BASIC_DELIVER_METHOD:
      // A new content method starts a message, and any half-assembled one is released first.
      dropAssembling(c);
      c->assembling = Message_NewFromMethod(f->payload.method.id, args);
      return c->assembling ? ZOVA_STATUS_OK : ZOVA_STATUS_NO_MEMORY;
    case AMQP_BASIC_RETURN_METHOD: {
      dropAssembling(c);
      const auto& r = *static_cast<const AMQP_BasicReturnArgs*>(args);
      // The returned message becomes an error message built from the reply code; the header and
      // body frames that follow fill it like any other.
      c->assembling = Message_NewErrorFromReplyCode(r.replyCode, r.replyText, true);
      return c->assembling ? ZOVA_STATUS_OK : ZOVA_STATUS_NO_MEMORY;
    }
    default:
      return ZOVA_STATUS_OK;
  }
}

// Hands complete messages on: answers to pending calls complete them, late answers to this connection
// are dropped, everything else goes to the receive queue.
void deliver(ZovaConnection* c, std::list<ZovaMessage*>& complete, bool held) {
  std::list<PendingEntry*> completed;
  for (auto it = complete.begin(); it != complete.end();) {
    ZovaMessage* m = *it;
    PendingEntry* entry = nullptr;
    if (m->correlationId) {
      MXUser_AcquireExclLock(c->pendingLock);
      void* found = nullptr;
      if (HashTable_Remove(c->pendingTable, m->correlationId, &found)) {
        entry = static_cast<PendingEntry*>(found);
        for (auto p = c->pendingList.begin(); p != c->pendingList.end(); ++p) {
          if (*p == entry) {
            completed.splice(completed.end(), c->pendingList, p);
            break;
          }
        }
      }
      // Releases pendingLock and republishes the first pending deadline, which a removal may have
      // changed.
      Connection_ReleasePending(c);
    }
    if (entry) {
      Rpc_CompleteWithReply(entry->rpc, m);
      it = complete.erase(it);
      continue;
    }
    // Only replies and errors without a pending entry get here; matched answers never reach the
    // receive queue.
    bool answer = m->kind == ZOVA_MESSAGE_REPLY || m->kind == ZOVA_MESSAGE_ERROR;
    if (answer && m->destination && std::strcmp(m->destination, c->privateAddress) == 0) {
      ZOVA_HandleUnref(m);  // its call timed out or failed already
      it = complete.erase(it);
      continue;
    }
    ++it;
  }
  Connection_AppendCompleted(c, completed);
  // With nothing to queue and no hold to record, the receive lock is not taken. A held read with
  // no messages still sets receiveHeld, so a later take can report room.
  if (complete.empty() && !held) return;
  uint64_t bytes = 0;
  // The cost is summed before the lock, so the locked part only adds, flags and splices.
  for (ZovaMessage* m : complete) bytes += Message_QueuedCost(m);
  MXUser_AcquireExclLock(c->receiveLock);
  c->receiveBytes += bytes;
  if (held) c->receiveHeld = true;
  c->receiveQueue.splice(c->receiveQueue.end(), complete);
  MXUser_ReleaseExclLock(c->receiveLock);
  // receiveCond may be null, and then no waiter is woken.
  if (c->receiveCond) MXUser_BroadcastCondVar(c->receiveCond);
}

// While the connection closes only what completes messages and answers is taken from the frames: nothing
// can be sent any more and the handshake must not move on.
bool takenWhileClosing(uint32_t method) {
  switch (method) {
    case AMQP_BASIC_PUBLISH_METHOD:
    case AMQP_BASIC_DELIVER_METHOD:
    case AMQP_BASIC_RETURN_METHOD:
    case AMQP_QUEUE_BIND_OK_METHOD:
    case AMQP_QUEUE_UNBIND_OK_METHOD:
      return true;
    default:
      return false;
  }
}

// Reads until no frame is waiting, the channel goes, an error occurs or the receive limit is
// reached. Completed messages are collected and handed to deliver in one batch, even when the
// result is an error.
ZOVA_Status readFrames(ZovaConnection* c, bool closing) {
  std::list<ZovaMessage*> complete;
  ZOVA_Status result = ZOVA_STATUS_OK;
  // Past the receive queue's limit the frames wait, and with them the socket: TCP holds the peer back. A
  // closing connection hands out what it has.
  uint64_t limit = closing ? 0 : c->receiveLimit.load();
  // Counts the bytes already queued plus messages completed in this call. Example: with a limit of
  // 1000 and 900 bytes queued, completing a 200-byte body makes it at least 1100, so the next pass
  // sets held before reading another frame.
  uint64_t queued = c->receiveBytes;
  bool held = false;
  // The channel is checked on each pass because onMethod may drop it.
  while (result == ZOVA_STATUS_OK && c->channel) {
    if (limit != 0 && queued >= limit) {
      held = true;
      break;
    }
    AMQP_Frame* f = nullptr;
    AMQP_Status st = AMQP_ChannelReceive(c->channel, &f);
    // AMQP_STATUS_NONE means that no frame is waiting.
    if (st == AMQP_STATUS_NONE) break;
    if (st != AMQP_STATUS_OK) NOT_IMPLEMENTED();
    bool adopted = false;
    ZovaMessage* done = nullptr;
    if (f->type == AMQP_FRAME_METHOD) {
      if (!closing || takenWhileClosing(f->payload.method.id)) result = onMethod(c, f);
    } else if (f->type == AMQP_FRAME_HEADER && c->assembling && f->payload.header.classId == 60) {
      uint64_t size = f->payload.header.bodySize;
      uint32_t max = c->maxReceivedSize;
      // Example: with max 0 a body of 2^32 bytes or more is still dropped; with max 1024 a
      // 2000-byte body is dropped.
      if ((max && size > max) || size >= (uint64_t{1} << 32)) {
        dropAssembling(c);  // its body pieces find nothing to join and are ignored
      } else if (!Message_FromAmqpProperties(c->assembling, f)) {
        result = ZOVA_STATUS_NO_MEMORY;
      } else {
        // The check above keeps size below 2^32, so the cast loses no bits.
        c->bytesExpected = static_cast<uint32_t>(size);
        // An empty body completes at its header, since no body frame follows.
        if (size == 0) done = c->assembling;
      }
    } else if (f->type == AMQP_FRAME_BODY && c->assembling) {
      // A body frame longer than what is still expected drops the message, and the rest of its
      // frames find nothing.
      if (f->payload.body.len > c->bytesExpected) {
        dropAssembling(c);
      } else if (!Message_AppendBody(c->assembling, f, c->bytesExpected, &adopted)) {
        result = ZOVA_STATUS_NO_MEMORY;
      } else {
        c->bytesExpected -= static_cast<uint32_t>(f->payload.body.len);
        if (c->bytesExpected == 0) done = c->assembling;
      }
    }
    if (done) {
      // Cleared so that the next content method's dropAssembling does not release the completed
      // message.
      c->assembling = nullptr;
      try {
        complete.push_back(done);
        queued += Message_QueuedCost(done);
      } catch (const std::bad_alloc&) {
        ZOVA_HandleUnref(done);
        result = ZOVA_STATUS_NO_MEMORY;
      }
    }
    if (!adopted) AMQP_FreeFrame(f);
  }
  deliver(c, complete, held);
  return result;
}

// Server: the channel the peer opened, once it did.
void takePeerChannel(ZovaConnection* c) {
  AMQP_Channel* ch = nullptr;
  if (AMQP_ServerGetNewChannel(c->amqpServer, &ch) != AMQP_STATUS_OK) NOT_IMPLEMENTED();
  if (ch) Connection_SetChannel(c, ch);
}

}  // namespace

// Sends the handshake requests without waiting; their answers move the step in onMethod. A declare
// with an empty name asks the broker to name the queue. The step becomes kStepChannelOpen only if
// every request was accepted.
ZOVA_Status Connection_OpenChannel(ZovaConnection* c) {
  AMQP_Channel* ch = nullptr;
  AMQP_Status st = AMQP_ConnectionOpenChannel(c->amqpConnection, &ch);
  if (st != AMQP_STATUS_OK) return translate(st);
  Connection_SetChannel(c, ch);
  if (c->queueName.empty()) {
    st = AMQP_QueueDeclare(ch, amqp_bytes_cstring(""), 0, 0, 1, 0, 0, nullptr);
    if (st == AMQP_STATUS_OK) {
      // A single boolean table entry; 't' is the boolean field type in AMQP tables.
      AMQP_TableEntry exclusive{};
      exclusive.key = amqp_bytes_cstring("x-exclusive");
      exclusive.value.kind = 't';
      exclusive.value.value.boolean = 1;
      AMQP_Table arguments{1, &exclusive};
      st = AMQP_QueueBind(ch, amqp_bytes_cstring(""), amqp_bytes_cstring(kDirectExchange),
                          amqp_bytes_cstring(c->privateAddress), 0, &arguments);
    }
  }
  // After a channel close the tag is empty, so a reopen consumes again.
  if (st == AMQP_STATUS_OK && c->consumerTag.empty()) {
    st = AMQP_BasicConsume(ch, view(c->queueName), amqp_bytes_cstring(""), 0, 1, 1, 0, nullptr);
  }
  // Broker methods still pending are sent again on the new channel.
  if (st == AMQP_STATUS_OK) st = Connection_ResendBrokerMethods(c);
  if (st == AMQP_STATUS_OK) c->step = kStepChannelOpen;
  return translate(st);
}

// A server is connected as soon as the AMQP layer opens, while a client opens its channel. Frames
// are read only from kStepChannelOpen through kStepChannelClose. Call deadlines are expired on
// every call, even after an error.
ZOVA_Status Connection_RunSteps(ZovaConnection* c, int amqpState) {
  ZOVA_Status result = ZOVA_STATUS_OK;
  if (c->step == kStepTransport && amqpState == AMQP_STATE_OPEN) {
    if (c->serverMode) {
      c->queueName = kServerQueue;
      c->step = kStepReady;
      c->connected = true;
      c->state = ZOVA_STATE_CONNECTED;
    } else {
      result = Connection_OpenChannel(c);
    }
  }
  int step = c->step;
  if (result == ZOVA_STATUS_OK && step >= kStepChannelOpen && step <= kStepChannelClose) {
    if (c->serverMode && !c->channel) takePeerChannel(c);
    if (c->channel) result = readFrames(c, false);
  }
  Connection_ExpireRpcs(c);
  return result;
}

// Covers the same step range as Connection_RunSteps but reads in closing mode: the receive limit
// is ignored, and the result is discarded.
void Connection_TakeLastFrames(ZovaConnection* c) {
  if (c->step < kStepChannelOpen || c->step > kStepChannelClose) return;
  if (c->serverMode && !c->channel) takePeerChannel(c);
  if (c->channel) readFrames(c, true);
}

// Keeps pendingList ordered by ascending deadline, with entries without one at the end. Example:
// for deadlines [100, 200, none], a new 200 goes after the existing 200 and before none, so equal
// deadlines keep arrival order.
void Connection_AddPendingRpc(ZovaConnection* c, PendingEntry* entry) {
  auto it = c->pendingList.begin();
  if (entry->rpc->deadline != kNoDeadline) {
    while (it != c->pendingList.end() && (*it)->rpc->deadline < entry->rpc->deadline) ++it;
  } else {
    it = c->pendingList.end();
  }
  c->pendingList.insert(it, entry);  // may throw std::bad_alloc before anything changed
  // The count rises only after the insert succeeded, so a throw leaves both the list and the count
  // unchanged.
  ++entry->count;
}

// An empty list takes no lock. The flag is stored with release order after the splice, so an
// acquire load that sees it also sees the entries.
void Connection_AppendCompleted(ZovaConnection* c, std::list<PendingEntry*>& entries) {
  if (entries.empty()) return;
  MXUser_AcquireExclLock(c->completedLock);
  c->completedList.splice(c->completedList.end(), entries);
  c->completedWaiting.store(true, std::memory_order_release);
  MXUser_ReleaseExclLock(c->completedLock);
}

// If even a one-element list cannot be allocated, the callback runs here and the entry is dropped.
// false tells the caller that the entry skipped the completed list.
bool Connection_CompleteOne(ZovaConnection* c, PendingEntry* entry) {
  std::list<PendingEntry*> one;
  try {
    one.push_back(entry);
  } catch (const std::bad_alloc&) {
    Rpc_RunCallback(entry->rpc);
    PendingEntry_Drop(entry);
    return false;
  }
  Connection_AppendCompleted(c, one);
  return true;
}

// The caller holds pendingLock. An empty list publishes kNoDeadline, which the lock-free check in
// Connection_ExpireRpcs treats as nothing due.
void Connection_ReleasePending(ZovaConnection* c) {
  c->firstPendingDeadline.store(c->pendingList.empty() ? kNoDeadline : c->pendingList.front()->rpc->deadline,
                                std::memory_order_release);
  MXUser_ReleaseExclLock(c->pendingLock);
}

// The state is read again after a possible abort, so an abort that moves it to disconnecting or
// beyond fails every entry below.
void Connection_ExpireRpcs(ZovaConnection* c) {
  int s = c->state;
  int64_t deadline = c->deadline;
  if ((s == ZOVA_STATE_CONNECTING || s == ZOVA_STATE_DISCONNECTING) && deadline != kNoDeadline &&
      nowMs() >= deadline) {
    Connection_Abort(
        c, s == ZOVA_STATE_CONNECTING ? "timed out while connecting" : "timed out while disconnecting");
  }
  // While the connection is up, nothing is due before the first pending deadline (the list is ordered by
  // deadline); the clock is read only when there is one.
  if (c->state < ZOVA_STATE_DISCONNECTING) {
    int64_t first = c->firstPendingDeadline.load(std::memory_order_acquire);
    if (first == kNoDeadline || first > nowMs()) return;
  }
  std::list<PendingEntry*> failed;
  MXUser_AcquireExclLock(c->pendingLock);
  // From disconnecting onward every entry fails, whatever its deadline.
  bool all = c->state >= ZOVA_STATE_DISCONNECTING;
  // The clock is read only when the first entry has a deadline at all (the list is ordered by deadline).
  int64_t now = 0;
  bool haveNow = false;
  while (!c->pendingList.empty()) {
    PendingEntry* e = c->pendingList.front();
    if (!all) {
      if (e->rpc->deadline == kNoDeadline) break;
      if (!haveNow) {
        now = nowMs();
        haveNow = true;
      }
      if (e->rpc->deadline > now) break;
    }
    // Broker methods have no pendingTable entry; only calls are removed there, by message id.
    if (!e->rpc->brokerMethod && !HashTable_Delete(c->pendingTable, e->rpc->call->messageId)) NOT_REACHED();
    // Example: at now 150 with deadlines [100, 120, 200], the first two move to failed and the
    // loop stops at 200.
    failed.splice(failed.end(), c->pendingList, c->pendingList.begin());
  }
  // A closed connection sends nothing again: its broker methods leave the broker list too.
  std::list<PendingEntry*> unsent;
  if (all) unsent.splice(unsent.end(), c->brokerList);
  Connection_ReleasePending(c);
  // The calls are failed only after pendingLock is released, and they then join the completed
  // list.
  for (PendingEntry* e : failed) Rpc_Fail(e->rpc);
  Connection_AppendCompleted(c, failed);
  for (PendingEntry* e : unsent) PendingEntry_Drop(e);
}
