#ifndef ZOVA_H
#define ZOVA_H

/* zova: typed messages over an AMQP 0-9-1 broker, or to one peer with zova taking the broker's side.
 *
 * Every object is a reference-counted handle; every export returns a ZOVA_Status (0 is success) and
 * hands results out through pointer arguments. Time-outs are in milliseconds: -1 waits for ever, 0 does
 * not wait. The library starts no thread: the calling thread drives a connection inside connect,
 * disconnect, send, receive and wait calls, or, for a connection made with ZOVA_ConnectionCreateEx, the
 * application's own event loop polls the watch it reports and calls ZOVA_ConnectionProcessIO and
 * ZOVA_ConnectionDispatchQueue. Callbacks and the notify function run with no library lock held. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ---- */

typedef int ZOVA_Status;
enum {
  ZOVA_STATUS_OK = 0,
  ZOVA_STATUS_NO_MEMORY = 1,
  ZOVA_STATUS_INVALID_ARGUMENT = 2,
  ZOVA_STATUS_NOT_IMPLEMENTED = 3,
  ZOVA_STATUS_INVALID_STATE = 4, /* also: another thread is driving the connection */
  ZOVA_STATUS_INVALID_ADDRESS = 5,
  ZOVA_STATUS_INVALID_HANDLE = 6,
  ZOVA_STATUS_DISCONNECTED = 7, /* a connect attempt failed (reason: ZOVA_ConnectionGetLastError) */
  ZOVA_STATUS_UNAVAILABLE = 8,
  ZOVA_STATUS_NOT_DISPATCHED = 9,
  ZOVA_STATUS_NOT_ALLOWED = 10,
  ZOVA_STATUS_TIMEOUT = 11,
  ZOVA_STATUS_UNKNOWN = 12,
  ZOVA_STATUS_TYPE_MISMATCH = 13,
  ZOVA_STATUS_NOT_FOUND = 14,
  ZOVA_STATUS_CALL_FAILED = 15,
  ZOVA_STATUS_INTERRUPTED = 16
};

/* ---- handles ---- */

typedef void* ZOVA_Handle;
typedef ZOVA_Handle ZOVA_Connection;
typedef ZOVA_Handle ZOVA_Message;
typedef ZOVA_Handle ZOVA_Rpc;

/* Type tags of the library's own handles. */
#define ZOVA_TAG_CONNECTION 0x434F4E4Eu /* "CONN" */
#define ZOVA_TAG_MESSAGE 0x4D455347u    /* "MESG" */
#define ZOVA_TAG_RPC 0x00525043u        /* "RPC" */

typedef void (*ZOVA_DestroyFunc)(ZOVA_Handle handle);

/* ---- library ---- */

/* Levels: 0 panic, 1 warning, 2 information. The library's own entries carry the module "zova", those of
 * its AMQP layer "amqp". The handler may run on any thread and must not call back into the library. */
typedef void (*ZOVA_LogHandler)(const char* module, int level, const char* text, void* data);

ZOVA_Status ZOVA_Init(void);
void ZOVA_Cleanup(void);
const char* ZOVA_GetStatusText(ZOVA_Status status);
uint64_t ZOVA_GetGQXId(void);
/* Set it before starting other threads; null turns logging off. */
void ZOVA_SetLogHandler(ZOVA_LogHandler handler, void* data);

/* A zero-filled body of the given size with one reference; destroy (may be null) runs on the last
 * release. Null on exhaustion. */
ZOVA_Handle ZOVA_HandleCreate(size_t size, ZOVA_DestroyFunc destroy, uint32_t tag);
ZOVA_Handle ZOVA_HandleRef(ZOVA_Handle handle);
void ZOVA_HandleUnref(ZOVA_Handle handle); /* null is ignored */
int ZOVA_HandleValid(ZOVA_Handle handle, uint32_t tag);
/* Releases memory the library allocated for the caller (texts, property-name arrays). */
void ZOVA_Free(void* buffer);

/* ---- messages ---- */

enum { ZOVA_MESSAGE_CALL = 1, ZOVA_MESSAGE_REPLY = 2, ZOVA_MESSAGE_ERROR = 3, ZOVA_MESSAGE_SIGNAL = 4 };

