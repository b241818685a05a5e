#pragma once

// The objects behind zova's handles and the internal operations its source files share.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apps/zova/lib/zova.h"
#include "lib/misc/growbuf.h"
#include "lib/misc/hash_table.h"
#include "lib/misc/mxuser.h"
#include "platform/amqp/amqp.h"

namespace zova {

constexpr uint32_t kTagHandlerRecord = 0x602C3412;

constexpr int64_t kNoDeadline = INT64_MAX;

// How long the end of a released connection waits for the peer's answer to its close before it closes the
// socket anyway.
constexpr int kReleaseCloseMs = 1000;

// Bytes of received messages a connection holds before it stops reading its socket.
constexpr uint64_t kDefaultReceiveQueueLimit = ZOVA_RECEIVE_QUEUE_LIMIT_DEFAULT;
// What one queued message counts beyond its body: the message record, its texts and properties.
constexpr uint64_t kQueuedMessageOverhead = ZOVA_RECEIVE_QUEUE_OVERHEAD;

// Lock ranks: taken in rising order, equal ranks never together.
constexpr uint32_t kRankDispatch = 0xFEFFFFFE;
constexpr uint32_t kRankPending = 0xFEFFFFFF;
constexpr uint32_t kRankLeaf = 0xFF000000;

// Handshake steps.
enum Step : int {
  kStepNever = 0,
  kStepTransport = 1,
  kStepChannelOpen = 2,
  kStepDeclare = 3,
  kStepBind = 4,
  kStepConsume = 5,
  kStepReady = 6,
  kStepChannelClose = 7,
  kStepAmqpClosing = 8,
  kStepClosed = 9
};

ZOVA_Status translate(AMQP_Status status);
// The library's own references to a handle: for a connection they do not count as the application's
// (ZOVA_HandleRef and ZOVA_HandleUnref do), so they never keep a released connection going.
ZOVA_Handle holdRef(ZOVA_Handle handle);
void dropRef(ZOVA_Handle handle);  // null is ignored
// From now on the handle's application references are counted apart (connections).
void countAppRefs(ZOVA_Handle handle);
// A reference to a handle whose last release may be under way on another thread; null when it went (the
// caller knows the memory is still there).
ZOVA_Handle tryRef(ZOVA_Handle handle);
// Milliseconds of the host timer.
int64_t nowMs();
// Now plus the time-out; kNoDeadline for a negative time-out.
int64_t deadlineAfter(int timeoutMs);
// Milliseconds left until the deadline, clamped to 0 and to int.
int msLeft(int64_t deadline);
// A copy made with malloc, or null; the caller checks the source is not null.
char* copyText(const char* text);
bool isShortText(const char* text);

}  // namespace zova

// ---- messages ----

struct ZovaProperty {
  int32_t type;
  union {
    uint8_t u8;
    int8_t i8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    float f32;
    double f64;
  } value;
  char text[1];  // strings: the NUL-terminated text, allocated past the record
};

struct ZovaMessage {
  int32_t kind;
  char* messageId;
  uint8_t mandatory;
  uint8_t returned;
  HashTable* properties;  // null until the first property
  ZOVA_Status lastStatus;
  char* destination;
  char* replyTo;
  char* interfaceName;
  char* method;
  char* objectPath;
  char* topic;
  char* errorName;
  char* errorText;
  char* contentType;
  char* correlationId;
  uint8_t sent;
  void* body;
  uint32_t bodyLength;
  ZOVA_ReleaseFunc bodyRelease;
  void* releaseArg;
  GrowBuf assembly;  // a body arriving in several pieces grows here
  // The texts above live here while they fit, so that a message with short texts is a single allocation;
  // a longer text is allocated on its own. Only Message_KeepText, Message_ReplaceText and Message_DropText
  // store or release them.
  uint32_t textUsed;
  bool textApart;  // some text was allocated on its own
  char textSpace[256];
};

ZovaMessage* asMessage(ZOVA_Handle handle);

