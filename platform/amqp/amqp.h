#pragma once

/* AMQP 0-9-1 client and server library.
 *
 * One frame and method codec serves both roles. The library starts no thread: the caller drives every
 * connection through ProcessIO/WaitForIO/Flush and polls the socket and deadline that GetWatch reports.
 * A peer or protocol error never ends the process: it shows as state AMQP_STATE_CLOSING or
 * AMQP_STATE_CLOSED, with the reason in GetLastError. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ---- */

typedef int AMQP_Status;
enum {
  AMQP_STATUS_OK = 0,
  AMQP_STATUS_NONE = 1, /* nothing waiting, or a wait ran out */
  AMQP_STATUS_NO_MEMORY = 2,
  AMQP_STATUS_INVALID_HANDLE = 3,
  AMQP_STATUS_INVALID_ARGUMENT = 4,
  AMQP_STATUS_INVALID_STATE = 5,
  AMQP_STATUS_CONNECT_FAILED = 6,
  AMQP_STATUS_IO_ERROR = 7,
  AMQP_STATUS_PROTOCOL_ERROR = 8,
  AMQP_STATUS_CLOSED = 9,
  AMQP_STATUS_TOO_LARGE = 10,
  AMQP_STATUS_NOT_IMPLEMENTED = 11,
  AMQP_STATUS_INTERRUPTED = 12
};

/* Connection and server states (GetState). */
enum { AMQP_STATE_CONNECTING = 1, AMQP_STATE_OPEN = 2, AMQP_STATE_CLOSING = 3, AMQP_STATE_CLOSED = 4 };

/* Watch bits (GetWatch). */
enum { AMQP_WATCH_READ = 1, AMQP_WATCH_WRITE = 2 };

/* Mode bits for connections and servers. */
enum {
  AMQP_MODE_CLOSE_SOCKET = 1, /* a given socket is closed by the library when the connection ends */
  AMQP_MODE_TRACE_CLIENT = 4, /* client role: every frame is logged (secrets masked) */
  AMQP_MODE_TRACE_SERVER = 16 /* server role: every frame is logged (secrets masked) */
};

/* Log levels handed to the log handler. */
enum { AMQP_LOG_PANIC = 0, AMQP_LOG_WARNING = 1, AMQP_LOG_INFO = 2 };

/* ---- byte strings ---- */

typedef struct amqp_bytes {
  size_t len;
  void* bytes;
} amqp_bytes;

amqp_bytes amqp_bytes_cstring(const char* text); /* a view, nothing copied */
amqp_bytes amqp_bytes_dup(amqp_bytes src);       /* bytes null (len kept) on exhaustion */
amqp_bytes amqp_bytes_strdup(const char* text);
void amqp_bytes_free(amqp_bytes bytes);
char* amqp_bytes_to_cstring(
    amqp_bytes src); /* NUL-terminated copy, released by AMQP_Free; null on exhaustion */

void* AMQP_Calloc(size_t count, size_t size);
void AMQP_Free(void* block);

/* ---- field tables (RabbitMQ type letters) ---- */

typedef struct AMQP_TableEntry AMQP_TableEntry;
typedef struct AMQP_FieldValue AMQP_FieldValue;

typedef struct AMQP_Table {
  int numEntries;
  AMQP_TableEntry* entries;
} AMQP_Table;

typedef struct AMQP_Array {
  int numEntries;
  AMQP_FieldValue* entries;
} AMQP_Array;

typedef struct AMQP_Decimal {
  uint8_t decimals;
  uint32_t value;
} AMQP_Decimal;

/* kind is the wire letter: 't' 'b' 'B' 's' 'u' 'I' 'i' 'l' 'f' 'd' 'D' 'S' 'x' 'T' 'F' 'A' 'V'. */
struct AMQP_FieldValue {
  uint8_t kind;
  union {
    uint8_t boolean;
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64; /* 'T' (timestamp) */
    float f32;
    double f64;
    AMQP_Decimal decimal;
    amqp_bytes bytes; /* 'S' and 'x' */
    AMQP_Table table;
    AMQP_Array array;
  } value;
};

