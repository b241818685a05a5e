// The C entry points of both roles and of channels, over Engine.

#include <mutex>
#include <new>

#include "platform/amqp/amqp.h"
#include "platform/amqp/internal/connection_engine.h"
#include "platform/amqp/internal/library.h"

using namespace platform::amqp::internal;

namespace {

// Resolves a connection handle to its Engine. Each accessor here passes its own magic, so a server
// or channel handle passed where a connection is expected fails the check, and callers report that
// null as AMQP_STATUS_INVALID_HANDLE.
Engine* clientEngine(AMQP_Connection* c) {
  return bodyOf<Engine>(c, kConnectionMagic);
}

Engine* serverEngine(AMQP_Server* s) {
  return bodyOf<Engine>(s, kServerMagic);
}

ChannelImpl* channelOf(AMQP_Channel* c) {
  return bodyOf<ChannelImpl>(c, kChannelMagic);
}

// Runs only the destructor. The block itself came from AMQP_ObjectNew, and the object code
// releases it after this callback on the last unref.
void destroyEngine(void* object) {
  static_cast<Engine*>(object)->~Engine();
}

// Builds the Engine with placement new inside the zero-filled, reference-counted block, so the
// handle and the engine share one allocation with one reference.
Engine* newEngine(Engine::Role role, uint32_t magic, uint16_t channelMax, uint32_t frameMax,
                  uint16_t heartbeat) {
  void* body = AMQP_ObjectNew(sizeof(Engine), magic, destroyEngine);
  if (!body) return nullptr;
  try {
    return new (body) Engine(role, channelMax, frameMax, heartbeat);
  } catch (const std::bad_alloc&) {
    // The destroy callback must not run on an engine that was never built.
    discardObject(body);
    return nullptr;
  }
}

using Lock = std::unique_lock<std::recursive_mutex>;

// The channel's connection lock, also after the connection went (then only the caller touches it).
Lock lockChannel(ChannelImpl* ch) {
  // When ch->mutex is null, an empty Lock is returned that holds nothing. Callers then find
  // ch->engine null and stop with AMQP_STATUS_CLOSED before touching engine state.
  return ch->mutex ? Lock(*ch->mutex) : Lock();
}

// Reads the state without taking the engine mutex, unlike getWatch and getLastError.
AMQP_Status getState(Engine* e, int* state) {
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  if (!state) return AMQP_STATUS_INVALID_ARGUMENT;
  *state = e->state();
  return AMQP_STATUS_OK;
}

AMQP_Status getCloseAnswered(Engine* e, int* answered) {
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  if (!answered) return AMQP_STATUS_INVALID_ARGUMENT;
  *answered = e->closeAnswered() ? 1 : 0;
  return AMQP_STATUS_OK;
}

// All three outputs are required. The engine fills them under the lock, so socket, events and
// timeout come from one consistent moment.
AMQP_Status getWatch(Engine* e, int* socket, int* events, int* timeoutMs) {
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  if (!socket || !events || !timeoutMs) return AMQP_STATUS_INVALID_ARGUMENT;
  Lock g(e->mutex());
  e->watch(socket, events, timeoutMs);
  return AMQP_STATUS_OK;
}

// The returned pointer refers to text the engine owns. The lock covers only the read, not the
// caller's later use of the text.
AMQP_Status getLastError(Engine* e, const char** text) {
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  if (!text) return AMQP_STATUS_INVALID_ARGUMENT;
  Lock g(e->mutex());
  *text = e->lastError();
  return AMQP_STATUS_OK;
}

// Shared path for engine operations that take no argument. It holds the recursive mutex for the
// whole call and turns std::bad_alloc into AMQP_STATUS_NO_MEMORY, so no C++ exception reaches a C
// caller.
AMQP_Status guarded(Engine* e, AMQP_Status (Engine::*op)()) {
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  Lock g(e->mutex());
  try {
    return (e->*op)();
  } catch (const std::bad_alloc&) {
    return AMQP_STATUS_NO_MEMORY;
  }
}

// Sending releases the lock around the socket calls itself.
AMQP_Status sendQueued(Engine* e, int* waiting) {
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  Lock g(e->mutex());
  bool left = false;
  // The guard is handed to the engine so it can unlock around the socket write and lock again
  // afterwards.
  AMQP_Status st = e->sendQueued(g, &left);
  // Example: the socket took only part of the queue, so st is OK and left is true, which sets
  // *waiting to 1. Any failing status also sets it, so the driving thread goes on to report it.
  if (waiting) *waiting = st != AMQP_STATUS_OK || left;
  return st;
}

// Waiting takes the lock itself, only around what it reads, so other threads can send meanwhile.
AMQP_Status guardedWait(Engine* e, AMQP_Status (Engine::*op)(int), int timeoutMs) {
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  try {
    return (e->*op)(timeoutMs);
  } catch (const std::bad_alloc&) {
    return AMQP_STATUS_NO_MEMORY;
  }
}

// Common path for channel methods. ch->engine is read only under the lock; null there means the
// connection ended, which gives AMQP_STATUS_CLOSED.
AMQP_Status sendMethod(AMQP_Channel* channel, uint32_t id, const void* args) {
  ChannelImpl* ch = channelOf(channel);
  if (!ch) return AMQP_STATUS_INVALID_HANDLE;
  Lock g = lockChannel(ch);
  if (!ch->engine) return AMQP_STATUS_CLOSED;
  try {
    return ch->engine->sendMethod(ch, id, args);
  } catch (const std::bad_alloc&) {
    return AMQP_STATUS_NO_MEMORY;
  }
}

AMQP_Status setReceiveLimit(Engine* e, size_t bytes) {
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  Lock g(e->mutex());
  e->setReceiveLimit(bytes);
  return AMQP_STATUS_OK;
}

// A null pointer becomes a table with zero entries. A non-null one is copied shallowly, so the
// entries still belong to the caller.
AMQP_Table tableOrEmpty(const AMQP_Table* t) {
  return t ? *t : AMQP_Table{0, nullptr};
}

}  // namespace