typedef int ZOVA_PropertyType;
enum {
  ZOVA_PROPERTY_BOOLEAN = 1, /* read back as a 32-bit integer */
  ZOVA_PROPERTY_INT8 = 2,
  ZOVA_PROPERTY_UINT8 = 3,
  ZOVA_PROPERTY_INT16 = 4,
  ZOVA_PROPERTY_UINT16 = 5,
  ZOVA_PROPERTY_INT32 = 6,
  ZOVA_PROPERTY_UINT32 = 7,
  ZOVA_PROPERTY_INT64 = 8,
  ZOVA_PROPERTY_FLOAT = 9,
  ZOVA_PROPERTY_DOUBLE = 10,
  ZOVA_PROPERTY_STRING = 11 /* value: the text itself (const char*), read back as a pointer to it */
};

/* Texts that travel as AMQP short strings (destination, object path, interface, method, topic, reply-to,
 * error name, content type, property names) are limited to this many bytes; longer ones give status 2. */
#define ZOVA_MAX_SHORT_TEXT 255

typedef void (*ZOVA_ReleaseFunc)(void* arg);

ZOVA_Status ZOVA_MessageNewCall(const char* destination, const char* objectPath, const char* interfaceName,
                                const char* method, ZOVA_Message* out);
ZOVA_Status ZOVA_MessageNewSignal(const char* topic, ZOVA_Message* out);
ZOVA_Status ZOVA_MessageNewReply(ZOVA_Message call, ZOVA_Message* out);
ZOVA_Status ZOVA_MessageNewError(ZOVA_Message call, const char* errorName, const char* errorText,
                                 ZOVA_Message* out);

ZOVA_Status ZOVA_MessageSetData(ZOVA_Message message, const void* bytes, uint32_t length);
/* Adopts the buffer: release(arg) runs when the body is replaced or the message destroyed. */
ZOVA_Status ZOVA_MessageSetDataEx(ZOVA_Message message, void* bytes, uint32_t length,
                                  ZOVA_ReleaseFunc release, void* arg);
ZOVA_Status ZOVA_MessageGetData(ZOVA_Message message, const void** bytes, uint32_t* length);
/* Null clears the content type. */
ZOVA_Status ZOVA_MessageSetDataType(ZOVA_Message message, const char* type);
const char* ZOVA_MessageGetDataType(ZOVA_Message message);

/* value points to a value of the type (for strings: the text). */
ZOVA_Status ZOVA_MessageSetProperty(ZOVA_Message message, const char* name, ZOVA_PropertyType type,
                                    const void* value);
ZOVA_Status ZOVA_MessageSetStringProperty(ZOVA_Message message, const char* name, const char* text);
/* Writes the value: booleans as a 32-bit integer, strings as a const char* valid while the property lives. */
ZOVA_Status ZOVA_MessageGetProperty(ZOVA_Message message, const char* name, ZOVA_PropertyType type,
                                    void* value);
const char* ZOVA_MessageGetStringProperty(ZOVA_Message message, const char* name);
/* A new array of the names (released with ZOVA_Free; the names stay the message's), null when none. */
ZOVA_Status ZOVA_MessageGetProperties(ZOVA_Message message, uint32_t* count, const char*** names);
ZOVA_PropertyType ZOVA_MessageGetPropertyType(ZOVA_Message message, const char* name);

void ZOVA_MessageSetMandatory(ZOVA_Message message, int mandatory);
/* True when the copy was made; null clears the reply-to and gives false. */
int ZOVA_MessageSetReplyTo(ZOVA_Message message, const char* replyTo);
int ZOVA_MessageGetType(ZOVA_Message message);
const char* ZOVA_MessageGetDestination(ZOVA_Message message);
const char* ZOVA_MessageGetReplyTo(ZOVA_Message message);
const char* ZOVA_MessageGetInterface(ZOVA_Message message);
const char* ZOVA_MessageGetPath(ZOVA_Message message);
const char* ZOVA_MessageGetMethodName(ZOVA_Message message);
const char* ZOVA_MessageGetErrorName(ZOVA_Message message);
const char* ZOVA_MessageGetErrorText(ZOVA_Message message);
const char* ZOVA_MessageGetMessageId(ZOVA_Message message);
const char* ZOVA_MessageGetCorrelationId(ZOVA_Message message);
const char* ZOVA_MessageGetTopic(ZOVA_Message message);
ZOVA_Status ZOVA_MessageGetLastStatus(ZOVA_Message message);
int ZOVA_MessageCheck(ZOVA_Handle handle);
/* A new text (released with ZOVA_Free), null on failure. */
char* ZOVA_MessageAsString(ZOVA_Message message);