// A NUL-terminated copy of the bytes for one of the message's text fields; null on exhaustion.
char* Message_KeepText(ZovaMessage* m, const void* bytes, size_t length);
// Replaces *field, one of the message's text fields, with a copy of text (null clears); false on
// exhaustion, the field then unchanged.
bool Message_ReplaceText(ZovaMessage* m, char** field, const char* text);
// Releases a text of the message's (null is fine).
void Message_DropText(ZovaMessage* m, char* text);

// An empty message; its property table is made on first use (Message_Properties).
ZovaMessage* Message_New(bool withId);
// The message's property table, made on first use; null on exhaustion.
HashTable* Message_Properties(ZovaMessage* m);
ZovaMessage* Message_NewFromMethod(uint32_t methodId, const void* args);
ZovaMessage* Message_NewErrorFromReplyCode(int replyCode, const amqp_bytes& replyText, bool returned);
// Room for the header entries of a message with few properties, so that sending it allocates none.
struct HeaderSpace {
  AMQP_TableEntry entries[16];
};
// Fills the properties (headers built in `space` when they fit, else allocated; released with
// Message_FreeHeaders) and the body view; marks the message sent. False on exhaustion.
bool Message_ToAmqpProperties(ZovaMessage* m, AMQP_BasicProperties* props, amqp_bytes* body,
                              HeaderSpace* space);
void Message_FreeHeaders(AMQP_BasicProperties* props, HeaderSpace* space);
bool Message_FromAmqpProperties(ZovaMessage* m, const AMQP_Frame* header);
// Takes the body piece; *adopted is set when the frame became the body (the caller must not free it).
bool Message_AppendBody(ZovaMessage* m, AMQP_Frame* frame, uint32_t bytesExpected, bool* adopted);

// ---- remote calls ----

struct ZovaConnection;

struct ZovaRpc {
  ZovaConnection* connection;
  bool brokerMethod;
  ZovaMessage* call;
  // Broker methods: queue.bind or queue.unbind of the connection's queue.
  uint32_t methodId;
  std::string exchange;
  std::string routingKey;
  bool exclusive;
  ZovaMessage* answer;  // under the connection's RPC lock
  // 0 not sent, 1 pending, 2 completed, 3 failed. Changed under the connection's RPC lock (so a waiter that
  // tested it there misses no wake-up), read without it.
  std::atomic<int> status;
  ZOVA_RpcCallback callback;
  void* cookie;
  std::atomic<bool> callbackRun;
  MXUserCondVar* cond;  // made by the first waiter in event-loop mode, on the connection's RPC lock
  int64_t deadline;
};

// One RPC on the connection's lists. count: one per list that holds it (pending or completed, and the
// broker list for broker methods); the last count releases the RPC.
struct PendingEntry {
  std::atomic<int> count{0};
  ZovaRpc* rpc = nullptr;
};

// Broker-method flags.
enum : int { kBrokerUnbind = 1, kBrokerExclusive = 2, kBrokerNotify = 4 };

ZovaRpc* asRpc(ZOVA_Handle handle);
ZovaRpc* Rpc_New(int timeoutMs, ZovaConnection* c, ZOVA_RpcCallback callback, void* cookie);
void Rpc_CompleteWithReply(ZovaRpc* rpc, ZovaMessage* answer);
void Rpc_Complete(ZovaRpc* rpc);
void Rpc_Fail(ZovaRpc* rpc);
void Rpc_RunCallback(ZovaRpc* rpc);
int Rpc_GetStatus(ZovaRpc* rpc);
// Drops one count; the last releases the RPC and frees the entry.
void PendingEntry_Drop(PendingEntry* entry);
// An RPC carrying queue.bind (or queue.unbind with kBrokerUnbind) of the connection's queue; status 1.
ZovaRpc* Rpc_NewBrokerMethod(ZovaConnection* c, const char* exchange, const char* key, int flags,
                             int timeoutMs, ZOVA_RpcCallback callback, void* cookie);

// ---- connections ----

