// Objects and references, library set-up and logging, byte strings, reply-code names and logins.

#include "platform/amqp/internal/library.h"

#include <sys/random.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/amqp/amqp.h"
#include "platform/amqp/internal/codec.h"

namespace platform::amqp {

namespace {

struct ObjectHeader {
  std::atomic<int32_t> refs;
  uint32_t magic;
  AMQP_DestroyFunc destroy;
};

static_assert(sizeof(ObjectHeader) % 16 == 0, "object bodies must stay aligned");

// Live objects, so that checking a stale or foreign pointer never reads freed memory. The set is split
// by address into shards. Each shard is an open-addressed table that changes only under the shard's lock
// and is read without taking it: a change bumps the shard's sequence number to odd and back to even, and a
// check that saw it move looks again. Checks, far more frequent than changes, thus never wait on each
// other, and threads working on their own objects do not meet at all. Every slot array a shard ever used
// stays allocated, so that a check still walking an array the table just outgrew reads live memory.
struct Slot {
  std::atomic<const void*> object{nullptr};
  std::atomic<uint32_t> magic{0};
};

struct SlotArray {
  size_t mask;  // slot count minus one; the count is a power of two
  std::unique_ptr<Slot[]> slots;
};

// One multiplication spreads an address over both the shards (top bits) and the slots of a shard (the bits
// below): object bodies are at least 16-byte aligned, so the low four bits say nothing.
uint64_t addressHash(const void* object) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object) >> 4) * 0x9E3779B97F4A7C15ull;
}

size_t slotHash(const void* object) {
  return static_cast<size_t>(addressHash(object) >> 20);
}

// Guards a shard's changes, each a few dozen instructions (a grow aside): a waiter spins briefly, then
// yields. A system mutex would cost more than the change itself on every object made and released.
class ShardLock {
 public:
  void lock() {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire);) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

class RegistryShard {
 public:
  // Adds a live object (throws std::bad_alloc when the table cannot grow).
  void insert(const void* object, uint32_t magic) {
    std::lock_guard<ShardLock> g(lock_);
    SlotArray* a = current_.load(std::memory_order_relaxed);
    if (!a || (count_ + 1) * 2 > a->mask + 1) a = grow(a);
    beginChange();
    place(a, object, magic);
    endChange();
    ++count_;
  }

  void erase(const void* object) {
    std::lock_guard<ShardLock> g(lock_);
    SlotArray* a = current_.load(std::memory_order_relaxed);
    if (!a) return;
    size_t i = slotHash(object) & a->mask;
    for (;;) {
      const void* o = a->slots[i].object.load(std::memory_order_relaxed);
      if (!o) return;
      if (o == object) break;
      i = (i + 1) & a->mask;
    }
    beginChange();
    // Linear probing without tombstones: later members of the run move back into the gap when their home
    // slot does not lie between the gap and themselves.
    for (size_t j = (i + 1) & a->mask;; j = (j + 1) & a->mask) {
      const void* o = a->slots[j].object.load(std::memory_order_relaxed);
      if (!o) break;
      size_t home = slotHash(o) & a->mask;
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      a->slots[i].magic.store(a->slots[j].magic.load(std::memory_order_relaxed), std::memory_order_relaxed);
      a->slots[i].object.store(o, std::memory_order_relaxed);
      i = j;
    }
    a->slots[i].object.store(nullptr, std::memory_order_relaxed);
    a->slots[i].magic.store(0, std::memory_order_relaxed);
    endChange();
    --count_;
  }

