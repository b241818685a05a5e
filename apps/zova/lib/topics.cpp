// Topic subscriptions: bindings of the connection's queue to the topic exchange, and the handlers that
// signals matching them reach.
//
// What the application holds is a handle: the number of a process-wide slot and the slot's generation. A
// subscription that is spent (its last hold unsubscribed, its topic gone because the bind failed, or its
// connection freed) is freed at once and its slot's generation moves on, so that every later unsubscription
// of the handle finds it spent and returns 4, also once a later subscription reuses the slot. Spent slots are
// reused before new ones are made: they are never more than the subscriptions that were live at once.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "apps/zova/lib/zova_internal.h"
#include "platform/system/scope_guard.h"

using namespace zova;

struct TopicSubscription {
  ZovaConnection* connection = nullptr;
  TopicEntry* entry = nullptr;
  ZovaHandler* handler = nullptr;                   // null for the shared subscription
  int holds = 0;                                    // subscriptions the application holds (dispatch lock)
  std::list<TopicSubscription*>::iterator inEntry;  // a handler subscription's place in its entry's list
  uint32_t slot = 0;
  ZOVA_TopicSubscription* handle = nullptr;
};

struct TopicEntry {
  enum : int { kBinding = 1, kBound = 2 };
  int bindState = kBinding;
  int subscriptionCount = 0;
  int handlerCount = 0;
  ZovaRpc* bindRpc = nullptr;
  ZovaConnection* connection = nullptr;
  std::string topic;
  bool wildcard = false;
  std::vector<std::pair<ZOVA_RpcCallback, void*>> waiting;
  // Every subscription gave up before the bind was answered: the answer takes the entry away.
  bool abandoned = false;
  TopicSubscription* shared = nullptr;  // while subscriptions without handler are held
  std::list<TopicSubscription*> handlers;
};

namespace {

const char* const kTopicExchange = "zvq.topic";

// ---- handles ----

constexpr uint32_t kSlotsPerChunk = 256;
constexpr uint32_t kNoSlot = UINT32_MAX;
// A slot whose generation reached this is retired: it is never reused, so its generations never wrap round
// to one that a handle still held names (one slot of 24 bytes per 2^32 subscriptions).
constexpr uint32_t kLastGeneration = UINT32_MAX;
// A handle carries the slot number in its low 32 bits and the generation in its high 32 bits.
static_assert(sizeof(uintptr_t) >= 8, "a subscription handle needs a 64-bit pointer");

struct Slot {
  uint32_t generation = 1;
  TopicSubscription* live = nullptr;
  uint32_t nextFree = kNoSlot;
};

// Taken under a connection's dispatch lock, never the other way round.
struct Slots {
  std::mutex lock;
  std::vector<std::unique_ptr<Slot[]>> chunks;  // never move, so a slot stays where it is
  uint32_t made = 0;
  uint32_t firstFree = kNoSlot;
  size_t spent = 0;  // slots with no live subscription: free, or retired
  Slot& at(uint32_t index) { return chunks[index / kSlotsPerChunk][index % kSlotsPerChunk]; }
};

Slots& slots() {
  static Slots* const s = new Slots;  // handles outlive connections and may be used at exit
  return *s;
}

// The slot a handle names, or null for a value never handed out (lock held).
Slot* slotOf(Slots& s, const ZOVA_TopicSubscription* handle, uint32_t* generation) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  uint64_t number = value & 0xFFFFFFFFu;
  if (number == 0 || number > s.made) return nullptr;
  *generation = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
  return &s.at(static_cast<uint32_t>(number - 1));
}

// The live subscription a handle names, or null when it is spent (lock held).
TopicSubscription* liveOf(Slots& s, const ZOVA_TopicSubscription* handle, bool* known) {
  uint32_t generation = 0;
  Slot* slot = slotOf(s, handle, &generation);
  *known = slot != nullptr;
  return slot && slot->generation == generation ? slot->live : nullptr;
}