// ---- handlers ----

// A handle (tag kTagHandlerRecord) holding a handler function.
struct ZovaHandler {
  ZOVA_HandlerFunc function;
  void* data;
  ZOVA_FreeFunc freeData;
  char* destination;  // object-path handlers only; null for any
};

struct ZovaInterposer {
  std::atomic<int> refs{1};
  ZOVA_InterposerFunc function = nullptr;
  void* data = nullptr;
  ZOVA_FreeFunc freeData = nullptr;
};

struct TopicEntry;

// ---- connections ----

struct ZovaConnection {
  bool eventLoop = false;
  std::atomic<int> state{0};
  std::atomic<int> step{0};
  // This connect attempt made the connection usable (state ZOVA_STATE_CONNECTED); one that never did may be
  // tried again, whatever step of the set-up it stopped at.
  std::atomic<bool> connected{false};
  std::atomic<int64_t> deadline{zova::kNoDeadline};
  ZOVA_NotifyFunc notify = nullptr;
  void* notifyData = nullptr;
  // Event-loop mode (pending-RPC lock): the time by which the application's loop takes the watch again,
  // as the last watch reported it or a later notify announced it; unknown until either happened. A call
  // whose deadline is not earlier needs no notify.
  bool loopWakeKnown = false;
  int64_t loopWakeBy = zova::kNoDeadline;

  MXUserExclLock* pendingLock = nullptr;
  HashTable* pendingTable = nullptr;
  std::list<PendingEntry*> pendingList;  // by deadline
  // The first pending call's deadline (kNoDeadline: none), published whenever the pending-RPC lock is let go
  // (Connection_ReleasePending): expiry and the wait's deadline read it without the lock.
  std::atomic<int64_t> firstPendingDeadline{zova::kNoDeadline};
  MXUserExclLock* completedLock = nullptr;
  std::list<PendingEntry*> completedList;
  // Whether the completed list holds entries (set under its lock); an empty dispatch skips the lock.
  std::atomic<bool> completedWaiting{false};
  // Guards the status and answer of the connection's RPCs and the condition variables their waiters use.
  MXUserExclLock* rpcLock = nullptr;
  // Condition variables of released RPCs, bound to the RPC lock and kept for the next waiter (under that
  // lock): one made and destroyed per waited call cost more than the wait's own work.
  std::vector<MXUserCondVar*> spareConds;

  // Guards the transport pointers below against senders on other threads; never held while another
  // lock is taken.
  std::mutex transportLock;
  AMQP_Connection* amqpConnection = nullptr;
  AMQP_Server* amqpServer = nullptr;
  AMQP_Auth* login = nullptr;
  AMQP_Channel* channel = nullptr;
  std::string consumerTag;  // empty until consuming
  uint64_t deliveryCounter = 0;
  std::string lastError;  // kept when the transport is ended at a deadline
  bool aborted = false;   // the transport was ended here rather than closed by the peer (transport lock)

  bool serverMode = false;
  std::string queueName;  // empty until declared
  char privateAddress[40] = {};
  std::atomic<uint32_t> maxReceivedSize{0};

  // Frame assembly: touched only by the thread driving the connection.
  uint32_t bytesExpected = 0;
  ZovaMessage* assembling = nullptr;

  MXUserExclLock* receiveLock = nullptr;
  MXUserCondVar* receiveCond = nullptr;
  std::list<ZovaMessage*> receiveQueue;
  // What the receive queue holds (receive-queue lock; read without it to decide whether to read on), the
  // limit (0: none), and whether frame reading stopped at it.
  std::atomic<uint64_t> receiveBytes{0};
  std::atomic<uint64_t> receiveLimit{zova::kDefaultReceiveQueueLimit};
  bool receiveHeld = false;

