// Dispatching a connection's queues: the callbacks of finished remote calls, then received messages to
// the handlers registered on the connection.

#include "apps/zova/lib/zova_internal.h"

bool Connection_HasHandlers(ZovaConnection*) {
  // No handler kinds exist yet, so received messages always stay for ZOVA_ConnectionReceiveMessage.
  return false;
}

bool Connection_DispatchMessage(ZovaConnection*, ZovaMessage*) {
  return false;
}

extern "C" ZOVA_Status ZOVA_ConnectionDispatchQueue(ZOVA_Connection connection) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  // Callbacks may drop the application's last references to calls that hold the connection.
  ZOVA_HandleRef(c);
  Connection_DispatchCompleted(c);
  std::list<ZovaMessage*> received;
  MXUser_AcquireExclLock(c->receiveLock);
  received.splice(received.end(), c->receiveQueue);
  MXUser_ReleaseExclLock(c->receiveLock);
  bool allDispatched = true;
  for (ZovaMessage* m : received) {
    if (!Connection_DispatchMessage(c, m)) allDispatched = false;
    ZOVA_HandleUnref(m);
  }
  ZOVA_HandleUnref(c);
  return allDispatched ? ZOVA_STATUS_OK : ZOVA_STATUS_NOT_DISPATCHED;
}