// ---- client ----

AMQP_Status AMQP_ConnectionCreate(AMQP_Connection** out, AMQP_Auth* login, uint16_t channelMax,
                                  uint32_t frameMax, uint16_t heartbeat) {
  // *out is cleared before any check that can fail, so every failure leaves the caller with null.
  if (!out) return AMQP_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  AuthImpl* auth = nullptr;
  // A null login skips authFromHandle and setLogin. A non-null login that is not a valid auth
  // handle is rejected before any engine is made.
  if (login && !(auth = authFromHandle(login))) return AMQP_STATUS_INVALID_HANDLE;
  Engine* e = newEngine(Engine::Role::Client, kConnectionMagic, channelMax, frameMax, heartbeat);
  if (!e) return AMQP_STATUS_NO_MEMORY;
  try {
    if (auth) e->setLogin(auth->mechanism, auth->user, auth->response);
  } catch (const std::bad_alloc&) {
    // Drops the only reference, which runs destroyEngine on the fully built engine.
    AMQP_HandleUnref(e);
    return AMQP_STATUS_NO_MEMORY;
  }
  *out = handleOf<AMQP_Connection>(e);
  return AMQP_STATUS_OK;
}

AMQP_Status AMQP_ConnectionConnect(AMQP_Connection* connection, const char* address, int mode) {
  Engine* e = clientEngine(connection);
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  // Unlike WaitForIO and Flush, the connect calls hold the mutex while the engine starts.
  Lock g(e->mutex());
  try {
    return e->connectAddress(address, mode);
  } catch (const std::bad_alloc&) {
    return AMQP_STATUS_NO_MEMORY;
  }
}

AMQP_Status AMQP_ConnectionConnectSocket(AMQP_Connection* connection, int socket, const char* virtualHost,
                                         int mode) {
  Engine* e = clientEngine(connection);
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  Lock g(e->mutex());
  try {
    return e->startOnSocket(socket, mode, virtualHost);
  } catch (const std::bad_alloc&) {
    return AMQP_STATUS_NO_MEMORY;
  }
}

// ProcessIO holds the lock for the whole call, whereas WaitForIO and Flush go through guardedWait
// and lock only inside the engine.
AMQP_Status AMQP_ConnectionProcessIO(AMQP_Connection* c) {
  return guarded(clientEngine(c), &Engine::processIO);
}
AMQP_Status AMQP_ConnectionWaitForIO(AMQP_Connection* c, int ms) {
  return guardedWait(clientEngine(c), &Engine::waitForIO, ms);
}
AMQP_Status AMQP_ConnectionFlush(AMQP_Connection* c, int ms) {
  return guardedWait(clientEngine(c), &Engine::flush, ms);
}
AMQP_Status AMQP_ConnectionSendQueued(AMQP_Connection* c, int* waiting) {
  return sendQueued(clientEngine(c), waiting);
}