struct AMQP_TableEntry {
  amqp_bytes key;
  AMQP_FieldValue value;
};

/* ---- basic properties (content header of class basic) ---- */

enum {
  AMQP_BASIC_CONTENT_TYPE_FLAG = 0x8000,
  AMQP_BASIC_CONTENT_ENCODING_FLAG = 0x4000,
  AMQP_BASIC_HEADERS_FLAG = 0x2000,
  AMQP_BASIC_DELIVERY_MODE_FLAG = 0x1000,
  AMQP_BASIC_PRIORITY_FLAG = 0x0800,
  AMQP_BASIC_CORRELATION_ID_FLAG = 0x0400,
  AMQP_BASIC_REPLY_TO_FLAG = 0x0200,
  AMQP_BASIC_EXPIRATION_FLAG = 0x0100,
  AMQP_BASIC_MESSAGE_ID_FLAG = 0x0080,
  AMQP_BASIC_TIMESTAMP_FLAG = 0x0040,
  AMQP_BASIC_TYPE_FLAG = 0x0020,
  AMQP_BASIC_USER_ID_FLAG = 0x0010,
  AMQP_BASIC_APP_ID_FLAG = 0x0008,
  AMQP_BASIC_CLUSTER_ID_FLAG = 0x0004
};

typedef struct AMQP_BasicProperties {
  uint16_t flags; /* which of the fields below are present */
  amqp_bytes contentType;
  amqp_bytes contentEncoding;
  AMQP_Table headers;
  uint8_t deliveryMode;
  uint8_t priority;
  amqp_bytes correlationId;
  amqp_bytes replyTo;
  amqp_bytes expiration;
  amqp_bytes messageId;
  uint64_t timestamp;
  amqp_bytes type;
  amqp_bytes userId;
  amqp_bytes appId;
  amqp_bytes clusterId;
} AMQP_BasicProperties;

/* ---- methods: ids (class << 16 | method) and argument blocks in wire field order ---- */

#define AMQP_CTYPE_octet uint8_t
#define AMQP_CTYPE_short uint16_t
#define AMQP_CTYPE_long uint32_t
#define AMQP_CTYPE_longlong uint64_t
#define AMQP_CTYPE_shortstr amqp_bytes
#define AMQP_CTYPE_longstr amqp_bytes
#define AMQP_CTYPE_bit uint8_t
#define AMQP_CTYPE_table AMQP_Table

#define AMQP_F(kind, name) AMQP_CTYPE_##kind name;
#define AMQP_METHOD(Name, CONST, cls, mth, fields)        \
  enum { AMQP_##CONST##_METHOD = ((cls) << 16) | (mth) }; \
  typedef struct AMQP_##Name##Args {                      \
    fields                                                \
  } AMQP_##Name##Args;
#define AMQP_METHOD0(Name, CONST, cls, mth) enum { AMQP_##CONST##_METHOD = ((cls) << 16) | (mth) };
#include "platform/amqp/amqp_methods.def"
#undef AMQP_METHOD
#undef AMQP_METHOD0
#undef AMQP_F