  bool contains(const void* object, uint32_t magic) const {
    // One look while no change runs, the common case; the waiting stays out of line.
    uint32_t before = sequence_.load(std::memory_order_acquire);
    if (!(before & 1)) {
      bool found = lookup(object, magic);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) == before) return found;
    }
    return containsAfterChange(object, magic);
  }

 private:
  bool lookup(const void* object, uint32_t magic) const {
    // Acquire: pairs with grow's release, so that a check that meets a just-grown array also sees its size
    // and slots filled in (the sequence number's fences order only the slots' contents).
    const SlotArray* a = current_.load(std::memory_order_acquire);
    if (!a) return false;
    for (size_t i = slotHash(object) & a->mask, n = 0; n <= a->mask; i = (i + 1) & a->mask, ++n) {
      const void* o = a->slots[i].object.load(std::memory_order_relaxed);
      if (!o) return false;
      if (o == object) return a->slots[i].magic.load(std::memory_order_relaxed) == magic;
    }
    return false;
  }

  // A change ran during the look: looks again once none runs.
  __attribute__((noinline)) bool containsAfterChange(const void* object, uint32_t magic) const {
    for (int spins = 0;; ++spins) {
      uint32_t before = sequence_.load(std::memory_order_acquire);
      if (before & 1) {
        if (spins > 64) std::this_thread::yield();
        continue;
      }
      bool found = lookup(object, magic);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) == before) return found;
    }
  }

  void beginChange() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  void endChange() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  static void place(SlotArray* a, const void* object, uint32_t magic) {
    size_t i = slotHash(object) & a->mask;
    while (a->slots[i].object.load(std::memory_order_relaxed)) i = (i + 1) & a->mask;
    a->slots[i].magic.store(magic, std::memory_order_relaxed);
    a->slots[i].object.store(object, std::memory_order_relaxed);
  }

  SlotArray* grow(SlotArray* old) {
    size_t size = old ? (old->mask + 1) * 2 : 64;
    auto fresh = std::make_unique<SlotArray>();
    fresh->mask = size - 1;
    fresh->slots.reset(new Slot[size]);
    if (old) {
      for (size_t i = 0; i <= old->mask; ++i) {
        const void* o = old->slots[i].object.load(std::memory_order_relaxed);
        if (o) place(fresh.get(), o, old->slots[i].magic.load(std::memory_order_relaxed));
      }
    }
    arrays_.push_back(std::move(fresh));
    SlotArray* a = arrays_.back().get();
    beginChange();
    current_.store(a, std::memory_order_release);
    endChange();
    return a;
  }

  alignas(64) ShardLock lock_;
  std::atomic<uint32_t> sequence_{0};
  std::atomic<SlotArray*> current_{nullptr};
  size_t count_ = 0;
  std::vector<std::unique_ptr<SlotArray>> arrays_;  // every array used; the current one last
};

struct Registry {
  static constexpr int kShardBits = 6;
  RegistryShard shards[1 << kShardBits];
  RegistryShard& of(const void* object) { return shards[addressHash(object) >> (64 - kShardBits)]; }
};

// Made before any code runs and never destroyed: static destructors may still release objects.
union RegistryStorage {
  Registry registry;
  constexpr RegistryStorage() : registry() {}
  ~RegistryStorage() {}
};
constinit RegistryStorage g_registry;

Registry& registry() {
  return g_registry.registry;
}

ObjectHeader* headerOf(const void* body) {
  return reinterpret_cast<ObjectHeader*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(body)) -
                                         sizeof(ObjectHeader));
}

struct LogState {
  std::mutex lock;
  AMQP_LogHandler handler = nullptr;
  void* data = nullptr;
};

LogState& logState() {
  static LogState* s = new LogState;
  return *s;
}

}  // namespace

void log(int level, const char* fmt, ...) {
  LogState& s = logState();
  AMQP_LogHandler handler;
  void* data;
  {
    std::lock_guard<std::mutex> g(s.lock);
    handler = s.handler;
    data = s.data;
  }
  if (!handler) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A long entry is cut, but still ends its line.
  if (n >= static_cast<int>(sizeof buf)) buf[sizeof buf - 2] = '\n';
  handler("amqp", level, buf, data);
}

AuthImpl::~AuthImpl() {
  if (!response.empty()) explicit_bzero(response.data(), response.size());
}

AuthImpl* authFromHandle(AMQP_Auth* auth) {
  return bodyOf<AuthImpl>(auth, kAuthMagic);
}

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void discardObject(void* object) {
  registry().of(object).erase(object);
  ObjectHeader* h = headerOf(object);
  h->~ObjectHeader();
  std::free(h);
}

}  // namespace platform::amqp