AMQP_Status AMQP_ConnectionGetState(AMQP_Connection* c, int* state) {
  return getState(clientEngine(c), state);
}
AMQP_Status AMQP_ConnectionGetWatch(AMQP_Connection* c, int* socket, int* events, int* timeoutMs) {
  return getWatch(clientEngine(c), socket, events, timeoutMs);
}
AMQP_Status AMQP_ConnectionGetLastError(AMQP_Connection* c, const char** text) {
  return getLastError(clientEngine(c), text);
}
AMQP_Status AMQP_ConnectionGetCloseAnswered(AMQP_Connection* c, int* answered) {
  return getCloseAnswered(clientEngine(c), answered);
}
AMQP_Status AMQP_ConnectionSetReceiveLimit(AMQP_Connection* c, size_t bytes) {
  return setReceiveLimit(clientEngine(c), bytes);
}

AMQP_Status AMQP_ConnectionSetCloseSocket(AMQP_Connection* c, int closeSocket) {
  Engine* e = clientEngine(c);
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  Lock g(e->mutex());
  e->setCloseSocket(closeSocket != 0);
  return AMQP_STATUS_OK;
}
AMQP_Status AMQP_ConnectionClose(AMQP_Connection* c) {
  return guarded(clientEngine(c), &Engine::close);
}

AMQP_Status AMQP_ConnectionWake(AMQP_Connection* c) {
  return guarded(clientEngine(c), &Engine::wake);
}

// The channel object is allocated before the engine lock is taken. The Lock lives inside the try
// block, so it is already released when a failure drops the channel's only reference below.
AMQP_Status AMQP_ConnectionOpenChannel(AMQP_Connection* connection, AMQP_Channel** out) {
  Engine* e = clientEngine(connection);
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  if (!out) return AMQP_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  ChannelImpl* ch = Engine::newChannelObject();
  if (!ch) return AMQP_STATUS_NO_MEMORY;
  AMQP_Status st;
  try {
    Lock g(e->mutex());
    st = e->openChannel(ch);
  } catch (const std::bad_alloc&) {
    st = AMQP_STATUS_NO_MEMORY;
  }
  if (st != AMQP_STATUS_OK) {
    // On failure the channel never reaches the caller, so this unref ends it.
    AMQP_HandleUnref(ch);
    return st;
  }
  *out = handleOf<AMQP_Channel>(ch);
  return AMQP_STATUS_OK;
}

// ---- server ----

AMQP_Status AMQP_ServerCreate(AMQP_Server** out, uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat,
                              int mode, int socket, int) {
  // Checks run in this order: a null out pointer, then a negative socket, both before any
  // allocation. The trailing int parameter is ignored.
  if (!out) return AMQP_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  if (socket < 0) return AMQP_STATUS_INVALID_ARGUMENT;
  Engine* e = newEngine(Engine::Role::Server, kServerMagic, channelMax, frameMax, heartbeat);
  if (!e) return AMQP_STATUS_NO_MEMORY;
  AMQP_Status st;
  try {
    // The server role starts on the given socket at once, with no virtual host argument. A failure
    // releases the new engine and returns the engine's status.
    st = e->startOnSocket(socket, mode, nullptr);
  } catch (const std::bad_alloc&) {
    st = AMQP_STATUS_NO_MEMORY;
  }
  if (st != AMQP_STATUS_OK) {
    AMQP_HandleUnref(e);
    return st;
  }
  *out = handleOf<AMQP_Server>(e);
  return AMQP_STATUS_OK;
}

AMQP_Status AMQP_ServerGetNewChannel(AMQP_Server* server, AMQP_Channel** out) {
  Engine* e = serverEngine(server);
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  if (!out) return AMQP_STATUS_INVALID_ARGUMENT;
  Lock g(e->mutex());
  *out = handleOf<AMQP_Channel>(e->takeNewChannel());
  return AMQP_STATUS_OK;
}

AMQP_Status AMQP_ServerProcessIO(AMQP_Server* s) {
  return guarded(serverEngine(s), &Engine::processIO);
}
AMQP_Status AMQP_ServerWaitForIO(AMQP_Server* s, int ms) {
  return guardedWait(serverEngine(s), &Engine::waitForIO, ms);
}
AMQP_Status AMQP_ServerFlush(AMQP_Server* s, int ms) {
  return guardedWait(serverEngine(s), &Engine::flush, ms);
}
AMQP_Status AMQP_ServerSendQueued(AMQP_Server* s, int* waiting) {
  return sendQueued(serverEngine(s), waiting);
}