/* AMQP 0-9-1 reply codes used by this library. */
enum {
  AMQP_REPLY_SUCCESS = 200,
  AMQP_REPLY_CONTENT_TOO_LARGE = 311,
  AMQP_REPLY_NO_ROUTE = 312,
  AMQP_REPLY_NO_CONSUMERS = 313,
  AMQP_REPLY_CONNECTION_FORCED = 320,
  AMQP_REPLY_INVALID_PATH = 402,
  AMQP_REPLY_ACCESS_REFUSED = 403,
  AMQP_REPLY_NOT_FOUND = 404,
  AMQP_REPLY_RESOURCE_LOCKED = 405,
  AMQP_REPLY_PRECONDITION_FAILED = 406,
  AMQP_REPLY_FRAME_ERROR = 501,
  AMQP_REPLY_SYNTAX_ERROR = 502,
  AMQP_REPLY_COMMAND_INVALID = 503,
  AMQP_REPLY_CHANNEL_ERROR = 504,
  AMQP_REPLY_UNEXPECTED_FRAME = 505,
  AMQP_REPLY_RESOURCE_ERROR = 506,
  AMQP_REPLY_NOT_ALLOWED = 530,
  AMQP_REPLY_NOT_IMPLEMENTED = 540,
  AMQP_REPLY_INTERNAL_ERROR = 541
};

/* Name of a reply code ("NO_ROUTE"), "UNKNOWN" for others. */
const char* AMQP_GetReplyCodeName(int replyCode);

/* ---- frames ---- */

enum { AMQP_FRAME_METHOD = 1, AMQP_FRAME_HEADER = 2, AMQP_FRAME_BODY = 3, AMQP_FRAME_HEARTBEAT = 8 };

typedef struct AMQP_Frame {
  uint8_t type;
  uint16_t channel;
  union {
    struct {
      uint32_t id;
      void* args; /* the AMQP_...Args block of the method, null for methods without arguments */
    } method;
    struct {
      uint16_t classId;
      uint64_t bodySize;
      AMQP_BasicProperties properties; /* class basic only */
    } header;
    amqp_bytes body;
  } payload;
  void* internal; /* owned by the library */
} AMQP_Frame;

void AMQP_FreeFrame(AMQP_Frame* frame);
/* Releases an argument block made with AMQP_Calloc; the byte strings and tables it points to stay with
 * their owners. */
void amqp_free_method(uint32_t methodId, void* args);

/* ---- objects ---- */

typedef void (*AMQP_DestroyFunc)(void* object);

/* A zero-filled object of the given size with one reference; the destroy callback runs once, on the last
 * release, before the memory goes. Null on exhaustion. */
void* AMQP_ObjectNew(size_t size, uint32_t magic, AMQP_DestroyFunc destroy);
/* True (1) when the object is alive and carries the magic; safe for null and foreign pointers. */
int AMQP_ObjectCheck(const void* object, uint32_t magic);
void* AMQP_HandleRef(void* object);
/* A reference to an object whose last release may be under way on another thread: null when it already
 * went (the caller must know the memory is still there, for example because the destroy callback waits
 * for a lock the caller holds). */
void* AMQP_HandleTryRef(void* object);
void AMQP_HandleUnref(void* object);

typedef struct AMQP_Auth AMQP_Auth;
typedef struct AMQP_Connection AMQP_Connection;
typedef struct AMQP_Server AMQP_Server;
typedef struct AMQP_Channel AMQP_Channel;

/* ---- library ---- */

typedef void (*AMQP_LogHandler)(const char* module, int level, const char* text, void* data);

AMQP_Status AMQP_Init(void);
void AMQP_Cleanup(void);
/* Null turns logging off. Entries carry the module name "amqp". */
void AMQP_SetLogHandler(AMQP_LogHandler handler, void* data);
/* A 64-bit identifier of this process, the same for every call. */
uint64_t AMQP_GetGQXId(void);

/* ---- logins ---- */

AMQP_Status AMQP_AuthPlainCreateClient(AMQP_Auth** out, const char* user, const char* password);
AMQP_Status AMQP_AuthExternalCreate(AMQP_Auth** out);
/* Integrated Windows login: not available on this platform (AMQP_STATUS_NOT_IMPLEMENTED). */
AMQP_Status AMQP_AuthSspiCreate(AMQP_Auth** out, int client);

/* ---- client role ---- */

