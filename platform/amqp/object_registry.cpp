// The library's objects: reference-counted bodies behind public handles, and the lock-free set of live ones.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/amqp/amqp.h"
#include "platform/amqp/internal/library.h"

namespace platform::amqp::internal {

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

}  // namespace

void discardObject(void* object) {
  registry().of(object).erase(object);
  ObjectHeader* h = headerOf(object);
  h->~ObjectHeader();
  std::free(h);
}

}  // namespace platform::amqp::internal

using namespace platform::amqp::internal;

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