AMQP_Status AMQP_ServerGetState(AMQP_Server* s, int* state) {
  return getState(serverEngine(s), state);
}
AMQP_Status AMQP_ServerGetWatch(AMQP_Server* s, int* socket, int* events, int* timeoutMs) {
  return getWatch(serverEngine(s), socket, events, timeoutMs);
}
AMQP_Status AMQP_ServerGetLastError(AMQP_Server* s, const char** text) {
  return getLastError(serverEngine(s), text);
}
AMQP_Status AMQP_ServerGetCloseAnswered(AMQP_Server* s, int* answered) {
  return getCloseAnswered(serverEngine(s), answered);
}
AMQP_Status AMQP_ServerSetReceiveLimit(AMQP_Server* s, size_t bytes) {
  return setReceiveLimit(serverEngine(s), bytes);
}

AMQP_Status AMQP_ServerSetCloseSocket(AMQP_Server* s, int closeSocket) {
  Engine* e = serverEngine(s);
  if (!e) return AMQP_STATUS_INVALID_HANDLE;
  Lock g(e->mutex());
  e->setCloseSocket(closeSocket != 0);
  return AMQP_STATUS_OK;
}
AMQP_Status AMQP_ServerClose(AMQP_Server* s) {
  return guarded(serverEngine(s), &Engine::close);
}

AMQP_Status AMQP_ServerWake(AMQP_Server* s) {
  return guarded(serverEngine(s), &Engine::wake);
}

// ---- channels ----

AMQP_Status AMQP_ChannelClose(AMQP_Channel* channel) {
  // Value-initialization leaves every other field zero. Only the reply code 200 and the reply text
  // are set.
  AMQP_ChannelCloseArgs a{};
  a.replyCode = AMQP_REPLY_SUCCESS;
  a.replyText = amqp_bytes_cstring("Goodbye");
  return sendMethod(channel, AMQP_CHANNEL_CLOSE_METHOD, &a);
}

AMQP_Status AMQP_ChannelCloseOk(AMQP_Channel* channel) {
  // Channel close-ok carries no arguments, hence the null block.
  return sendMethod(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, nullptr);
}

AMQP_Status AMQP_ChannelSendMethod(AMQP_Channel* channel, uint32_t methodId, const void* args) {
  return sendMethod(channel, methodId, args);
}

AMQP_Status AMQP_ChannelReceive(AMQP_Channel* channel, AMQP_Frame** out) {
  ChannelImpl* ch = channelOf(channel);
  if (!ch) return AMQP_STATUS_INVALID_HANDLE;
  if (!out) return AMQP_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  // Frames are only added with the lock held, after which the count tells; one arriving meanwhile is
  // there for the next call, as if this call had taken the lock first.
  if (ch->waiting.load(std::memory_order_acquire) == 0) return AMQP_STATUS_NONE;
  Lock g = lockChannel(ch);
  if (ch->frames.empty()) return AMQP_STATUS_NONE;
  *out = ch->frames.front().release();  // the caller's now, freed with AMQP_FreeFrame
  ch->frames.pop_front();
  // The cost is computed from the frame after ownership passed to *out, while it is still alive,
  // so the channel's byte count shrinks by exactly what was added for it.
  size_t cost = queuedCost(**out);
  ch->queuedBytes -= cost;
  // Reporting the bytes to the engine lets the receive limit count them as gone. After the
  // connection ended there is no engine, and only the channel's own count changes.
  if (ch->engine) ch->engine->frameTaken(cost);
  // Republishing the count with release ordering lets the lock-free check at the top see an empty
  // queue and return AMQP_STATUS_NONE without locking.
  ch->waiting.store(ch->frames.size(), std::memory_order_release);
  return AMQP_STATUS_OK;
}

// Reads the id without the lock and returns 0 for any handle that fails the channel check.
uint16_t AMQP_ChannelGetId(AMQP_Channel* channel) {
  ChannelImpl* ch = channelOf(channel);
  return ch ? ch->id : 0;
}

AMQP_Status AMQP_QueueDeclare(AMQP_Channel* channel, amqp_bytes queue, int passive, int durable,
                              int exclusive, int autoDelete, int noWait, const AMQP_Table* arguments) {
  AMQP_QueueDeclareArgs a{};
  a.queue = queue;
  // Any nonzero int becomes 1 in the uint8_t bit fields, for example durable=2 is sent as 1.
  a.passive = passive != 0;
  a.durable = durable != 0;
  a.exclusive = exclusive != 0;
  a.autoDelete = autoDelete != 0;
  a.noWait = noWait != 0;
  // A null arguments pointer sends an empty table.
  a.arguments = tableOrEmpty(arguments);
  return sendMethod(channel, AMQP_QUEUE_DECLARE_METHOD, &a);
}