/* login null: PLAIN guest/guest. channelMax/frameMax/heartbeat 0: no limit of our own (heartbeat 0: off). */
AMQP_Status AMQP_ConnectionCreate(AMQP_Connection** out, AMQP_Auth* login, uint16_t channelMax,
                                  uint32_t frameMax, uint16_t heartbeat);
/* Address: "default:" (localhost:5672), "tcp:host=H,port=P", "unix:path=P". Starts a non-blocking connect;
 * AMQP_STATUS_CONNECT_FAILED when the attempt ends at once. */
AMQP_Status AMQP_ConnectionConnect(AMQP_Connection* connection, const char* address, int mode);
/* Runs the client handshake on a connected socket; virtualHost null means "/". */
AMQP_Status AMQP_ConnectionConnectSocket(AMQP_Connection* connection, int socket, const char* virtualHost,
                                         int mode);
AMQP_Status AMQP_ConnectionProcessIO(AMQP_Connection* connection);
AMQP_Status AMQP_ConnectionWaitForIO(AMQP_Connection* connection, int timeoutMs);
AMQP_Status AMQP_ConnectionFlush(AMQP_Connection* connection, int timeoutMs);
/* Sends queued output as far as the socket takes it at once, reading nothing, so that another thread may
 * send while one drives the connection. A failed send is left for the next ProcessIO to report. *waiting
 * (may be null) is set when the driving thread has to take it up: output the socket did not take (not
 * output another thread is still writing: that thread's call reports it), or a connection that ended. */
AMQP_Status AMQP_ConnectionSendQueued(AMQP_Connection* connection, int* waiting);
AMQP_Status AMQP_ConnectionGetState(AMQP_Connection* connection, int* state);
AMQP_Status AMQP_ConnectionGetWatch(AMQP_Connection* connection, int* socket, int* events, int* timeoutMs);
/* The text stays owned by the connection until its next state change; "" when nothing went wrong. */
AMQP_Status AMQP_ConnectionGetLastError(AMQP_Connection* connection, const char** text);
/* 1 once the peer answered this side's connection.close with close-ok, 0 otherwise (a peer that hung up
 * instead, or did not answer in time, ends the connection too: state AMQP_STATE_CLOSED either way). */
AMQP_Status AMQP_ConnectionGetCloseAnswered(AMQP_Connection* connection, int* answered);
AMQP_Status AMQP_ConnectionSetCloseSocket(AMQP_Connection* connection, int closeSocket);
/* While the frames waiting on the channels (AMQP_ChannelReceive) hold this many bytes or more, nothing more
 * is read from the socket, so TCP holds the peer back; 0 (the default) means no limit. */
AMQP_Status AMQP_ConnectionSetReceiveLimit(AMQP_Connection* connection, size_t bytes);
/* Starts the close (connection.close, then close-ok awaited for three seconds). Another thread may call it
 * while one waits in WaitForIO or Flush: the waiting thread wakes and finds the connection closing. */
AMQP_Status AMQP_ConnectionClose(AMQP_Connection* connection);
/* Ends a wait in WaitForIO or Flush on another thread at once, or, when none is under way, the next one,
 * so that its caller takes its own deadlines again: the Flush gives AMQP_STATUS_NONE unless its output
 * left meanwhile. Safe from any thread; a wake-up is not counted twice. */
AMQP_Status AMQP_ConnectionWake(AMQP_Connection* connection);
/* Sends channel.open; channel.open-ok arrives later through AMQP_ChannelReceive. The caller owns one
 * reference to the channel. */
AMQP_Status AMQP_ConnectionOpenChannel(AMQP_Connection* connection, AMQP_Channel** out);

/* ---- server role ---- */

AMQP_Status AMQP_ServerCreate(AMQP_Server** out, uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat,
                              int mode, int socket, int reserved);