using namespace platform::amqp;

// ---- objects ----

void* AMQP_ObjectNew(size_t size, uint32_t magic, AMQP_DestroyFunc destroy) {
  if (size > SIZE_MAX - sizeof(ObjectHeader)) return nullptr;
  // malloc and a cleared body rather than calloc: glibc's calloc passes by its per-thread cache of small
  // blocks.
  void* mem = std::malloc(sizeof(ObjectHeader) + size);
  if (!mem) return nullptr;
  auto* h = new (mem) ObjectHeader;
  h->refs.store(1);
  h->magic = magic;
  h->destroy = destroy;
  void* body = static_cast<uint8_t*>(mem) + sizeof(ObjectHeader);
  std::memset(body, 0, size);
  try {
    registry().of(body).insert(body, magic);
  } catch (const std::bad_alloc&) {
    std::free(mem);
    return nullptr;
  }
  return body;
}

int AMQP_ObjectCheck(const void* object, uint32_t magic) {
  if (!object) return 0;
  return registry().of(object).contains(object, magic);
}

void* AMQP_HandleRef(void* object) {
  if (object) headerOf(object)->refs.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void* AMQP_HandleTryRef(void* object) {
  if (!object) return nullptr;
  std::atomic<int>& refs = headerOf(object)->refs;
  int n = refs.load(std::memory_order_relaxed);
  while (n > 0 && !refs.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
  }
  return n > 0 ? object : nullptr;
}

void AMQP_HandleUnref(void* object) {
  if (!object) return;
  ObjectHeader* h = headerOf(object);
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  registry().of(object).erase(object);
  if (h->destroy) h->destroy(object);
  h->~ObjectHeader();
  std::free(h);
}

// ---- library ----

namespace {
std::atomic<int> g_initCount{0};
}

AMQP_Status AMQP_Init(void) {
  g_initCount.fetch_add(1);
  registry();
  logState();
  return AMQP_STATUS_OK;
}

void AMQP_Cleanup(void) {
  int n = g_initCount.load();
  while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
  }
}

void AMQP_SetLogHandler(AMQP_LogHandler handler, void* data) {
  LogState& s = logState();
  std::lock_guard<std::mutex> g(s.lock);
  s.handler = handler;
  s.data = handler ? data : nullptr;
}

uint64_t AMQP_GetGQXId(void) {
  static const uint64_t id = [] {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
      v = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(nowMs());
    }
    return v;
  }();
  return id;
}

// ---- byte strings and memory ----

amqp_bytes amqp_bytes_cstring(const char* text) {
  if (!text) return amqp_bytes{0, nullptr};
  return amqp_bytes{std::strlen(text), const_cast<char*>(text)};
}

amqp_bytes amqp_bytes_dup(amqp_bytes src) {
  amqp_bytes out{src.len, nullptr};
  if (src.len == 0) return out;
  out.bytes = std::malloc(src.len);
  if (out.bytes && src.bytes) std::memcpy(out.bytes, src.bytes, src.len);
  return out;
}

amqp_bytes amqp_bytes_strdup(const char* text) {
  return amqp_bytes_dup(amqp_bytes_cstring(text));
}

void amqp_bytes_free(amqp_bytes bytes) {
  std::free(bytes.bytes);
}

char* amqp_bytes_to_cstring(amqp_bytes src) {
  if (src.len == SIZE_MAX) return nullptr;
  char* out = static_cast<char*>(std::malloc(src.len + 1));
  if (!out) return nullptr;
  if (src.len && src.bytes) std::memcpy(out, src.bytes, src.len);
  out[src.len] = '\0';
  return out;
}

void* AMQP_Calloc(size_t count, size_t size) {
  return std::calloc(count ? count : 1, size ? size : 1);
}

void AMQP_Free(void* block) {
  std::free(block);
}

void amqp_free_method(uint32_t, void* args) {
  std::free(args);
}

void AMQP_FreeFrame(AMQP_Frame* frame) {
  if (frame) freeFrame(frame);
}

