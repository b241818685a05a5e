// Handlers registered on a connection and the dispatch of its queues: the callbacks of finished remote
// calls, then received messages to the handlers. Handlers, the interposer and callbacks run with no lock of
// the library held; references taken under the dispatch lock keep them alive meanwhile.

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "apps/zova/lib/zova_internal.h"

using namespace zova;

namespace {

// Destroy function that Handler_New gives to ZOVA_HandleCreate. It runs when the last reference to
// a handler record goes. The caller's data goes to its free function first, then the copied
// destination is freed.
void destroyHandler(ZOVA_Handle handle) {
  auto* h = static_cast<ZovaHandler*>(handle);
  if (h->freeData) h->freeData(h->data);
  std::free(h->destination);
}

}  // namespace

ZovaHandler* Handler_New(ZOVA_HandlerFunc function, void* data, ZOVA_FreeFunc freeData,
                         const char* destination) {
  // The record is a typed handle so that ZOVA_MessageHandlerDispatch can use ZOVA_HandleValid to
  // check that what an interposer passes back is a handler record.
  void* body = ZOVA_HandleCreate(sizeof(ZovaHandler), destroyHandler, kTagHandlerRecord);
  if (!body) return nullptr;
  auto* h = static_cast<ZovaHandler*>(body);
  if (destination && !(h->destination = copyText(destination))) {
    ZOVA_HandleUnref(h);  // no free function yet: the caller keeps its data
    return nullptr;
  }
  h->function = function;
  h->data = data;
  h->freeData = freeData;
  return h;
}

namespace {

// A null pointer is accepted, so callers can release whatever they swapped out. When the last
// count goes, the caller's data goes to its free function before the object is deleted.
void interposerRelease(ZovaInterposer* i) {
  if (!i || --i->refs > 0) return;
  if (i->freeData) i->freeData(i->data);
  delete i;
}

// Null is accepted because ZOVA_HandleUnref returns early on it. Callers release the pointers they
// took without testing them.
void handlerRelease(ZovaHandler* h) {
  ZOVA_HandleUnref(h);
}

// Both object registration exports share this. A null destination means the handler takes calls
// for every destination (see forOther in Connection_DispatchMessage).
ZOVA_Status registerObject(ZOVA_Connection connection, const char* path, const char* destination,
                           ZOVA_HandlerFunc function, void* data, ZOVA_FreeFunc freeData) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (!function || !path) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaHandler* h = Handler_New(function, data, freeData, destination);
  if (!h) return ZOVA_STATUS_NO_MEMORY;
  bool inserted = false;
  {
    DispatchLock lock(c);
    try {
      // emplace leaves an entry already present for the path in place. Then second is false and
      // the new record is released below.
      inserted = c->objectPaths.emplace(path, h).second;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!inserted) handlerRelease(h);  // its free function runs: the record took the data
  return inserted ? ZOVA_STATUS_OK : ZOVA_STATUS_NO_MEMORY;
}

}  // namespace

// Everything is detached under the dispatch lock and released after it. This way free functions
// run with no lock held. Connection_FreeTopics adds the topic handlers it detaches to release.
void Connection_FreeHandlers(ZovaConnection* c) {
  ZovaHandler* defaultHandler;
  ZovaInterposer* interposer;
  std::unordered_map<std::string, ZovaHandler*> objectPaths;
  std::vector<ZovaHandler*> release;
  {
    DispatchLock lock(c);
    defaultHandler = std::exchange(c->defaultHandler, nullptr);
    interposer = std::exchange(c->interposer, nullptr);
    objectPaths.swap(c->objectPaths);
    Connection_FreeTopics(c, &release);
  }
  handlerRelease(defaultHandler);
  interposerRelease(interposer);
  for (auto& [path, h] : objectPaths) handlerRelease(h);
  for (ZovaHandler* h : release) handlerRelease(h);
}

// Acquire load of a flag kept elsewhere; no lock is taken.
bool Connection_HasHandlers(ZovaConnection* c) {
  return c->handlersRegistered.load(std::memory_order_acquire);
}

