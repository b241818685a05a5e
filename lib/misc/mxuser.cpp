// Ranked exclusive locks and condition variables, with the rank checks of lock order.
#include "lib/misc/mxuser.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>

#include "lib/misc/hooks.h"
#include "lib/misc/mem.h"
#include "lib/misc/random.h"

namespace {
constexpr uint32_t kKindExclLock = 4;
constexpr uint32_t kKindCondVar = 6;
// pthread_self() is the address of the thread's descriptor: never 0 for a live thread.
constexpr uintptr_t kNoOwner = 0;
}  // namespace

struct MXUserExclLock {
  uint32_t signature;
  char* name;
  uint32_t rank;
  uint32_t serialNumber;
  void (*dumpFunc)(MXUserExclLock*);
  MXUserExclLock* prev;
  MXUserExclLock* next;
  pthread_mutex_t mutex;
  std::atomic<int32_t> count;
  std::atomic<uintptr_t> owner;
  void* statsData;  // statistics are off
};

// A futex on a broadcast count rather than a pthread condition variable: a pthread wait takes its mutex
// back marked contended, so the waiter's next release made a wake-up system call although nobody waited,
// and every broadcast made one although nobody slept.
struct MXUserCondVar {
  uint32_t signature;
  MXUserExclLock* ownerLock;
  std::atomic<int32_t> activeWaiters;
  std::atomic<uint32_t> broadcasts;   // the futex word
  std::atomic<int32_t> broadcasting;  // broadcasts under way, which a destroy waits for
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

namespace {

// The thread's own descriptor, read from the thread pointer: cheaper than a thread_local, which a shared
// library reaches through __tls_get_addr on every lock and unlock.
uintptr_t currentThreadId() {
  return static_cast<uintptr_t>(pthread_self());
}

// Random low 28 bits shared by every object's signature, drawn once per process.
uint32_t signaturePart() {
  static std::atomic<uint32_t> part{0};
  uint32_t value = part.load(std::memory_order_acquire);
  if (value != 0) return value;
  for (int i = 0; i < 26 && value == 0; i++) {
    if (!Random_Bytes(sizeof value, &value)) value = 0;
  }
  if (value == 0) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    value = static_cast<uint32_t>(ts.tv_nsec);
  }
  if (value == 0) value = 1;
  uint32_t expected = 0;
  if (!part.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) return expected;
  return value;
}

uint32_t makeSignature(uint32_t kind) {
  return (kind << 28) | (signaturePart() & 0x0FFFFFFF);
}

// Every live lock, for diagnostics.
std::mutex g_listMutex;
MXUserExclLock* g_listHead = nullptr;
std::atomic<uint32_t> g_nextSerial{1};

void listAdd(MXUserExclLock* lock) {
  std::lock_guard<std::mutex> guard(g_listMutex);
  lock->prev = nullptr;
  lock->next = g_listHead;
  if (g_listHead) g_listHead->prev = lock;
  g_listHead = lock;
}

void listRemove(MXUserExclLock* lock) {
  std::lock_guard<std::mutex> guard(g_listMutex);
  if (lock->prev) {
    lock->prev->next = lock->next;
  } else {
    g_listHead = lock->next;
  }
  if (lock->next) lock->next->prev = lock->prev;
}

uint32_t* futexWord(MXUserCondVar* condVar) {
  return reinterpret_cast<uint32_t*>(&condVar->broadcasts);
}

bool heldByCaller(const MXUserExclLock* lock) {
  return lock->count.load(std::memory_order_relaxed) > 0 &&
         lock->owner.load(std::memory_order_relaxed) == currentThreadId();
}

void waitInternal(MXUserExclLock* lock, MXUserCondVar* condVar, uint32_t msecWait) {
  if (condVar->ownerLock != lock) {
    Panic("%s: invalid use of lock %s with condVar (0x%p; %s)\n", "MXUserWaitCondVar", lock->name,
          static_cast<void*>(condVar), condVar->ownerLock->name);
  }
  // Waiting on a mutex the thread does not own is undefined; refuse it instead of corrupting the lock.
  if (!heldByCaller(lock)) {
    MXUserDumpExclLock(lock);
    Panic("%s: wait on condVar (0x%p) without holding lock %s\n", "MXUserWaitCondVar",
          static_cast<void*>(condVar), lock->name);
  }
  // Counted and read under the lock: a broadcast after the caller tested its condition (under the same
  // lock) changes the count, so the sleep below either ends at once or is woken.
  condVar->activeWaiters.fetch_add(1, std::memory_order_seq_cst);
  uint32_t seen = condVar->broadcasts.load(std::memory_order_seq_cst);
  int32_t depth = lock->count.load(std::memory_order_relaxed);
  lock->count.store(0, std::memory_order_relaxed);
  lock->owner.store(kNoOwner, std::memory_order_relaxed);

  struct timespec deadline;
  const struct timespec* until = nullptr;  // FUTEX_WAIT_BITSET: absolute, on the monotonic clock
  if (msecWait != MXUSER_WAIT_INFINITE) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += msecWait / 1000;
    deadline.tv_nsec += static_cast<long>(msecWait % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000;
    }
    until = &deadline;
  }
  pthread_mutex_unlock(&lock->mutex);
  int err = 0;
  while (syscall(SYS_futex, futexWord(condVar), FUTEX_WAIT_BITSET_PRIVATE, seen, until, nullptr,
                 FUTEX_BITSET_MATCH_ANY) != 0) {
    err = errno;
    if (err != EINTR) break;  // a signal: sleep on until a broadcast or the deadline
  }
  pthread_mutex_lock(&lock->mutex);