/* ---- connections ---- */

enum {
  ZOVA_STATE_NEW = 0,
  ZOVA_STATE_CONNECTING = 1,
  ZOVA_STATE_CONNECTED = 2,
  ZOVA_STATE_DISCONNECTING = 3,
  ZOVA_STATE_DISCONNECTED = 4
};

/* Connect flags. */
enum {
  ZOVA_CONNECT_CLOSE_SOCKET = 1, /* socket connections: the library closes the socket when done */
  ZOVA_CONNECT_ASYNC = 2,        /* return at once; the event loop completes the connect */
  ZOVA_CONNECT_SERVER = 4,       /* socket connections: take the broker's side */
  ZOVA_CONNECT_TRACE = 8         /* log every frame (secrets masked) */
};

/* Queue-state bits. */
enum { ZOVA_QUEUE_MESSAGES = 1, ZOVA_QUEUE_ALWAYS = 2, ZOVA_QUEUE_WORK = 4 };

/* Watch event bits. */
enum { ZOVA_WATCH_READ = 1, ZOVA_WATCH_WRITE = 2 };

typedef struct ZOVA_Watch {
  int32_t socket;
  uint32_t events;
} ZOVA_Watch;

typedef void (*ZOVA_NotifyFunc)(ZOVA_Connection connection, void* data);

/* The application's last release of a connection (ZOVA_HandleUnref) ends it there and then: its close goes
 * out and its socket closes once the peer answered, or one second after the release at most; pending calls
 * and broker operations fail and every callback still owed runs in that release, received messages are
 * dropped, and its handlers and subscriptions are freed, their free functions run. A thread driving it at
 * that moment (a wait on one of its calls) gets the close at once and finishes the end, callbacks and free
 * functions included, as it returns. */
ZOVA_Status ZOVA_ConnectionCreate(ZOVA_Connection* out);
/* Event-loop mode: notify(connection, data) runs, on any thread, when the watch the loop last took may no
 * longer be right or the loop has work it would not wake for: an asynchronous connect or disconnect
 * started; a connect or disconnect that waited (on any thread) returned; a service-name or topic bind or
 * unbind queued; room in a receive queue that was full; a send that left output queued for the socket (a
 * sending thread writes what the socket takes at once, and leaves reading to the loop); a call whose deadline
 * is earlier than the one the loop's last watch reported (or than one an earlier notify announced); a failed
 * call whose callback waits for dispatch. A send the sending thread wrote out whole, adding no earlier
 * deadline, does not notify: so the loop takes the watch again each time before it waits, and waits no longer
 * than the watch says. */
ZOVA_Status ZOVA_ConnectionCreateEx(ZOVA_Connection* out, ZOVA_NotifyFunc notify, void* data);
/* Without a login set, a connection offers the EXTERNAL login, which carries no secret. */
ZOVA_Status ZOVA_ConnectionSetLogin(ZOVA_Connection connection, const char* user, const char* password);
ZOVA_Status ZOVA_ConnectionSetLoginExternal(ZOVA_Connection connection);
/* Address: "default:" (or null), "tcp:host=H,port=P", "unix:path=P". */
ZOVA_Status ZOVA_ConnectionConnectTo(ZOVA_Connection connection, const char* address, int flags,
                                     int timeoutMs);
/* Server mode (ZOVA_CONNECT_SERVER) numbers its deliveries from 1 and, when the peer consumes without a
 * consumer tag, names its consumer "zova.consumer": AMQP 0-9-1 reserves delivery tag 0 and an empty tag, so
 * this departs on purpose from numbering from 0 with an empty tag. A connect (either kind) that does not give
 * 0, or an asynchronous one that ends before the state became 2 -- refused, reset, login refused, timed out,
 * at whatever step of the set-up (the broker's connection.open-ok and the channel, queue and consumer after
 * it included) the peer stopped -- closes what it opened and may be tried again on the same handle, at once:
 * a retry waits for a thread still finishing with the ended connection (the loop's pass that ended it), a
 * second at most, before its own time-out begins, and ends an asynchronous connect whose deadline passed
 * while nothing processed the connection. Once a connect succeeded, further connects give 4. */