  MXUserExclLock* dispatchLock = nullptr;
  // Whether a default, topic or object-path handler is registered: published as the dispatch lock is let go
  // (DispatchLock), read without it.
  std::atomic<bool> handlersRegistered{false};
  ZovaHandler* defaultHandler = nullptr;
  ZovaInterposer* interposer = nullptr;
  int topicHandlerCount = 0;
  std::unordered_map<std::string, TopicEntry*> topics;
  std::vector<TopicEntry*> wildcardTopics;  // entries whose topic holds "*" or "#", in subscription order
  std::unordered_map<std::string, ZovaHandler*> objectPaths;

  // queue.bind and queue.unbind waiting for the broker's answer, in sending order (pending-RPC lock).
  std::list<PendingEntry*> brokerList;

  // The one thread driving the connection's I/O, and how deeply it is inside driving calls.
  std::atomic<std::thread::id> driver{};
  int driveDepth = 0;
  // Event-loop mode: a synchronous connect or disconnect drives the connection for the whole of its wait and
  // runs the notify function as it returns; meanwhile the loop's watch asks for nothing.
  std::atomic<bool> driverWaits{false};
  // Threads waiting to take the drive for a connect or disconnect: the loop's processing leaves the
  // connection to them, so that a loop kept busy by its traffic lets go between its passes.
  std::atomic<int> driveWanted{0};

  // The application's references (the library's own RPCs and dispatches hold the handle apart); the last
  // one going ends the connection: `ending` is set then, and `ended` once the end ran, by the releasing
  // thread or, when another thread was driving the connection, by that thread as it lets go.
  std::atomic<int> appRefs{1};
  std::atomic<bool> ending{false};
  std::atomic<bool> ended{false};
  // Set with `ending`: by when the end has closed the socket, whether the peer answered the close or not.
  std::atomic<int64_t> releaseBy{zova::kNoDeadline};
};

ZovaConnection* asConnection(ZOVA_Handle handle);
// The application took or let go of a reference to the connection; its last release ends the connection.
void Connection_AppHold(ZovaConnection* c);
void Connection_AppRelease(ZovaConnection* c);
// Ends a connection the application let go of, when no other thread drives it (that thread does it as it
// lets go): the transport closes, pending calls and broker methods fail and every queued callback runs,
// received messages go, handlers and subscriptions are freed with their free functions.
void Connection_TryEnd(ZovaConnection* c);

// Holds the right to drive a connection's I/O for the calling thread (nested calls of the same thread
// are fine). Another thread's attempt fails: the export then returns 4. The outermost guard holds a library
// reference as well: the application's code that driving runs (the notify function, callbacks) may let go of
// the connection's last reference, and the end then runs, and the memory stays, until the guard goes.
class DriveGuard {
 public:
  explicit DriveGuard(ZovaConnection* c);
  ~DriveGuard();
  DriveGuard(const DriveGuard&) = delete;
  DriveGuard& operator=(const DriveGuard&) = delete;
  bool held() const { return held_; }

 private:
  ZovaConnection* c_;
  bool held_;
};

// A reference to the connection's transport, in whichever role it has (server or client; neither once it is
// gone), taken under the transport lock so that it can be used without that lock; let go with the object.
class TransportRef {
 public:
  explicit TransportRef(ZovaConnection* c);
  ~TransportRef();
  TransportRef(const TransportRef&) = delete;
  TransportRef& operator=(const TransportRef&) = delete;
  AMQP_Server* server() const { return server_; }
  AMQP_Connection* client() const { return client_; }

 private:
  AMQP_Server* server_ = nullptr;
  AMQP_Connection* client_ = nullptr;
};

// Holds the connection's dispatch lock (handlers, interposer, topics, object paths) for a scope; whether
// handlers are registered is published as it is let go, whatever the scope changed.
class DispatchLock {
 public:
  explicit DispatchLock(ZovaConnection* c) : c_(c) { MXUser_AcquireExclLock(c_->dispatchLock); }
  ~DispatchLock() {
    c_->handlersRegistered.store(c_->defaultHandler || c_->topicHandlerCount > 0 || !c_->objectPaths.empty(),
                                 std::memory_order_release);
    MXUser_ReleaseExclLock(c_->dispatchLock);
  }
  DispatchLock(const DispatchLock&) = delete;
  DispatchLock& operator=(const DispatchLock&) = delete;