TopicSubscription* liveOf(const ZOVA_TopicSubscription* handle) {
  Slots& s = slots();
  std::lock_guard<std::mutex> g(s.lock);
  bool known = false;
  return liveOf(s, handle, &known);
}

// Gives a new subscription its handle, in a spent slot when there is one; false on exhaustion.
bool giveHandle(TopicSubscription* sub) {
  Slots& s = slots();
  std::lock_guard<std::mutex> g(s.lock);
  uint32_t index = s.firstFree;
  if (index != kNoSlot) {
    s.firstFree = s.at(index).nextFree;
    --s.spent;
  } else {
    if (s.made == kNoSlot - 1) return false;
    if (s.made / kSlotsPerChunk == s.chunks.size()) {
      try {
        s.chunks.push_back(std::unique_ptr<Slot[]>(new Slot[kSlotsPerChunk]));
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    index = s.made++;
  }
  Slot& slot = s.at(index);
  slot.live = sub;
  sub->slot = index;
  sub->handle = reinterpret_cast<ZOVA_TopicSubscription*>((uintptr_t{slot.generation} << 32) | (index + 1u));
  return true;
}

// Moves a slot without a live subscription on by `uses` generations; false when that would pass the last
// generation, and the slot is then retired for good.
bool moveOn(Slot& slot, uint64_t uses) {
  if (uses > kLastGeneration - slot.generation) {
    slot.generation = kLastGeneration;
    return false;
  }
  slot.generation += static_cast<uint32_t>(uses);
  return true;
}

// Frees a spent subscription; its handler record goes to *release, to be released with no lock held, and
// its slot waits for the next subscription under a new generation.
void spend(TopicSubscription* sub, std::vector<ZovaHandler*>* release) {
  {
    Slots& s = slots();
    std::lock_guard<std::mutex> g(s.lock);
    Slot& slot = s.at(sub->slot);
    slot.live = nullptr;
    ++s.spent;
    if (moveOn(slot, 1)) {
      slot.nextFree = s.firstFree;
      s.firstFree = sub->slot;
    }
  }
  if (sub->handler) release->push_back(sub->handler);
  delete sub;
}

// A reference to the connection of the live subscription a handle names; null when the subscription is
// spent or its connection is being freed. *known: the value was handed out at all.
ZovaConnection* refOwner(const ZOVA_TopicSubscription* handle, bool* known) {
  Slots& s = slots();
  std::lock_guard<std::mutex> g(s.lock);
  TopicSubscription* sub = liveOf(s, handle, known);
  // A live subscription's connection is still there: freeing it spends its subscriptions under this lock
  // before its memory goes.
  return sub ? static_cast<ZovaConnection*>(tryRef(sub->connection)) : nullptr;
}

// ---- topic entries ----

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool hasWildcard(const std::string& topic) {
  for (std::string_view w : words(topic)) {
    if (w == "*" || w == "#") return true;
  }
  return false;
}

// Takes the entry out of the connection's tables and frees it with its subscriptions (dispatch lock).
void removeEntry(ZovaConnection* c, TopicEntry* e, std::vector<ZovaHandler*>* release) {
  auto it = c->topics.find(e->topic);
  if (it != c->topics.end() && it->second == e) c->topics.erase(it);
  if (e->wildcard) std::erase(c->wildcardTopics, e);
  c->topicHandlerCount -= e->handlerCount;
  for (TopicSubscription* s : e->handlers) spend(s, release);
  if (e->shared) spend(e->shared, release);
  delete e;
}

// One hold of a live subscription goes (dispatch lock): a handler subscription, or the shared one's last
// hold, is spent.
void dropHold(ZovaConnection* c, TopicSubscription* sub, std::vector<ZovaHandler*>* release) {
  TopicEntry* e = sub->entry;
  --e->subscriptionCount;
  --sub->holds;
  if (sub->handler) {
    e->handlers.erase(sub->inEntry);
    --e->handlerCount;
    --c->topicHandlerCount;
    spend(sub, release);
  } else if (sub->holds == 0) {
    e->shared = nullptr;
    spend(sub, release);
  }
}

void releaseAll(std::vector<ZovaHandler*>& records) {
  for (ZovaHandler* h : records) ZOVA_HandleUnref(h);
  records.clear();
}

void sendUnbind(ZovaConnection* c, const std::string& topic) {
  if (Connection_SendBrokerMethod(c, kTopicExchange, topic.c_str(), kBrokerUnbind, nullptr, nullptr, nullptr,
                                  -1) == ZOVA_STATUS_OK) {
    Broker_AfterSend(c);
  }
}

// The entry lost its last subscription (dispatch lock): while its bind is pending the answer takes it away;
// a bound one goes now and its binding is undone (*unbind gets the topic).
void leaveEntry(ZovaConnection* c, TopicEntry* e, std::vector<ZovaHandler*>* release, std::string* unbind) {
  if (e->subscriptionCount > 0) return;
  if (e->bindState == TopicEntry::kBinding) {
    e->abandoned = true;
    return;
  }
  try {
    *unbind = e->topic;
  } catch (const std::bad_alloc&) {
  }
  removeEntry(c, e, release);
}

void onTopicBindDone(ZOVA_Rpc handle, void* cookie) {
  auto* rpc = static_cast<ZovaRpc*>(handle);
  auto* e = static_cast<TopicEntry*>(cookie);
  ZovaConnection* c = rpc->connection;
  std::vector<std::pair<ZOVA_RpcCallback, void*>> waiting;
  std::vector<ZovaHandler*> release;
  ZovaRpc* held = nullptr;
  std::string unbind;
  bool failed = Rpc_GetStatus(rpc) != ZOVA_RPC_COMPLETED;
  if (!failed) {
    ZOVA_Message answer = nullptr;
    if (ZOVA_RpcGetReply(rpc, &answer) == ZOVA_STATUS_OK && answer) {
      failed = ZOVA_MessageGetType(answer) == ZOVA_MESSAGE_ERROR;
      ZOVA_HandleUnref(answer);
    }
  }
  {
    DispatchLock lock(c);
    waiting.swap(e->waiting);
    held = std::exchange(e->bindRpc, nullptr);
    e->bindState = TopicEntry::kBound;
    // Without the binding no signal of the topic arrives: the entry and its subscriptions go. A binding
    // nobody wants any more is undone.
    if (failed || e->abandoned) {
      try {
        release.reserve(e->handlers.size() + 1);
        if (!failed) unbind = e->topic;
      } catch (const std::bad_alloc&) {
      }
      removeEntry(c, e, &release);
    }
  }
  releaseAll(release);
  if (!unbind.empty()) sendUnbind(c, unbind);
  for (auto& [callback, callbackCookie] : waiting) callback(rpc, callbackCookie);
  ZOVA_HandleUnref(held);
}

// A waited-for subscription whose bind did not succeed: the application does not get it, so its hold goes
// at once, unless the failed bind took the topic already. The handler never took the caller's data (its free
// function was not installed).
void giveUp(ZovaConnection* c, ZOVA_TopicSubscription* handle) {
  std::vector<ZovaHandler*> release;
  std::string unbind;
  {
    DispatchLock lock(c);
    if (TopicSubscription* sub = liveOf(handle)) {
      TopicEntry* e = sub->entry;
      dropHold(c, sub, &release);
      leaveEntry(c, e, &release, &unbind);
    }
  }
  releaseAll(release);
  if (!unbind.empty()) sendUnbind(c, unbind);
}

ZOVA_Status subscribe(ZOVA_Connection connection, const char* topic, ZOVA_HandlerFunc function, void* data,
                      ZOVA_FreeFunc freeData, ZOVA_TopicSubscription** out, ZOVA_Rpc* outRpc,
                      ZOVA_RpcCallback callback, void* cookie, int timeoutMs) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (out) *out = nullptr;
  if (c->state != ZOVA_STATE_CONNECTED) return ZOVA_STATUS_INVALID_STATE;
  if (!topic || !out || timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  if (!isShortText(topic)) return ZOVA_STATUS_INVALID_ARGUMENT;
  // The waiting form hands the data to the handler only once the bind succeeded, so that a failure leaves
  // it to the caller.
  bool waits = !callback && !outRpc;
  ZovaRpc* bindRpc = nullptr;
  bool callNow = false;
  ZOVA_TopicSubscription* handle = nullptr;
  {
    DispatchLock lock(c);
    TopicEntry* e = nullptr;
    bool isNew = false;
    auto found = c->topics.find(topic);
    if (found != c->topics.end()) {
      e = found->second;
    } else {
      e = new (std::nothrow) TopicEntry;
      if (!e) return ZOVA_STATUS_NO_MEMORY;
      isNew = true;
    }
    // Every way out but success takes a new entry out of the tables it entered and frees it.
    platform::system::ScopeGuard undoEntry([&] {
      if (!isNew) return;
      auto it = c->topics.find(e->topic);
      if (it != c->topics.end() && it->second == e) c->topics.erase(it);
      std::erase(c->wildcardTopics, e);
      delete e;
    });
    if (isNew) {
      try {
        e->topic = topic;
        e->wildcard = hasWildcard(e->topic);
      } catch (const std::bad_alloc&) {
        return ZOVA_STATUS_NO_MEMORY;
      }
      e->connection = c;
    }
    // A subscription with a handler is one of its own; without, the topic's shared one, made when none is
    // held.
    TopicSubscription* sub = function ? nullptr : e->shared;
    bool madeSub = sub == nullptr;
    if (madeSub) {
      std::unique_ptr<TopicSubscription> made(new (std::nothrow) TopicSubscription);
      if (!made) return ZOVA_STATUS_NO_MEMORY;
      // Made without free function until the subscription stands, so a failure leaves the data to the caller.
      platform::system::ScopeGuard dropHandler([&] { ZOVA_HandleUnref(made->handler); });
      if (function && !(made->handler = Handler_New(function, data, nullptr, nullptr))) {
        return ZOVA_STATUS_NO_MEMORY;
      }
      if (!giveHandle(made.get())) return ZOVA_STATUS_NO_MEMORY;
      dropHandler.dismiss();
      sub = made.release();
      sub->connection = c;
      sub->entry = e;
    }
    // Every way out but success spends a subscription made here (its handle goes with it) after taking it
    // out of its entry's list; it runs before the entry's undoing.
    bool inList = false;
    platform::system::ScopeGuard undoSub([&] {
      if (!madeSub) return;
      if (inList) e->handlers.erase(sub->inEntry);
      std::vector<ZovaHandler*> none;
      ZovaHandler* handler = std::exchange(sub->handler, nullptr);
      spend(sub, &none);
      ZOVA_HandleUnref(handler);  // made without free function: the caller keeps its data
    });
    try {
      if (function) {
        sub->inEntry = e->handlers.insert(e->handlers.end(), sub);
        inList = true;
      }
      if (callback && (isNew || e->bindState == TopicEntry::kBinding))
        e->waiting.emplace_back(callback, cookie);
      if (isNew) {
        c->topics.emplace(e->topic, e);
        if (e->wildcard) c->wildcardTopics.push_back(e);
      }
    } catch (const std::bad_alloc&) {
      return ZOVA_STATUS_NO_MEMORY;
    }
    callNow = callback && !isNew && e->bindState == TopicEntry::kBound;
    if (isNew) {
      ZOVA_Status st =
          Connection_SendBrokerMethod(c, kTopicExchange, topic, 0, &bindRpc, onTopicBindDone, e, timeoutMs);
      if (st != ZOVA_STATUS_OK) return st;
      e->bindState = TopicEntry::kBinding;
      e->bindRpc = static_cast<ZovaRpc*>(ZOVA_HandleRef(bindRpc));
    }
    undoSub.dismiss();
    undoEntry.dismiss();
    if (function) {
      if (!waits) sub->handler->freeData = freeData;  // from now on the record owns the data
      ++c->topicHandlerCount;
      ++e->handlerCount;
    } else {
      e->shared = sub;
    }
    e->abandoned = false;
    ++e->subscriptionCount;
    ++sub->holds;
    handle = sub->handle;
  }
  if (bindRpc) Broker_AfterSend(c);
  if (callNow) callback(nullptr, cookie);
  if (callback) {
    ZOVA_HandleUnref(bindRpc);
    *out = handle;
    return ZOVA_STATUS_OK;
  }
  ZOVA_Status st = Broker_WaitReply(outRpc, bindRpc, timeoutMs);
  if (st == ZOVA_STATUS_OK && waits && function) {
    DispatchLock lock(c);
    if (TopicSubscription* sub = liveOf(handle)) sub->handler->freeData = freeData;
  }
  if (st != ZOVA_STATUS_OK) {
    giveUp(c, handle);
    return st;
  }
  *out = handle;
  return ZOVA_STATUS_OK;
}

ZOVA_Status unsubscribe(ZOVA_TopicSubscription* handle, ZOVA_Rpc* outRpc, ZOVA_RpcCallback callback,
                        void* cookie, int timeoutMs) {
  if (!handle || timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  bool known = false;
  ZovaConnection* c = refOwner(handle, &known);
  if (!known) return ZOVA_STATUS_INVALID_ARGUMENT;
  // Spent: its topic went, every hold was unsubscribed already, or its connection was freed.
  if (!c) return ZOVA_STATUS_INVALID_STATE;
  ZovaRpc* unbindRpc = nullptr;
  bool callNow = false;
  ZOVA_Status st = ZOVA_STATUS_OK;
  std::vector<ZovaHandler*> release;
  {
    DispatchLock lock(c);
    TopicSubscription* sub = liveOf(handle);  // another thread may have spent it meanwhile
    TopicEntry* e = sub ? sub->entry : nullptr;
    bool last = e && e->subscriptionCount == 1;
    // A connection that is gone or going sends no unbind: the last hold is let go here, and the answer is
    // still the one sending gives there (4).
    bool down = c->state >= ZOVA_STATE_DISCONNECTING;
    if (!sub) {
      st = ZOVA_STATUS_INVALID_STATE;
    } else if (last && e->bindState == TopicEntry::kBinding) {
      st = ZOVA_STATUS_INVALID_STATE;
      if (down) {
        std::string none;
        dropHold(c, sub, &release);
        leaveEntry(c, e, &release, &none);  // the failed bind's answer takes the entry
      }
    } else if (last && down) {
      st = ZOVA_STATUS_INVALID_STATE;
      removeEntry(c, e, &release);
    } else if (last) {
      st = Connection_SendBrokerMethod(c, kTopicExchange, e->topic.c_str(), kBrokerUnbind, &unbindRpc,
                                       callback, cookie, timeoutMs);
      if (st == ZOVA_STATUS_OK) removeEntry(c, e, &release);
    } else {
      dropHold(c, sub, &release);
      callNow = callback != nullptr;
    }
  }
  releaseAll(release);
  if (st == ZOVA_STATUS_OK) {
    if (unbindRpc) Broker_AfterSend(c);
    if (callNow) callback(nullptr, cookie);
    if (callback) {
      ZOVA_HandleUnref(unbindRpc);
    } else {
      st = Broker_WaitReply(outRpc, unbindRpc, timeoutMs);
    }
  }
  dropRef(c);
  return st;
}

}  // namespace

bool Topic_Matches(const char* pattern, const char* key) {
  std::vector<std::string_view> p = words(pattern), k = words(key);
  // can[j]: the pattern's first i words match the key's first j words.
  std::vector<char> can(k.size() + 1, 0), next(k.size() + 1, 0);
  can[0] = 1;
  for (std::string_view w : p) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j <= k.size(); ++j) {
      if (w == "#") {
        next[j] = can[j] || (j > 0 && next[j - 1]);
      } else if (j > 0 && can[j - 1] && (w == "*" || w == k[j - 1])) {
        next[j] = 1;
      }
    }
    can.swap(next);
  }
  return can[k.size()] != 0;
}