AMQP_Status AMQP_QueueBind(AMQP_Channel* channel, amqp_bytes queue, amqp_bytes exchange,
                           amqp_bytes routingKey, int noWait, const AMQP_Table* arguments) {
  AMQP_QueueBindArgs a{};
  a.queue = queue;
  a.exchange = exchange;
  a.routingKey = routingKey;
  a.noWait = noWait != 0;
  a.arguments = tableOrEmpty(arguments);
  return sendMethod(channel, AMQP_QUEUE_BIND_METHOD, &a);
}

AMQP_Status AMQP_QueueUnbind(AMQP_Channel* channel, amqp_bytes queue, amqp_bytes exchange,
                             amqp_bytes routingKey, const AMQP_Table* arguments) {
  AMQP_QueueUnbindArgs a{};
  a.queue = queue;
  a.exchange = exchange;
  a.routingKey = routingKey;
  a.arguments = tableOrEmpty(arguments);
  return sendMethod(channel, AMQP_QUEUE_UNBIND_METHOD, &a);
}

AMQP_Status AMQP_BasicConsume(AMQP_Channel* channel, amqp_bytes queue, amqp_bytes consumerTag, int noLocal,
                              int noAck, int exclusive, int noWait, const AMQP_Table* arguments) {
  AMQP_BasicConsumeArgs a{};
  a.queue = queue;
  a.consumerTag = consumerTag;
  a.noLocal = noLocal != 0;
  a.noAck = noAck != 0;
  a.exclusive = exclusive != 0;
  a.noWait = noWait != 0;
  a.arguments = tableOrEmpty(arguments);
  return sendMethod(channel, AMQP_BASIC_CONSUME_METHOD, &a);
}

namespace {

// Same lock-then-engine-check pattern as sendMethod, but the engine also receives the properties,
// the body and the release callback.
AMQP_Status sendContent(AMQP_Channel* channel, uint32_t id, const void* args,
                        const AMQP_BasicProperties* props, amqp_bytes body, AMQP_ReleaseFunc release,
                        void* releaseArg) {
  ChannelImpl* ch = channelOf(channel);
  if (!ch) return AMQP_STATUS_INVALID_HANDLE;
  Lock g = lockChannel(ch);
  if (!ch->engine) return AMQP_STATUS_CLOSED;
  try {
    return ch->engine->sendContent(ch, id, args, props, body, release, releaseArg);
  } catch (const std::bad_alloc&) {
    return AMQP_STATUS_NO_MEMORY;
  }
}

}  // namespace

AMQP_Status AMQP_ChannelCheckProperties(AMQP_Channel* channel, const AMQP_BasicProperties* properties) {
  ChannelImpl* ch = channelOf(channel);
  if (!ch) return AMQP_STATUS_INVALID_HANDLE;
  Lock g = lockChannel(ch);
  if (!ch->engine) return AMQP_STATUS_CLOSED;
  try {
    // Only measures the content header against the channel's frame maximum; nothing is queued.
    return ch->engine->checkContentHeader(ch, properties);
  } catch (const std::bad_alloc&) {
    return AMQP_STATUS_NO_MEMORY;
  }
}

AMQP_Status AMQP_BasicPublish(AMQP_Channel* channel, amqp_bytes exchange, amqp_bytes routingKey,
                              int mandatory, int immediate, const AMQP_BasicProperties* properties,
                              amqp_bytes body, AMQP_ReleaseFunc release, void* releaseArg) {
  // Fields not set here stay zero from the {} initialization.
  AMQP_BasicPublishArgs a{};
  a.exchange = exchange;
  a.routingKey = routingKey;
  a.mandatory = mandatory != 0;
  a.immediate = immediate != 0;
  return sendContent(channel, AMQP_BASIC_PUBLISH_METHOD, &a, properties, body, release, releaseArg);
}

AMQP_Status AMQP_BasicDeliver(AMQP_Channel* channel, amqp_bytes consumerTag, uint64_t deliveryTag,
                              int redelivered, amqp_bytes exchange, amqp_bytes routingKey,
                              const AMQP_BasicProperties* properties, amqp_bytes body,
                              AMQP_ReleaseFunc release, void* releaseArg) {
  // Follows the same content path as publish, filled with basic.deliver's fields.
  AMQP_BasicDeliverArgs a{};
  a.consumerTag = consumerTag;
  a.deliveryTag = deliveryTag;
  a.redelivered = redelivered != 0;
  a.exchange = exchange;
  a.routingKey = routingKey;
  return sendContent(channel, AMQP_BASIC_DELIVER_METHOD, &a, properties, body, release, releaseArg);
}