/* A channel the peer opened (its channel.open frame waits in it), or null; the caller owns the reference. */
AMQP_Status AMQP_ServerGetNewChannel(AMQP_Server* server, AMQP_Channel** out);
AMQP_Status AMQP_ServerProcessIO(AMQP_Server* server);
AMQP_Status AMQP_ServerWaitForIO(AMQP_Server* server, int timeoutMs);
AMQP_Status AMQP_ServerFlush(AMQP_Server* server, int timeoutMs);
AMQP_Status AMQP_ServerSendQueued(AMQP_Server* server, int* waiting);
AMQP_Status AMQP_ServerGetState(AMQP_Server* server, int* state);
AMQP_Status AMQP_ServerGetWatch(AMQP_Server* server, int* socket, int* events, int* timeoutMs);
AMQP_Status AMQP_ServerGetLastError(AMQP_Server* server, const char** text);
AMQP_Status AMQP_ServerGetCloseAnswered(AMQP_Server* server, int* answered);
AMQP_Status AMQP_ServerSetCloseSocket(AMQP_Server* server, int closeSocket);
AMQP_Status AMQP_ServerSetReceiveLimit(AMQP_Server* server, size_t bytes);
AMQP_Status AMQP_ServerClose(AMQP_Server* server);
AMQP_Status AMQP_ServerWake(AMQP_Server* server);

/* ---- channels ---- */

typedef void (*AMQP_ReleaseFunc)(void* arg);

AMQP_Status AMQP_ChannelClose(AMQP_Channel* channel);
AMQP_Status AMQP_ChannelCloseOk(AMQP_Channel* channel);
AMQP_Status AMQP_ChannelSendMethod(AMQP_Channel* channel, uint32_t methodId, const void* args);
/* Next frame that arrived on the channel (released with AMQP_FreeFrame), or AMQP_STATUS_NONE. */
AMQP_Status AMQP_ChannelReceive(AMQP_Channel* channel, AMQP_Frame** out);
/* Channel number, 0 for a handle that is not a channel. */
uint16_t AMQP_ChannelGetId(AMQP_Channel* channel);

AMQP_Status AMQP_QueueDeclare(AMQP_Channel* channel, amqp_bytes queue, int passive, int durable,
                              int exclusive, int autoDelete, int noWait, const AMQP_Table* arguments);
AMQP_Status AMQP_QueueBind(AMQP_Channel* channel, amqp_bytes queue, amqp_bytes exchange,
                           amqp_bytes routingKey, int noWait, const AMQP_Table* arguments);
AMQP_Status AMQP_QueueUnbind(AMQP_Channel* channel, amqp_bytes queue, amqp_bytes exchange,
                             amqp_bytes routingKey, const AMQP_Table* arguments);
AMQP_Status AMQP_BasicConsume(AMQP_Channel* channel, amqp_bytes queue, amqp_bytes consumerTag, int noLocal,
                              int noAck, int exclusive, int noWait, const AMQP_Table* arguments);
/* Whether a publish or delivery with these properties fits the channel's frame maximum: AMQP_STATUS_TOO_LARGE
 * (the last error names the limit) when it does not. Nothing is sent. */
AMQP_Status AMQP_ChannelCheckProperties(AMQP_Channel* channel, const AMQP_BasicProperties* properties);
/* The body is not copied: release(releaseArg) runs once the library no longer needs it (also when the
 * connection ends first). When the call fails, or the body is empty, release is not called. */
AMQP_Status AMQP_BasicPublish(AMQP_Channel* channel, amqp_bytes exchange, amqp_bytes routingKey,
                              int mandatory, int immediate, const AMQP_BasicProperties* properties,
                              amqp_bytes body, AMQP_ReleaseFunc release, void* releaseArg);
AMQP_Status AMQP_BasicDeliver(AMQP_Channel* channel, amqp_bytes consumerTag, uint64_t deliveryTag,
                              int redelivered, amqp_bytes exchange, amqp_bytes routingKey,
                              const AMQP_BasicProperties* properties, amqp_bytes body,
                              AMQP_ReleaseFunc release, void* releaseArg);

#ifdef __cplusplus
}
#endif