  lock->owner.store(currentThreadId(), std::memory_order_relaxed);
  lock->count.store(depth, std::memory_order_relaxed);
  condVar->activeWaiters.fetch_sub(1, std::memory_order_acq_rel);
  // EAGAIN: a broadcast came between the count's reading and the sleep.
  if (err != 0 && err != ETIMEDOUT && err != EAGAIN) {
    Panic("%s: failure %d on condVar (0x%p; %s)\n", "MXUserWaitInternal", err, static_cast<void*>(condVar),
          lock->name);
  }
}

}  // namespace

MXUserExclLock* MXUser_CreateExclLock(const char* name, uint32_t rank) {
  auto* lock = static_cast<MXUserExclLock*>(Mem_CallocOrPanic(1, sizeof(MXUserExclLock)));
  // Adaptive: spin briefly before sleeping, as the short critical sections these locks guard favour.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  int err = pthread_mutex_init(&lock->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (err != 0) {
    Mem_Free(lock);
    return nullptr;
  }
  if (name) {
    lock->name = Mem_StrdupOrPanic(name);
  } else {
    char generated[32];
    std::snprintf(generated, sizeof generated, "X-%" PRIXPTR,
                  reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    lock->name = Mem_StrdupOrPanic(generated);
  }
  new (&lock->count) std::atomic<int32_t>(0);
  new (&lock->owner) std::atomic<uintptr_t>(kNoOwner);
  lock->signature = makeSignature(kKindExclLock);
  lock->rank = rank;
  lock->serialNumber = g_nextSerial.fetch_add(1, std::memory_order_relaxed);
  lock->dumpFunc = MXUserDumpExclLock;
  lock->statsData = nullptr;
  listAdd(lock);
  return lock;
}

void MXUser_DestroyExclLock(MXUserExclLock* lock) {
  if (!lock) return;
  if (lock->count.load(std::memory_order_relaxed) > 0) {
    MXUserDumpExclLock(lock);
    Panic("%s: Destroy of an acquired exclusive lock\n", "MXUser_DestroyExclLock");
  }
  lock->signature = 0;
  pthread_mutex_destroy(&lock->mutex);
  listRemove(lock);
  Mem_Free(lock->name);
  Mem_Free(lock);
}