void Topic_CollectHandlers(ZovaConnection* c, const char* topic, std::vector<ZovaHandler*>& out) {
  auto take = [&](TopicEntry* e) {
    for (TopicSubscription* s : e->handlers)
      out.push_back(static_cast<ZovaHandler*>(ZOVA_HandleRef(s->handler)));
  };
  auto exact = c->topics.find(topic);
  TopicEntry* exactEntry = exact != c->topics.end() ? exact->second : nullptr;
  if (exactEntry) take(exactEntry);
  for (TopicEntry* e : c->wildcardTopics) {
    if (e != exactEntry && Topic_Matches(e->topic.c_str(), topic)) take(e);
  }
}

void Connection_FreeTopics(ZovaConnection* c, std::vector<ZovaHandler*>* release) {
  // Every subscription is spent with its topic, held or not: its handle gives 4 from now on. The bind of an
  // entry still binding was failed and dispatched before (its answer takes the entry): the end of the
  // connection leaves none.
  while (!c->topics.empty()) {
    TopicEntry* e = c->topics.begin()->second;
    ZOVA_HandleUnref(std::exchange(e->bindRpc, nullptr));
    removeEntry(c, e, release);
  }
}

extern "C" {

ZOVA_Status ZOVA_BrokerTopicSubscribe(ZOVA_Connection connection, const char* topic, ZOVA_HandlerFunc handler,
                                      void* data, ZOVA_FreeFunc freeData, ZOVA_TopicSubscription** out,
                                      ZOVA_Rpc* outRpc, void* cookie, int timeoutMs) {
  return subscribe(connection, topic, handler, data, freeData, out, outRpc, nullptr, cookie, timeoutMs);
}

ZOVA_Status ZOVA_BrokerTopicSubscribeCb(ZOVA_Connection connection, const char* topic,
                                        ZOVA_HandlerFunc handler, void* data, ZOVA_FreeFunc freeData,
                                        ZOVA_TopicSubscription** out, ZOVA_RpcCallback callback, void* cookie,
                                        int timeoutMs) {
  if (!asConnection(connection)) return ZOVA_STATUS_INVALID_HANDLE;
  if (!callback) return ZOVA_STATUS_INVALID_ARGUMENT;
  return subscribe(connection, topic, handler, data, freeData, out, nullptr, callback, cookie, timeoutMs);
}

ZOVA_Status ZOVA_BrokerTopicUnsubscribe(ZOVA_TopicSubscription* subscription, ZOVA_Rpc* outRpc, void* cookie,
                                        int timeoutMs) {
  return unsubscribe(subscription, outRpc, nullptr, cookie, timeoutMs);
}

ZOVA_Status ZOVA_BrokerTopicUnsubscribeCb(ZOVA_TopicSubscription* subscription, ZOVA_RpcCallback callback,
                                          void* cookie, int timeoutMs) {
  if (!callback) return ZOVA_STATUS_INVALID_ARGUMENT;
  return unsubscribe(subscription, nullptr, callback, cookie, timeoutMs);
}

}  // extern "C"

void Topic_SlotCounts(size_t* made, size_t* spent) {
  Slots& s = slots();
  std::lock_guard<std::mutex> g(s.lock);
  *made = s.made;
  *spent = s.spent;
}

void Topic_AgeFreeSlots(uint64_t uses) {
  Slots& s = slots();
  std::lock_guard<std::mutex> g(s.lock);
  uint32_t* link = &s.firstFree;
  while (*link != kNoSlot) {
    Slot& slot = s.at(*link);
    if (moveOn(slot, uses)) {
      link = &slot.nextFree;
    } else {
      *link = slot.nextFree;
    }
  }
}