// Returns whether any handler ran. Under the lock it only picks handlers and takes references; the
// calls come after. Calls match by object path and destination, and signals by topic. Messages of
// other kinds can reach only the default handler.
bool Connection_DispatchMessage(ZovaConnection* c, ZovaMessage* m) {
  std::vector<ZovaHandler*> chosen;
  ZovaInterposer* interposer = nullptr;
  ZovaHandler* fallback = nullptr;
  {
    DispatchLock lock(c);
    try {
      if (m->kind == ZOVA_MESSAGE_CALL && m->objectPath) {
        auto it = c->objectPaths.find(m->objectPath);
        if (it != c->objectPaths.end()) {
          ZovaHandler* h = it->second;
          // Example: a handler registered for destination "a" skips a call to "b" and a call with
          // no destination. A handler with no destination takes both.
          bool forOther =
              h->destination && (!m->destination || std::strcmp(h->destination, m->destination) != 0);
          // The reference keeps the record alive if it is unregistered while its function runs.
          if (!forOther) chosen.push_back(static_cast<ZovaHandler*>(ZOVA_HandleRef(h)));
        }
      } else if (m->kind == ZOVA_MESSAGE_SIGNAL && m->topic) {
        Topic_CollectHandlers(c, m->topic, chosen);
      }
    } catch (const std::bad_alloc&) {
      // Entries already in chosen are released as they would be after a dispatch.
      for (ZovaHandler* h : chosen) handlerRelease(h);
      return false;  // nothing dispatched when the list cannot be made
    }
    // The interposer is taken only when there is a matched handler to pass it.
    if (!chosen.empty() && c->interposer) {
      interposer = c->interposer;
      ++interposer->refs;
    }
    // The default handler is needed when nothing matched, or as the target when the interposer
    // declines a handler by returning nonzero.
    if (c->defaultHandler && (chosen.empty() || interposer)) {
      fallback = static_cast<ZovaHandler*>(ZOVA_HandleRef(c->defaultHandler));
    }
  }
  bool dispatched = false;
  // Trace: nothing matched and a default is set, so the default runs once. With an interposer and
  // two matched handlers, each one it declines runs the default once more.
  if (chosen.empty()) {
    if (fallback) {
      fallback->function(c, m, fallback->data);
      dispatched = true;
    }
  } else {
    for (ZovaHandler* h : chosen) {
      if (!interposer) {
        h->function(c, m, h->data);
        dispatched = true;
      } else if (interposer->function(reinterpret_cast<ZOVA_HandlerRecord*>(h), c, m, interposer->data) ==
                 0) {
        dispatched = true;
      } else if (fallback) {
        fallback->function(c, m, fallback->data);
        dispatched = true;
      }
      // Drops the reference taken under the lock.
      handlerRelease(h);
    }
  }
  interposerRelease(interposer);
  handlerRelease(fallback);
  return dispatched;
}

extern "C" {

ZOVA_Status ZOVA_ConnectionRegisterDefaultHandler(ZOVA_Connection connection, ZOVA_HandlerFunc handler,
                                                  void* data, ZOVA_FreeFunc freeData) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (!handler) return ZOVA_STATUS_INVALID_ARGUMENT;
  // Any earlier default handler is replaced, not refused. A dispatch that already referenced the
  // old one finishes with it.
  ZovaHandler* h = Handler_New(handler, data, freeData, nullptr);
  ZovaHandler* old;
  {
    DispatchLock lock(c);
    old = c->defaultHandler;
    c->defaultHandler = h;
  }
  handlerRelease(old);  // its free function runs outside the lock
  return h ? ZOVA_STATUS_OK : ZOVA_STATUS_NO_MEMORY;
}

ZOVA_Status ZOVA_ConnectionUnregisterDefaultHandler(ZOVA_Connection connection) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  ZovaHandler* old;
  {
    DispatchLock lock(c);
    old = c->defaultHandler;
    c->defaultHandler = nullptr;
  }
  handlerRelease(old);
  return ZOVA_STATUS_OK;
}