 private:
  ZovaConnection* c_;
};

// The channel with a reference for the caller, or null.
AMQP_Channel* Connection_TakeChannel(ZovaConnection* c);
void Connection_SetChannel(ZovaConnection* c, AMQP_Channel* channel);
AMQP_Status Connection_AmqpProcessIO(ZovaConnection* c);
// Earliest of the connect or disconnect deadline and the first pending call's deadline. forLoop: the
// event loop's watch reports it, so the loop wakes by then (Connection_LoopMissesDeadline).
int64_t Connection_NextDeadline(ZovaConnection* c, bool forLoop = false);
// `waitMs` (-1: no limit) cut short at the next connect, disconnect or call deadline, with `capped` telling
// whether it was, so that a wait on the transport ends in time for the deadline to be processed.
int Connection_WaitToNextDeadline(ZovaConnection* c, int waitMs, bool& capped);
// Event-loop mode, a call's deadline just entered the pending list (pending-RPC lock held): true when the
// loop may sleep past it, so the notify function must run; the loop is then taken to wake by it.
bool Connection_LoopMissesDeadline(ZovaConnection* c, int64_t deadline);
// Waits for socket activity, at most until the next deadline, then updates the state with expiry.
ZOVA_Status Connection_WaitTransport(ZovaConnection* c, int timeoutMs);
// Reads the AMQP state and moves the connection to 3 or 4 accordingly; returns the AMQP state.
int Connection_UpdateState(ZovaConnection* c, bool expire);
AMQP_Status Connection_CloseAmqp(ZovaConnection* c);
// Ends the transport at once: closes the AMQP connection and its socket, keeping the last error. The
// transport goes and the state becomes ZOVA_STATE_DISCONNECTED together, under the transport lock, so that
// a thread that does not drive the connection never finds a live state without a transport.
void Connection_Abort(ZovaConnection* c, const char* reason);
// The AMQP layer's own receive limit that goes with the connection's: frames wait there only briefly.
size_t Connection_TransportReceiveLimit(ZovaConnection* c);
// The receive queue's share of a message.
uint64_t Message_QueuedCost(const ZovaMessage* m);
// Messages left the receive queue (receive-queue lock held): true when reading stopped at the limit and may
// go on now; the caller then calls Connection_ReceiveRoom with no lock held.
bool Connection_TookReceived(ZovaConnection* c, uint64_t bytes);
void Connection_ReceiveRoom(ZovaConnection* c);
// Wakes every thread waiting on the receive queue (a message arrived or the connection closed).
void Connection_WakeReceivers(ZovaConnection* c);

// The handshake and frame reading for the current step (run after each pass of AMQP processing).
ZOVA_Status Connection_RunSteps(ZovaConnection* c, int amqpState);
// The connection is closing: the messages and answers that arrived before the close are taken from the
// channel, so that none is lost (the caller drives; before the closing state is made known).
void Connection_TakeLastFrames(ZovaConnection* c);
// One pass of AMQP processing, state update, handshake and frame reading (the caller drives).
ZOVA_Status Connection_ProcessIO(ZovaConnection* c);
ZOVA_Status Connection_OpenChannel(ZovaConnection* c);
// Fails pending RPCs whose deadline passed (all of them once the connection closes) and moves them to
// the completed list; a passed connect or disconnect deadline ends the connection.
void Connection_ExpireRpcs(ZovaConnection* c);
void Connection_AddPendingRpc(ZovaConnection* c, PendingEntry* entry);
// Lets go of the pending-RPC lock, publishing the first pending call's deadline.
void Connection_ReleasePending(ZovaConnection* c);
void Connection_AppendCompleted(ZovaConnection* c, std::list<PendingEntry*>& entries);
// Puts one finished call, and its entry's count, on the completed list, whose dispatch runs its callback.
// Without memory for that the callback runs now and the count goes. Returns whether it was queued.
bool Connection_CompleteOne(ZovaConnection* c, PendingEntry* entry);
// Registers the call and sends it; *registered (when given) tells whether it entered the pending table.
ZOVA_Status Connection_SendRpc(ZovaConnection* c, ZovaRpc* rpc, bool* registered = nullptr);
// Publishes (client) or delivers (server) without processing I/O afterwards. ready, when given, runs once the
// message was encoded and found to fit the frame maximum, just before it goes out; a status other than 0
// from it stops the send with that status.
ZOVA_Status Connection_Publish(ZovaConnection* c, ZovaMessage* m,
                               const std::function<ZOVA_Status()>& ready = {});