ZOVA_Status ZOVA_ConnectionConnectSocket(ZOVA_Connection connection, int socket, int flags, int timeoutMs);
/* Another thread driving the connection is waited for before the disconnect (either form) gives 4: in
 * event-loop mode (the loop's pass) as long as the time-out allows, a second at least; else a second at most.
 * A disconnect that waits gives 0 once the peer answered the close, 11 when it did not in time, and 7 when
 * the peer hung up instead (reason: ZOVA_ConnectionGetLastError); it ends the connection all the same, as a
 * peer that stops answering leaves nothing else to wait for: the state becomes 4, the socket closes, and
 * pending calls fail, their callbacks waiting for ZOVA_ConnectionDispatchQueue. Time-out 0 sends the close
 * without waiting for the answer: 11 (0 for a connect under way that the peer had not begun to answer, which
 * ends at once with no close to answer). */
ZOVA_Status ZOVA_ConnectionDisconnect(ZOVA_Connection connection, int flags, int timeoutMs);
ZOVA_Status ZOVA_ConnectionGetConnectionState(ZOVA_Connection connection, int* state);
/* The text stays owned by the connection. */
ZOVA_Status ZOVA_ConnectionGetLastError(ZOVA_Connection connection, const char** text);
ZOVA_Status ZOVA_ConnectionSetCloseSocket(ZOVA_Connection connection, int closeSocket);
/* 0 (the default) means no limit; larger incoming bodies are dropped with their message, piece by piece as
 * they arrive, without being gathered. */
uint32_t ZOVA_ConnectionGetMaxReceivedSize(ZOVA_Connection connection);
ZOVA_Status ZOVA_ConnectionSetMaxReceivedSize(ZOVA_Connection connection, uint32_t size);
/* What received messages not yet taken (received or dispatched) may hold, in bytes: each counts its body plus
 * ZOVA_RECEIVE_QUEUE_OVERHEAD. Once the receive queue holds that much the connection stops reading its
 * socket, so the broker (through TCP) holds further messages back until the application takes some; meanwhile
 * replies and broker answers wait behind them too. 0 means no limit. A connection's memory for messages then
 * stays within the limit plus a few MB of frames in transit. */
#define ZOVA_RECEIVE_QUEUE_LIMIT_DEFAULT (64u * 1024u * 1024u)
#define ZOVA_RECEIVE_QUEUE_OVERHEAD 1024u
uint64_t ZOVA_ConnectionGetReceiveQueueLimit(ZOVA_Connection connection);
ZOVA_Status ZOVA_ConnectionSetReceiveQueueLimit(ZOVA_Connection connection, uint64_t bytes);
int ZOVA_ConnectionCheck(ZOVA_Handle handle);
/* The connection's private address ("public.zova.%x.%x"), owned by the connection; null for a handle
 * that is not a connection. */
const char* ZOVA_ConnectionGetId(ZOVA_Connection connection);

/* 4 ends nothing: another thread's connect or disconnect drives the connection for now (the loop goes on
 * polling the watch, which is told when that call ends), or the connection is not connected. */
ZOVA_Status ZOVA_ConnectionProcessIO(ZOVA_Connection connection);
ZOVA_Status ZOVA_ConnectionFlush(ZOVA_Connection connection, int timeoutMs);
ZOVA_Status ZOVA_ConnectionWaitForIO(ZOVA_Connection connection, int timeoutMs);
/* milliseconds: until the earliest deadline, all ones when there is none. While another thread's connect or
 * disconnect waits, the watch asks for no events and gives all ones: that call drives the connection and
 * runs the notify function as it returns. */