void MXUser_AcquireExclLock(MXUserExclLock* lock) {
  if (heldByCaller(lock)) {
    lock->count.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  pthread_mutex_lock(&lock->mutex);
  lock->owner.store(currentThreadId(), std::memory_order_relaxed);
  lock->count.store(1, std::memory_order_relaxed);
}

void MXUser_ReleaseExclLock(MXUserExclLock* lock) {
  // Releasing a lock held by another thread (or by nobody) would unlock a mutex this thread does not own.
  if (!heldByCaller(lock)) {
    MXUserDumpExclLock(lock);
    Panic("%s: Non-owner release of an exclusive lock\n", "MXUser_ReleaseExclLock");
  }
  if (lock->count.load(std::memory_order_relaxed) == 1) {
    lock->owner.store(kNoOwner, std::memory_order_relaxed);
    lock->count.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&lock->mutex);
  } else {
    lock->count.fetch_sub(1, std::memory_order_relaxed);
  }
}

void MXUserDumpExclLock(MXUserExclLock* lock) {
  Warning("%s: Exclusive lock @ %p\n", "MXUserDumpExclLock", static_cast<void*>(lock));
  Warning("\tsignature 0x%X\n", lock->signature);
  Warning("\tname %s\n", lock->name);
  Warning("\trank 0x%X\n", lock->rank);
  Warning("\tserial number %u\n", lock->serialNumber);
  Warning("\tlock count %d\n", lock->count.load(std::memory_order_relaxed));
  Warning("\taddress of owner data %p\n", static_cast<void*>(&lock->owner));
}

MXUserCondVar* MXUser_CreateCondVarExclLock(MXUserExclLock* lock) {
  auto* condVar = static_cast<MXUserCondVar*>(Mem_CallocOrPanic(1, sizeof(MXUserCondVar)));
  new (&condVar->activeWaiters) std::atomic<int32_t>(0);
  new (&condVar->broadcasts) std::atomic<uint32_t>(0);
  new (&condVar->broadcasting) std::atomic<int32_t>(0);
  condVar->signature = makeSignature(kKindCondVar);
  condVar->ownerLock = lock;
  return condVar;
}

void MXUser_WaitCondVarExclLock(MXUserExclLock* lock, MXUserCondVar* condVar) {
  waitInternal(lock, condVar, MXUSER_WAIT_INFINITE);
}

void MXUser_TimedWaitCondVarExclLock(MXUserExclLock* lock, MXUserCondVar* condVar, uint32_t msecWait) {
  waitInternal(lock, condVar, msecWait);
}

void MXUser_BroadcastCondVar(MXUserCondVar* condVar) {
  condVar->broadcasting.fetch_add(1, std::memory_order_seq_cst);
  condVar->broadcasts.fetch_add(1, std::memory_order_seq_cst);
  // A waiter counts itself before it reads the broadcast count: with none counted, none sleeps on the old
  // count, and the system call is spared.
  if (condVar->activeWaiters.load(std::memory_order_seq_cst) > 0) {
    syscall(SYS_futex, futexWord(condVar), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
  condVar->broadcasting.fetch_sub(1, std::memory_order_release);
}

void MXUser_DestroyCondVar(MXUserCondVar* condVar) {
  if (!condVar) return;
  if (condVar->activeWaiters.load(std::memory_order_acquire) > 0) {
    Panic("%s: Attempted destroy on active condVar (0x%p; %s)\n", "MXUser_DestroyCondVar",
          static_cast<void*>(condVar), condVar->ownerLock->name);
  }
  // A waiter woken by a broadcast may destroy the condition variable while the broadcast is still under way.
  while (condVar->broadcasting.load(std::memory_order_acquire) > 0) sched_yield();
  condVar->signature = 0;
  Mem_Free(condVar);
}