// After queued output: in event-loop mode the sending thread writes it, and the notify function runs when
// some is left for the loop to write or the loop must wake earlier (newDeadline); else processing.
ZOVA_Status Connection_AfterSend(ZovaConnection* c, bool newDeadline);
ZOVA_Status Connection_WaitForState(ZovaConnection* c, int timeoutMs, int flags);
// Runs the callbacks of finished remote calls (the first half of dispatching).
void Connection_DispatchCompleted(ZovaConnection* c);

// Broker methods: sends (client) or completes at once (server) a queue.bind or queue.unbind of the
// connection's queue; *out, when given, receives a reference to the RPC.
ZOVA_Status Connection_SendBrokerMethod(ZovaConnection* c, const char* exchange, const char* key, int flags,
                                        ZovaRpc** out, ZOVA_RpcCallback callback, void* cookie,
                                        int timeoutMs);
// The broker's bind-ok or unbind-ok: completes the first broker method when it is the one answered.
void Connection_CompleteBrokerMethod(ZovaConnection* c, uint32_t answerMethod);
// A channel closed by the broker naming a method: the first broker method, when it is that method, completes
// with an error answer.
void Connection_FailBrokerMethod(ZovaConnection* c, const AMQP_ChannelCloseArgs& close);
// Sends every broker method still waiting again (after the channel reopened); the first failure.
AMQP_Status Connection_ResendBrokerMethods(ZovaConnection* c);
// Frees the handler tables and topic entries of a connection being ended (their free functions run with no
// lock held).
void Connection_FreeHandlers(ZovaConnection* c);
// Spends every subscription and frees the topic entries (dispatch lock held); the handler records go to
// *release, to be released with no lock held.
void Connection_FreeTopics(ZovaConnection* c, std::vector<ZovaHandler*>* release);
// A handler record (a handle) with one reference; destination copied when given. Null on exhaustion.
ZovaHandler* Handler_New(ZOVA_HandlerFunc function, void* data, ZOVA_FreeFunc freeData,
                         const char* destination);
// True when the routing key matches the topic pattern by the topic exchange's rules.
bool Topic_Matches(const char* pattern, const char* key);
// Appends the handler records of the topic subscriptions a signal matches, each with a reference (under the
// dispatch lock).
void Topic_CollectHandlers(ZovaConnection* c, const char* topic, std::vector<ZovaHandler*>& out);
// Waits for a broker-method RPC unless the caller takes it (out); 15 for an error answer.
ZOVA_Status Broker_WaitReply(ZOVA_Rpc* out, ZovaRpc* rpc, int timeoutMs);
// After a broker method was queued (no lock held): the notify function, or processing by the driver.
void Broker_AfterSend(ZovaConnection* c);

// The process's topic-subscription slots: how many were made and how many hold no live subscription; and
// every free slot moved on as if `uses` subscriptions had taken it (what zova_testing.h shows the tests).
void Topic_SlotCounts(size_t* made, size_t* spent);
void Topic_AgeFreeSlots(uint64_t uses);

// Seams of handler dispatch: true when a default, topic or object-path handler is registered, and the
// hand-over of one received message to them (true when some handler took it).
bool Connection_HasHandlers(ZovaConnection* c);
bool Connection_DispatchMessage(ZovaConnection* c, ZovaMessage* m);