ZOVA_Status ZOVA_ConnectionGetWatch(ZOVA_Connection connection, ZOVA_Watch* watch, uint32_t* milliseconds);
ZOVA_Status ZOVA_ConnectionGetQueueState(ZOVA_Connection connection, uint32_t* bits);
/* A message's properties, as its header table, travel in one AMQP frame together with its other fields: the
 * frame maximum is 131072 bytes (or less when the broker asks for less), so the texts and values of all its
 * properties may take a little under that. A larger message is refused before anything is sent, with 2 and a
 * ZOVA_ConnectionGetLastError text naming the limit; it stays unsent and may be changed and sent again. */
ZOVA_Status ZOVA_ConnectionSendMessage(ZOVA_Connection connection, ZOVA_Message message);
/* The caller owns the message received. */
ZOVA_Status ZOVA_ConnectionReceiveMessage(ZOVA_Connection connection, ZOVA_Message* out, int timeoutMs);
/* Runs the callbacks of finished remote calls, then hands received messages to the handlers; 9 when a
 * message found none (it is released all the same). */
ZOVA_Status ZOVA_ConnectionDispatchQueue(ZOVA_Connection connection);

/* ---- remote calls ---- */

enum { ZOVA_RPC_PENDING = 1, ZOVA_RPC_COMPLETED = 2, ZOVA_RPC_FAILED = 3 };

typedef void (*ZOVA_RpcCallback)(ZOVA_Rpc rpc, void* cookie);

ZOVA_Status ZOVA_RpcSend(ZOVA_Connection connection, ZOVA_Message call, int timeoutMs, ZOVA_Rpc* out,
                         void* cookie);
/* The callback runs exactly once, later, from ZOVA_ConnectionDispatchQueue (or a wait on the connection) --
 * also when this returns an error, unless that error is 6, 2 or 1, which leave nothing behind: those come
 * only before the call could be seen by any other thread. So free the cookie in the callback, not on an error
 * return (other than those three). */
ZOVA_Status ZOVA_RpcSendCb(ZOVA_Connection connection, ZOVA_Message call, int timeoutMs,
                           ZOVA_RpcCallback callback, void* cookie);
ZOVA_Status ZOVA_RpcWaitForCompletion(ZOVA_Rpc rpc, int timeoutMs);
int ZOVA_RpcGetStatus(ZOVA_Rpc rpc);
/* The answer with a new reference (null when the call completed without one). */
ZOVA_Status ZOVA_RpcGetReply(ZOVA_Rpc rpc, ZOVA_Message* out);
ZOVA_Connection ZOVA_RpcGetConnection(ZOVA_Rpc rpc);
const char* ZOVA_RpcGetCorrelationId(ZOVA_Rpc rpc);
ZOVA_Status ZOVA_RpcGetCookie(ZOVA_Rpc rpc, void** cookie);
ZOVA_Message ZOVA_RpcGetCallMessage(ZOVA_Rpc rpc);

/* ---- handlers ---- */

/* A registered handler; an interposer receives it and may run it with ZOVA_MessageHandlerDispatch. */
typedef struct ZOVA_HandlerRecord ZOVA_HandlerRecord;
typedef void (*ZOVA_HandlerFunc)(ZOVA_Connection connection, ZOVA_Message message, void* data);
/* 0: the handler took the message; other values hand it to the default handler instead. */
typedef int (*ZOVA_InterposerFunc)(ZOVA_HandlerRecord* handler, ZOVA_Connection connection,
                                   ZOVA_Message message, void* data);
typedef void (*ZOVA_FreeFunc)(void* data);

/* While any handler is registered, ZOVA_ConnectionReceiveMessage gives 10 and received messages reach the
 * application through ZOVA_ConnectionDispatchQueue. Handlers run with no library lock held. */
ZOVA_Status ZOVA_ConnectionRegisterDefaultHandler(ZOVA_Connection connection, ZOVA_HandlerFunc handler,
                                                  void* data, ZOVA_FreeFunc freeData);
ZOVA_Status ZOVA_ConnectionUnregisterDefaultHandler(ZOVA_Connection connection);
ZOVA_Status ZOVA_ConnectionRegisterInterposer(ZOVA_Connection connection, ZOVA_InterposerFunc interposer,
                                              void* data, ZOVA_FreeFunc freeData);
