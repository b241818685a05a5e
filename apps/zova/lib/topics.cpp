// Topic subscriptions: bindings of the connection's queue to the topic exchange, and the handlers that
// signals matching them reach.
//
// A subscription is what the application holds. It is counted: one count for its topic entry while the
// entry keeps it, one per subscription the application holds. When an entry goes away (its bind failed, or
// the connection is destroyed) its subscriptions are marked dead and their handlers released once; the
// application's later unsubscription then returns 4 and frees what it held.

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "apps/zova/lib/zova_internal.h"

using namespace zova;

struct ZOVA_TopicSubscription {
  std::atomic<int> refs{1};
  std::atomic<bool> dead{false};
  ZovaConnection* connection = nullptr;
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
  ZOVA_TopicSubscription* shared = nullptr;
  std::list<ZOVA_TopicSubscription*> handlers;
};

namespace {

const char* const kTopicExchange = "zvq.topic";

void subscriptionRelease(ZOVA_TopicSubscription* s) {
  if (s && --s->refs == 0) delete s;
}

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

// Marks a subscription dead and drops the entry's count; its handler record goes to *release, to be
// released once with no lock held.
void killSubscription(ZOVA_TopicSubscription* s, std::vector<ZovaHandler*>* release) {
  s->dead = true;
  if (s->handler) release->push_back(std::exchange(s->handler, nullptr));
  s->entry = nullptr;
  subscriptionRelease(s);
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

void onTopicBindDone(ZOVA_Rpc handle, void* cookie) {
  auto* rpc = static_cast<ZovaRpc*>(handle);
  auto* e = static_cast<TopicEntry*>(cookie);
  ZovaConnection* c = rpc->connection;
  std::vector<std::pair<ZOVA_RpcCallback, void*>> waiting;
  std::vector<ZovaHandler*> release;
  ZovaRpc* held = nullptr;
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
    // Without the binding no signal of the topic arrives: the entry and its subscriptions go.
    if (failed) {
      try {
        release.reserve(e->handlers.size() + 1);
      } catch (const std::bad_alloc&) {
      }
      removeEntry(c, e, &release);
    }
  }
  releaseAll(release);
  for (auto& [callback, callbackCookie] : waiting) callback(rpc, callbackCookie);
  ZOVA_HandleUnref(held);
}

ZOVA_Status subscribe(ZOVA_Connection connection, const char* topic, ZOVA_HandlerFunc function, void* data,
                      ZOVA_FreeFunc freeData, ZOVA_TopicSubscription** out, ZOVA_Rpc* outRpc,
                      ZOVA_RpcCallback callback, void* cookie, int timeoutMs) {
  ZovaConnection* c = asConnection(connection);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  if (c->state != ZOVA_STATE_CONNECTED) return ZOVA_STATUS_INVALID_STATE;
  if (!topic || !out || timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  if (!isShortText(topic)) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaRpc* bindRpc = nullptr;
  bool callNow = false;
  ZOVA_TopicSubscription* sub = nullptr;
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
    }
    if (function) {
      sub->handler->freeData = freeData;  // from now on the record owns the data
      ++c->topicHandlerCount;
      ++e->handlerCount;
    }
    ++e->subscriptionCount;
    ++sub->holds;
    ++sub->refs;
  }
  *out = sub;
  if (bindRpc) Broker_AfterSend(c);
  if (callNow) callback(nullptr, cookie);
  if (callback) {
    ZOVA_HandleUnref(bindRpc);
    return ZOVA_STATUS_OK;
  }
  return Broker_WaitReply(outRpc, bindRpc, timeoutMs);
}

ZOVA_Status unsubscribe(ZOVA_TopicSubscription* sub, ZOVA_Rpc* outRpc, ZOVA_RpcCallback callback,
                        void* cookie, int timeoutMs) {
  if (!sub) return ZOVA_STATUS_INVALID_ARGUMENT;
  if (timeoutMs < -1) return ZOVA_STATUS_INVALID_ARGUMENT;
  if (sub->dead) {
    // Its topic went away (failed bind or a destroyed connection): what the application held is freed.
    subscriptionRelease(sub);
    return ZOVA_STATUS_INVALID_STATE;
  }
  ZovaConnection* c = asConnection(sub->connection);
  if (!c) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaRpc* unbindRpc = nullptr;
  bool callNow = false;
  std::vector<ZovaHandler*> release;
  {
    DispatchLock lock(c);
    if (sub->dead) {
      subscriptionRelease(sub);
      return ZOVA_STATUS_INVALID_STATE;
    }
    TopicEntry* e = sub->entry;
    bool last = e->subscriptionCount == 1;
    if (e->bindState == TopicEntry::kBinding && last) return ZOVA_STATUS_INVALID_STATE;
    if (sub->handler && std::find(e->handlers.begin(), e->handlers.end(), sub) == e->handlers.end()) {
      return ZOVA_STATUS_INVALID_STATE;
    }
    if (last) {
      ZOVA_Status st = Connection_SendBrokerMethod(c, kTopicExchange, e->topic.c_str(), kBrokerUnbind,
                                                   &unbindRpc, callback, cookie, timeoutMs);
      if (st != ZOVA_STATUS_OK) return st;
      --sub->holds;
      removeEntry(c, e, &release);
      subscriptionRelease(sub);  // the application's count
    } else {
      --e->subscriptionCount;
      --sub->holds;
      if (sub->handler) {
        e->handlers.remove(sub);
        --e->handlerCount;
        --c->topicHandlerCount;
        killSubscription(sub, &release);
      }
      subscriptionRelease(sub);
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
