// Topic subscriptions: bindings of the connection's queue to the topic exchange, and the handlers that
// signals matching them reach.
//
// A subscription is what the application holds; the connection owns its memory. One that is spent (its
// last hold unsubscribed, or its topic gone because the bind failed) stays behind as a tombstone until the
// connection is freed, so that every later unsubscription of it safely finds it spent and returns 4. A
// subscription the application still holds when the connection is freed is left to it: its remaining
// unsubscriptions return 4 and the last one frees it.

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "apps/zova/lib/zova_internal.h"

using namespace zova;

struct ZOVA_TopicSubscription {
  bool dead = false;                     // its entry went (dispatch lock)
  ZovaConnection* connection = nullptr;  // null once the connection was freed
  TopicEntry* entry = nullptr;
  ZovaHandler* handler = nullptr;  // null for the shared subscription
  int holds = 0;                   // subscriptions the application holds (dispatch lock)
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
  ZOVA_TopicSubscription* shared = nullptr;
  std::list<ZOVA_TopicSubscription*> handlers;
};

namespace {

const char* const kTopicExchange = "zvq.topic";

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

// Marks a subscription spent; its handler record goes to *release, to be released once with no lock held.
// The subscription itself stays with the connection as a tombstone.
void killSubscription(ZOVA_TopicSubscription* s, std::vector<ZovaHandler*>* release) {
  s->dead = true;
  if (s->handler) release->push_back(std::exchange(s->handler, nullptr));
  s->entry = nullptr;
}

// Takes the entry out of the connection's tables and frees it with its subscriptions (dispatch lock).
void removeEntry(ZovaConnection* c, TopicEntry* e, std::vector<ZovaHandler*>* release) {
  auto it = c->topics.find(e->topic);
  if (it != c->topics.end() && it->second == e) c->topics.erase(it);
  if (e->wildcard) std::erase(c->wildcardTopics, e);
  c->topicHandlerCount -= e->handlerCount;
  for (ZOVA_TopicSubscription* s : e->handlers) killSubscription(s, release);
  killSubscription(e->shared, release);
  delete e;
}

void releaseAll(std::vector<ZovaHandler*>& records) {
  for (ZovaHandler* h : records) ZOVA_HandleUnref(h);
  records.clear();
}

// Keeps a new subscription with the connection, which frees it (dispatch lock; room was reserved).
void keep(ZovaConnection* c, ZOVA_TopicSubscription* s) {
  c->subscriptions.push_back(s);
}

void sendUnbind(ZovaConnection* c, const std::string& topic) {
  if (Connection_SendBrokerMethod(c, kTopicExchange, topic.c_str(), kBrokerUnbind, nullptr, nullptr, nullptr,
                                  -1) == ZOVA_STATUS_OK) {
    Broker_AfterSend(c);
  }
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
// at once. The handler never took the caller's data (its free function was not installed).
void giveUp(ZovaConnection* c, ZOVA_TopicSubscription* sub) {
  std::vector<ZovaHandler*> release;
  {
    DispatchLock lock(c);
    if (sub->holds > 0) --sub->holds;
    if (!sub->dead) {
      TopicEntry* e = sub->entry;
      --e->subscriptionCount;
      if (sub->handler) {
        e->handlers.remove(sub);
        --e->handlerCount;
        --c->topicHandlerCount;
        killSubscription(sub, &release);
      }
      if (e->subscriptionCount == 0) e->abandoned = true;  // its bind is still pending
    }
  }
  releaseAll(release);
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
  ZOVA_TopicSubscription* sub = nullptr;
  {
    DispatchLock lock(c);
    TopicEntry* e = nullptr;
    bool isNew = false;
    try {
      c->subscriptions.reserve(c->subscriptions.size() + 2);
    } catch (const std::bad_alloc&) {
      return ZOVA_STATUS_NO_MEMORY;
    }
    auto found = c->topics.find(topic);
    if (found != c->topics.end()) {
      e = found->second;
    } else {
      e = new (std::nothrow) TopicEntry;
      if (!e) return ZOVA_STATUS_NO_MEMORY;
      e->shared = new (std::nothrow) ZOVA_TopicSubscription;
      try {
        e->topic = topic;
        e->wildcard = hasWildcard(e->topic);
      } catch (const std::bad_alloc&) {
        delete e->shared;
        e->shared = nullptr;
      }
      if (!e->shared) {
        delete e;
        return ZOVA_STATUS_NO_MEMORY;
      }
      e->connection = c;
      e->shared->connection = c;
      e->shared->entry = e;
      isNew = true;
    }
    auto discardNew = [&] {
      if (!isNew) return;
      delete e->shared;
      delete e;
    };
    if (function) {
      sub = new (std::nothrow) ZOVA_TopicSubscription;
      // Made without free function until the subscription stands, so a failure leaves the data to the caller.
      if (sub) sub->handler = Handler_New(function, data, nullptr, nullptr);
      if (!sub || !sub->handler) {
        delete sub;
        discardNew();
        return ZOVA_STATUS_NO_MEMORY;
      }
      sub->connection = c;
      sub->entry = e;
    } else {
      sub = e->shared;
    }
    auto discardSub = [&] {
      if (sub != e->shared) {
        ZOVA_HandleUnref(sub->handler);  // made without free function: the caller keeps its data
        delete sub;
      }
    };
    try {
      if (function) e->handlers.push_back(sub);
      if (callback && (isNew || e->bindState == TopicEntry::kBinding))
        e->waiting.emplace_back(callback, cookie);
      if (isNew) {
        c->topics.emplace(e->topic, e);
        if (e->wildcard) c->wildcardTopics.push_back(e);
      }
    } catch (const std::bad_alloc&) {
      if (function && !e->handlers.empty() && e->handlers.back() == sub) e->handlers.pop_back();
      if (isNew) {
        c->topics.erase(e->topic);
        std::erase(c->wildcardTopics, e);
      }
      discardSub();
      discardNew();
      return ZOVA_STATUS_NO_MEMORY;
    }
    callNow = callback && !isNew && e->bindState == TopicEntry::kBound;
    if (isNew) {
      ZOVA_Status st =
          Connection_SendBrokerMethod(c, kTopicExchange, topic, 0, &bindRpc, onTopicBindDone, e, timeoutMs);
      if (st != ZOVA_STATUS_OK) {
        c->topics.erase(e->topic);
        std::erase(c->wildcardTopics, e);
        discardSub();
        discardNew();
        return st;
      }
      e->bindState = TopicEntry::kBinding;
      e->bindRpc = static_cast<ZovaRpc*>(ZOVA_HandleRef(bindRpc));
      keep(c, e->shared);
    }
    if (function) {
      keep(c, sub);
      if (!waits) sub->handler->freeData = freeData;  // from now on the record owns the data
      ++c->topicHandlerCount;
      ++e->handlerCount;
    }
    e->abandoned = false;
    ++e->subscriptionCount;
    ++sub->holds;
  }
  if (bindRpc) Broker_AfterSend(c);
  if (callNow) callback(nullptr, cookie);
  if (callback) {
    ZOVA_HandleUnref(bindRpc);
    *out = sub;
    return ZOVA_STATUS_OK;
  }
  ZOVA_Status st = Broker_WaitReply(outRpc, bindRpc, timeoutMs);
  if (st == ZOVA_STATUS_OK && waits && function) {
    DispatchLock lock(c);
    if (sub->handler) sub->handler->freeData = freeData;
  }
  if (st != ZOVA_STATUS_OK) {
    giveUp(c, sub);
    return st;
  }
  *out = sub;
  return ZOVA_STATUS_OK;
}

ZOVA_Status unsubscribe(ZOVA_TopicSubscription* sub, ZOVA_Rpc* outRpc, ZOVA_RpcCallback callback,
                        void* cookie, int timeoutMs) {
  if (!sub) return ZOVA_STATUS_INVALID_ARGUMENT;
  if (timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  if (!sub->connection) {
    // Its connection was freed while the application held it: the last hold frees it.
    if (sub->holds > 0 && --sub->holds == 0) delete sub;
    return ZOVA_STATUS_INVALID_STATE;
  }
  ZovaConnection* c = asConnection(sub->connection);
  if (!c) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaRpc* unbindRpc = nullptr;
  bool callNow = false;
  std::vector<ZovaHandler*> release;
  {
    DispatchLock lock(c);
    if (sub->dead || sub->holds == 0) {
      // Spent: its topic went, or every hold was unsubscribed already.
      if (sub->holds > 0) --sub->holds;
      return ZOVA_STATUS_INVALID_STATE;
    }
    TopicEntry* e = sub->entry;
    bool last = e->subscriptionCount == 1;
    if (e->bindState == TopicEntry::kBinding && last) return ZOVA_STATUS_INVALID_STATE;
    if (last) {
      ZOVA_Status st = Connection_SendBrokerMethod(c, kTopicExchange, e->topic.c_str(), kBrokerUnbind,
                                                   &unbindRpc, callback, cookie, timeoutMs);
      if (st != ZOVA_STATUS_OK) return st;
      --sub->holds;
      removeEntry(c, e, &release);
    } else {
      --e->subscriptionCount;
      --sub->holds;
      if (sub->handler) {
        e->handlers.remove(sub);
        --e->handlerCount;
        --c->topicHandlerCount;
        killSubscription(sub, &release);
      }
      callNow = callback != nullptr;
    }
  }
  releaseAll(release);
  if (unbindRpc) Broker_AfterSend(c);
  if (callNow) callback(nullptr, cookie);
  if (callback) {
    ZOVA_HandleUnref(unbindRpc);
    return ZOVA_STATUS_OK;
  }
  return Broker_WaitReply(outRpc, unbindRpc, timeoutMs);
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
    for (ZOVA_TopicSubscription* s : e->handlers)
      out.push_back(static_cast<ZovaHandler*>(ZOVA_HandleRef(s->handler)));
  };
  auto exact = c->topics.find(topic);
  TopicEntry* exactEntry = exact != c->topics.end() ? exact->second : nullptr;
  if (exactEntry) take(exactEntry);
  for (TopicEntry* e : c->wildcardTopics) {
    if (e != exactEntry && Topic_Matches(e->topic.c_str(), topic)) take(e);
  }
}

void Connection_FreeTopics(ZovaConnection* c) {
  std::vector<ZovaHandler*> release;
  while (!c->topics.empty()) removeEntry(c, c->topics.begin()->second, &release);
  releaseAll(release);
  for (ZOVA_TopicSubscription* s : c->subscriptions) {
    if (s->holds > 0) {
      s->connection = nullptr;  // the application's now
    } else {
      delete s;
    }
  }
  c->subscriptions.clear();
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