// Only one interposer at a time. Registering while one is set returns INVALID_STATE and leaves the
// caller's data untouched.
ZOVA_Status ZOVA_ConnectionRegisterInterposer(ZOVA_Connection connection, ZOVA_InterposerFunc interposer,
                                              void* data, ZOVA_FreeFunc freeData) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (!interposer) return ZOVA_STATUS_INVALID_ARGUMENT;
  auto* i = new (std::nothrow) ZovaInterposer;
  if (!i) return ZOVA_STATUS_NO_MEMORY;
  i->function = interposer;
  i->data = data;
  i->freeData = freeData;
  {
    DispatchLock lock(c);
    if (!c->interposer) {
      c->interposer = i;
      return ZOVA_STATUS_OK;
    }
  }
  delete i;  // refused: the caller keeps its data
  return ZOVA_STATUS_INVALID_STATE;
}

ZOVA_Status ZOVA_ConnectionUnregisterInterposer(ZOVA_Connection connection) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  ZovaInterposer* old;
  {
    DispatchLock lock(c);
    old = c->interposer;
    c->interposer = nullptr;
  }
  interposerRelease(old);  // a dispatch in progress keeps its own reference
  return ZOVA_STATUS_OK;
}

ZOVA_Status ZOVA_ConnectionRegisterObject(ZOVA_Connection connection, const char* objectPath,
                                          const char* destination, ZOVA_HandlerFunc handler, void* data,
                                          ZOVA_FreeFunc freeData) {
  return registerObject(connection, objectPath, destination, handler, data, freeData);
}

ZOVA_Status ZOVA_ConnectionRegisterObjectPathHandler(ZOVA_Connection connection, const char* objectPath,
                                                     ZOVA_HandlerFunc handler, void* data,
                                                     ZOVA_FreeFunc freeData) {
  return registerObject(connection, objectPath, nullptr, handler, data, freeData);
}

ZOVA_Status ZOVA_ConnectionUnregisterObjectPathHandler(ZOVA_Connection connection, const char* objectPath) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (!objectPath) return ZOVA_STATUS_INVALID_ARGUMENT;
  // A path that is not registered still returns OK.
  ZovaHandler* old = nullptr;
  {
    DispatchLock lock(c);
    auto it = c->objectPaths.find(objectPath);
    if (it != c->objectPaths.end()) {
      old = it->second;
      c->objectPaths.erase(it);
    }
  }
  handlerRelease(old);
  return ZOVA_STATUS_OK;
}

void ZOVA_MessageHandlerDispatch(ZOVA_HandlerRecord* handler, ZOVA_Connection connection,
                                 ZOVA_Message message) {
  // The tag check refuses anything that Handler_New did not make. No reference is taken here, so
  // the caller must hold the record, as an interposer does during a dispatch.
  if (!ZOVA_HandleValid(handler, kTagHandlerRecord)) return;
  auto* h = reinterpret_cast<ZovaHandler*>(handler);
  h->function(connection, message, h->data);
}

ZOVA_Status ZOVA_ConnectionDispatchQueue(ZOVA_Connection connection) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  // Callbacks may drop the application's last references to calls that hold the connection.
  holdRef(c);
  // Callbacks of finished calls run before any received message is dispatched.
  Connection_DispatchCompleted(c);
  std::list<ZovaMessage*> received;
  MXUser_AcquireExclLock(c->receiveLock);
  // The whole queue is moved out under the receive lock. Handlers then run without that lock, and
  // messages arriving meanwhile wait for the next call.
  received.splice(received.end(), c->receiveQueue);
  bool room = Connection_TookReceived(c, c->receiveBytes);
  MXUser_ReleaseExclLock(c->receiveLock);
  // Connection_ReceiveRoom is called only after the receive lock is released, when
  // Connection_TookReceived asked for it.
  if (room) Connection_ReceiveRoom(c);
  bool allDispatched = true;
  for (ZovaMessage* m : received) {
    if (!Connection_DispatchMessage(c, m)) allDispatched = false;
    // Each queued message held one reference. It is dropped after dispatch whether or not a
    // handler took the message.
    ZOVA_HandleUnref(m);
  }
  dropRef(c);
  // One message that found no handler makes the result NOT_DISPATCHED. The later messages are
  // still dispatched.
  return allDispatched ? ZOVA_STATUS_OK : ZOVA_STATUS_NOT_DISPATCHED;
}

}  // extern "C"