ZOVA_Status ZOVA_ConnectionUnregisterInterposer(ZOVA_Connection connection);
/* Calls to the path; with a destination, only calls sent to that name (others go to the default). */
ZOVA_Status ZOVA_ConnectionRegisterObject(ZOVA_Connection connection, const char* objectPath,
                                          const char* destination, ZOVA_HandlerFunc handler, void* data,
                                          ZOVA_FreeFunc freeData);
ZOVA_Status ZOVA_ConnectionRegisterObjectPathHandler(ZOVA_Connection connection, const char* objectPath,
                                                     ZOVA_HandlerFunc handler, void* data,
                                                     ZOVA_FreeFunc freeData);
ZOVA_Status ZOVA_ConnectionUnregisterObjectPathHandler(ZOVA_Connection connection, const char* objectPath);
void ZOVA_MessageHandlerDispatch(ZOVA_HandlerRecord* handler, ZOVA_Connection connection,
                                 ZOVA_Message message);

/* ---- service names and topics ---- */

/* Broker operations need a connected connection. With an out RPC the call returns at once and the caller
 * owns the RPC; otherwise it waits: 15 when the broker refused, 11 on failure or time-out. The callback
 * forms run the callback from ZOVA_ConnectionDispatchQueue (with a null RPC when no broker exchange was
 * needed). In server mode they complete at once.
 *
 * In event-loop mode a topic's bind completes only when the loop calls ZOVA_ConnectionDispatchQueue (which
 * runs the bind's completion); without handlers registered that call also releases the messages queued
 * meanwhile, as it always does. Until the bind completed, unsubscribing the topic's only subscription
 * gives 4. */
ZOVA_Status ZOVA_BrokerRegisterServiceName(ZOVA_Connection connection, const char* name, ZOVA_Rpc* out,
                                           void* cookie, int timeoutMs);
ZOVA_Status ZOVA_BrokerUnregisterServiceName(ZOVA_Connection connection, const char* name, ZOVA_Rpc* out,
                                             void* cookie, int timeoutMs);
ZOVA_Status ZOVA_BrokerRegisterServiceNameCb(ZOVA_Connection connection, const char* name,
                                             ZOVA_RpcCallback callback, void* cookie, int timeoutMs);
ZOVA_Status ZOVA_BrokerUnregisterServiceNameCb(ZOVA_Connection connection, const char* name,
                                               ZOVA_RpcCallback callback, void* cookie, int timeoutMs);

/* Topics may hold the wildcards "*" (one word) and "#" (any number of words); words are split at ".".
 * Subscribing without a handler hands out the topic's one shared subscription (each call is one more hold
 * of it); with a handler, a subscription of its own. On any failure *out is null, nothing is kept and
 * freeData is not called: the data stays the caller's. Once subscribed, the handler's data belongs to the
 * library. */
typedef struct ZOVA_TopicSubscription ZOVA_TopicSubscription;
ZOVA_Status ZOVA_BrokerTopicSubscribe(ZOVA_Connection connection, const char* topic, ZOVA_HandlerFunc handler,
                                      void* data, ZOVA_FreeFunc freeData, ZOVA_TopicSubscription** out,
                                      ZOVA_Rpc* outRpc, void* cookie, int timeoutMs);
ZOVA_Status ZOVA_BrokerTopicSubscribeCb(ZOVA_Connection connection, const char* topic,
                                        ZOVA_HandlerFunc handler, void* data, ZOVA_FreeFunc freeData,
                                        ZOVA_TopicSubscription** out, ZOVA_RpcCallback callback, void* cookie,
                                        int timeoutMs);
/* Unsubscribes one hold. 4 when the subscription is no longer held (its topic's bind failed, every hold was
 * unsubscribed already, or its connection was freed), every time it is asked again: a spent subscription is
 * freed at once, and its handle stays distinct from every later one. Once the connection is disconnecting
 * or disconnected, the last hold of a topic is let go without an unbind and gives 4. Freeing a connection
 * frees its subscriptions, held or not. */
ZOVA_Status ZOVA_BrokerTopicUnsubscribe(ZOVA_TopicSubscription* subscription, ZOVA_Rpc* outRpc, void* cookie,
                                        int timeoutMs);
ZOVA_Status ZOVA_BrokerTopicUnsubscribeCb(ZOVA_TopicSubscription* subscription, ZOVA_RpcCallback callback,
                                          void* cookie, int timeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* ZOVA_H */