// ---- reply codes ----

const char* AMQP_GetReplyCodeName(int replyCode) {
  switch (replyCode) {
    case AMQP_REPLY_SUCCESS:
      return "REPLY_SUCCESS";
    case AMQP_REPLY_CONTENT_TOO_LARGE:
      return "CONTENT_TOO_LARGE";
    case AMQP_REPLY_NO_ROUTE:
      return "NO_ROUTE";
    case AMQP_REPLY_NO_CONSUMERS:
      return "NO_CONSUMERS";
    case AMQP_REPLY_CONNECTION_FORCED:
      return "CONNECTION_FORCED";
    case AMQP_REPLY_INVALID_PATH:
      return "INVALID_PATH";
    case AMQP_REPLY_ACCESS_REFUSED:
      return "ACCESS_REFUSED";
    case AMQP_REPLY_NOT_FOUND:
      return "NOT_FOUND";
    case AMQP_REPLY_RESOURCE_LOCKED:
      return "RESOURCE_LOCKED";
    case AMQP_REPLY_PRECONDITION_FAILED:
      return "PRECONDITION_FAILED";
    case AMQP_REPLY_FRAME_ERROR:
      return "FRAME_ERROR";
    case AMQP_REPLY_SYNTAX_ERROR:
      return "SYNTAX_ERROR";
    case AMQP_REPLY_COMMAND_INVALID:
      return "COMMAND_INVALID";
    case AMQP_REPLY_CHANNEL_ERROR:
      return "CHANNEL_ERROR";
    case AMQP_REPLY_UNEXPECTED_FRAME:
      return "UNEXPECTED_FRAME";
    case AMQP_REPLY_RESOURCE_ERROR:
      return "RESOURCE_ERROR";
    case AMQP_REPLY_NOT_ALLOWED:
      return "NOT_ALLOWED";
    case AMQP_REPLY_NOT_IMPLEMENTED:
      return "NOT_IMPLEMENTED";
    case AMQP_REPLY_INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    default:
      return "UNKNOWN";
  }
}

// ---- logins ----

namespace {

void destroyAuth(void* object) {
  static_cast<AuthImpl*>(object)->~AuthImpl();
}

AMQP_Status newAuth(AMQP_Auth** out, const char* mechanism, const std::string& user,
                    const std::string& response) {
  void* body = AMQP_ObjectNew(sizeof(AuthImpl), kAuthMagic, destroyAuth);
  if (!body) return AMQP_STATUS_NO_MEMORY;
  try {
    auto* a = new (body) AuthImpl;
    a->mechanism = mechanism;
    a->user = user;
    a->response = response;
  } catch (const std::bad_alloc&) {
    AMQP_HandleUnref(body);
    return AMQP_STATUS_NO_MEMORY;
  }
  *out = handleOf<AMQP_Auth>(body);
  return AMQP_STATUS_OK;
}

}  // namespace

AMQP_Status AMQP_AuthPlainCreateClient(AMQP_Auth** out, const char* user, const char* password) {
  if (!out || !user || !password) return AMQP_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  // SASL PLAIN (RFC 4616): authzid NUL authcid NUL passwd; NUL cannot appear inside either text.
  std::string response;
  try {
    response.reserve(std::strlen(user) + std::strlen(password) + 2);
    response.push_back('\0');
    response += user;
    response.push_back('\0');
    response += password;
  } catch (const std::bad_alloc&) {
    return AMQP_STATUS_NO_MEMORY;
  }
  AMQP_Status st = newAuth(out, "PLAIN", user, response);
  explicit_bzero(response.data(), response.size());
  return st;
}

AMQP_Status AMQP_AuthExternalCreate(AMQP_Auth** out) {
  if (!out) return AMQP_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  return newAuth(out, "EXTERNAL", "", "");
}

AMQP_Status AMQP_AuthSspiCreate(AMQP_Auth** out, int) {
  if (out) *out = nullptr;
  return AMQP_STATUS_NOT_IMPLEMENTED;
}
