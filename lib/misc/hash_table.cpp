// Hash tables with string or pointer keys, case-sensitive or not, owning their keys or not.
#include "lib/misc/hash_table.h"

#include <bit>
#include <cstring>
#include <new>

#include "lib/misc/ascii.h"
#include "lib/misc/hooks.h"
#include "lib/misc/mem.h"

// Chain links are atomic so that atomic-table readers can walk a chain while inserts publish
// entries, and so that ReplaceOrInsert can swap values in place.
struct HashTableEntry {
  std::atomic<HashTableEntry*> next;
  const void* key;
  std::atomic<void*> value;
  // The key's full hash before folding: most chain entries are told apart without comparing the keys.
  uint32_t hash;
};

// numBits is log2 of numBuckets (16 buckets give 4) and drives bucketOf. numElements is atomic so
// an atomic table can count with fetch_add.
struct HashTable {
  uint32_t numBuckets;
  uint32_t numBits;
  int keyType;
  bool atomic;
  bool copyKeys;
  HashTableFreeEntryFn freeFn;
  std::atomic<HashTableEntry*>* buckets;
  std::atomic<uint32_t> numElements;
};

namespace {

// Only bits 0-2 are kept, so the atomic (0x08) and copy-keys (0x10) flags never change the key
// type.
constexpr int kKeyTypeMask = 0x07;

// String keys fold each byte in with XOR and then rotate left by 5. The case-insensitive variant
// lowers ASCII letters first, so "ABC" and "abc" hash alike. Integer keys multiply the low 32 bits
// of the key's pointer value. Any other key type panics.
uint32_t hashKey(const HashTable* ht, const void* key) {
  uint32_t h = 0;
  switch (ht->keyType) {
    case HASH_STRING_KEY:
      for (auto s = static_cast<const unsigned char*>(key); *s; s++) h = std::rotl(h ^ *s, 5);
      break;
    case HASH_ISTRING_KEY:
      for (auto s = static_cast<const unsigned char*>(key); *s; s++) h = std::rotl(h ^ Ascii_Lower(*s), 5);
      break;
    case HASH_INT_KEY:
      h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) * 48271u;
      break;
    default:
      NOT_REACHED();
  }
  return h;
}

uint32_t bucketOf(const HashTable* ht, uint32_t h) {
  // A single-bucket table has numBits 0, so every key goes to bucket 0.
  if (ht->numBits == 0) return 0;
  // Folding the hash into the bucket range (h = (h >> bits) ^ (h & mask) until h fits) leaves the XOR of
  // all bits-wide chunks of h; this computes the same value in log steps instead of one per chunk.
  for (uint32_t shift = ht->numBits; shift < 32; shift <<= 1) h ^= h >> shift;
  // With numBits 16 and h = 0x12345678, the shift-16 step XORs in 0x1234 and the loop stops at 32,
  // giving 0x444C, which is 0x5678 ^ 0x1234.
  return h & (ht->numBuckets - 1);
}

bool keysEqual(const HashTable* ht, const void* a, const void* b) {
  switch (ht->keyType) {
    case HASH_STRING_KEY:
      return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
    case HASH_ISTRING_KEY: {
      auto x = static_cast<const unsigned char*>(a);
      auto y = static_cast<const unsigned char*>(b);
      while (*x && Ascii_Lower(*x) == Ascii_Lower(*y)) x++, y++;
      return Ascii_Lower(*x) == Ascii_Lower(*y);
    }
    case HASH_INT_KEY:
      return a == b;
    default:
      NOT_REACHED();
  }
}

// Integer keys are values rather than string pointers, so the copy-keys flag is ignored for them.
bool ownsKeys(const HashTable* ht) {
  return ht->copyKeys && ht->keyType != HASH_INT_KEY;
}

HashTableEntry* newEntry(const HashTable* ht, const void* key, uint32_t hash, void* value) {
  auto* e = static_cast<HashTableEntry*>(Mem_AllocOrPanic(sizeof(HashTableEntry)));
  // With an owned copy, the caller's string may be freed as soon as the insert returns.
  const void* stored = ownsKeys(ht) ? Mem_StrdupOrPanic(static_cast<const char*>(key)) : key;
  // The memory comes raw from the allocator, so the entry is built in place; freeEntry mirrors
  // this with the destructor followed by Mem_Free.
  return new (e) HashTableEntry{{nullptr}, stored, {value}, hash};
}

void freeEntry(const HashTable* ht, HashTableEntry* e) {
  // Only the owned key copy is freed here; the value is left to the callers, which decide whether
  // it goes to the free function.
  if (ownsKeys(ht)) Mem_Free(const_cast<void*>(e->key));
  e->~HashTableEntry();
  Mem_Free(e);
}

HashTableEntry* findEntry(const HashTable* ht, HashTableEntry* first, const void* key, uint32_t hash) {
  for (HashTableEntry* e = first; e; e = e->next.load(std::memory_order_acquire)) {
    // The stored full hash is compared first, so keysEqual runs only on a hash match.
    if (e->hash == hash && keysEqual(ht, e->key, key)) return e;
  }
  return nullptr;
}

void adjustCount(HashTable* ht, int delta) {
  if (ht->atomic) {
    // A delta of -1 is cast to 0xFFFFFFFF, and unsigned wrap-around turns the addition into a
    // decrement.
    ht->numElements.fetch_add(static_cast<uint32_t>(delta), std::memory_order_relaxed);
  } else {
    // A plain table is single-threaded, so a load and a store are enough.
    ht->numElements.store(ht->numElements.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
}

// The value going out of an entry that gets a new one; a value replaced by itself stays alive.
void releaseReplaced(const HashTable* ht, void* oldValue, void* newValue) {
  if (ht->freeFn && oldValue != newValue) ht->freeFn(oldValue);
}

}  // namespace

HashTable* HashTable_Alloc(uint32_t numBuckets, int flags, HashTableFreeEntryFn freeFn) {
  // has_single_bit is false for 0, so a zero bucket count panics as well.
  if (!std::has_single_bit(numBuckets)) Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
  auto* ht = static_cast<HashTable*>(Mem_AllocOrPanic(sizeof(HashTable)));
  auto* buckets = static_cast<std::atomic<HashTableEntry*>*>(
      Mem_AllocOrPanic(sizeof(std::atomic<HashTableEntry*>) * numBuckets));
  // Each bucket is constructed in place because the array comes from the raw allocator.
  for (uint32_t i = 0; i < numBuckets; i++) new (&buckets[i]) std::atomic<HashTableEntry*>(nullptr);
  return new (ht) HashTable{numBuckets,
                            static_cast<uint32_t>(std::countr_zero(numBuckets)),
                            flags & kKeyTypeMask,
                            (flags & HASH_FLAG_ATOMIC) != 0,
                            (flags & HASH_FLAG_COPYKEY) != 0,
                            freeFn,
                            buckets,
                            {0}};
}

HashTable* HashTable_AllocOnce(std::atomic<HashTable*>* var, uint32_t numBuckets, int flags,
                               HashTableFreeEntryFn freeFn) {
  HashTable* existing = var->load(std::memory_order_acquire);
  if (existing) return existing;
  HashTable* created = HashTable_Alloc(numBuckets, flags, freeFn);
  // On failure, compare_exchange writes the winning table into existing. The losing table is still
  // empty, so freeing it calls no free function.
  if (var->compare_exchange_strong(existing, created, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return created;
  }
  HashTable_Free(created);
  return existing;
}

void HashTable_Free(HashTable* ht) {
  if (!ht) return;
  // Clearing first sends every value to the free function and frees any owned keys before the
  // bucket array goes.
  HashTable_Clear(ht);
  Mem_Free(ht->buckets);
  ht->~HashTable();
  Mem_Free(ht);
}

void HashTable_Clear(HashTable* ht) {
  ht->numElements.store(0, std::memory_order_relaxed);
  for (uint32_t i = 0; i < ht->numBuckets; i++) {
    while (HashTableEntry* e = ht->buckets[i].load(std::memory_order_acquire)) {
      // The head moves past the entry before it is freed, so the bucket never points at freed
      // memory; the value is read first because freeEntry releases the entry.
      ht->buckets[i].store(e->next.load(std::memory_order_relaxed), std::memory_order_relaxed);
      void* value = e->value.load(std::memory_order_relaxed);
      freeEntry(ht, e);
      if (ht->freeFn) ht->freeFn(value);
    }
  }
}

bool HashTable_Lookup(const HashTable* ht, const void* key, void** value) {
  uint32_t hash = hashKey(ht, key);
  HashTableEntry* e =
      findEntry(ht, ht->buckets[bucketOf(ht, hash)].load(std::memory_order_acquire), key, hash);
  if (!e) return false;
  // A null value pointer turns the call into a membership test.
  if (value) *value = e->value.load(std::memory_order_acquire);
  return true;
}

HashTableEntry* HashTable_FindOrInsert(HashTable* ht, const void* key, void* value) {
  uint32_t hash = hashKey(ht, key);
  std::atomic<HashTableEntry*>& head = ht->buckets[bucketOf(ht, hash)];
  HashTableEntry* first = head.load(std::memory_order_acquire);
  HashTableEntry* prepared = nullptr;
  for (;;) {
    // After a lost compare-exchange, first holds the new head, so the next pass searches the whole
    // current chain, including entries other threads just added.
    if (HashTableEntry* found = findEntry(ht, first, key, hash)) {
      // Another thread inserted the key while this one prepared its entry.
      if (prepared) freeEntry(ht, prepared);
      return found;
    }
    // The entry is built once and reused across retries; only its next link is reset each time.
    if (!prepared) prepared = newEntry(ht, key, hash, value);
    prepared->next.store(first, std::memory_order_relaxed);
    if (!ht->atomic) {
      head.store(prepared, std::memory_order_relaxed);
      break;
    }
    // The release order publishes the entry's key, hash and value to readers that load the head
    // with acquire.
    if (head.compare_exchange_strong(first, prepared, std::memory_order_release, std::memory_order_acquire))
      break;
  }
  // Only a new link is counted; the found path returns before this.
  adjustCount(ht, 1);
  return nullptr;
}

bool HashTable_Insert(HashTable* ht, const void* key, void* value) {
  // When the key is present, the given value is neither stored nor freed.
  return HashTable_FindOrInsert(ht, key, value) == nullptr;
}

bool HashTable_ReplaceOrInsert(HashTable* ht, const void* key, void* value) {
  HashTableEntry* e = HashTable_FindOrInsert(ht, key, value);
  // A fresh insert stores the value too, but reports false.
  if (!e) return false;
  if (ht->atomic) {
    // exchange ensures that concurrent replacers each receive a distinct old value, so each old
    // value is released exactly once.
    releaseReplaced(ht, e->value.exchange(value, std::memory_order_acq_rel), value);
  } else {
    void* old = e->value.load(std::memory_order_relaxed);
    e->value.store(value, std::memory_order_relaxed);
    releaseReplaced(ht, old, value);
  }
  return true;
}

bool HashTable_Remove(HashTable* ht, const void* key, void** value) {
  uint32_t hash = hashKey(ht, key);
  // link is the atomic slot that refers to e (the bucket head or the previous entry's next), so
  // unlinking takes a single store.
  std::atomic<HashTableEntry*>* link = &ht->buckets[bucketOf(ht, hash)];
  for (HashTableEntry* e = link->load(std::memory_order_acquire); e;
       e = link->load(std::memory_order_acquire)) {
    if (e->hash != hash || !keysEqual(ht, e->key, key)) {
      link = &e->next;
      continue;
    }
    link->store(e->next.load(std::memory_order_relaxed), std::memory_order_release);
    adjustCount(ht, -1);
    void* v = e->value.load(std::memory_order_relaxed);
    freeEntry(ht, e);
    // With a value pointer the caller takes ownership, and the free function is not called.
    if (value) {
      *value = v;
    } else if (ht->freeFn) {
      ht->freeFn(v);
    }
    return true;
  }
  return false;
}

bool HashTable_Delete(HashTable* ht, const void* key) {
  return HashTable_Remove(ht, key, nullptr);
}

uint32_t HashTable_GetNumElements(const HashTable* ht) {
  // The count is read relaxed, so in an atomic table it can lag behind concurrent inserts.
  return ht->numElements.load(std::memory_order_relaxed);
}

void HashTable_ToArray(const HashTable* ht, const void*** keys, size_t* count) {
  // Counted by walking, so the array always fits even if an atomic table's count lags behind.
  size_t n = 0;
  // The callback returns 0, so the walk never stops early and n is the number of entries reached.
  HashTable_ForEach(
      ht, [](const void*, void*, void* data) { return ++*static_cast<size_t*>(data), 0; }, &n);
  *count = n;
  *keys = nullptr;
  if (n == 0) return;
  auto* array = static_cast<const void**>(Mem_AllocOrPanic(n * sizeof(void*)));
  size_t i = 0;
  // The i < n bound keeps writes inside the array if entries were added between the two walks;
  // count then reports how many were actually stored.
  for (uint32_t b = 0; b < ht->numBuckets && i < n; b++) {
    for (HashTableEntry* e = ht->buckets[b].load(std::memory_order_acquire); e && i < n;
         e = e->next.load(std::memory_order_acquire)) {
      array[i++] = e->key;
    }
  }
  *count = i;
  *keys = array;
}

int HashTable_ForEach(const HashTable* ht, HashTableForEachCallback callback, void* clientData) {
  for (uint32_t b = 0; b < ht->numBuckets; b++) {
    for (HashTableEntry* e = ht->buckets[b].load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire)) {
      int result = callback(e->key, e->value.load(std::memory_order_acquire), clientData);
      // Zero means continue; the first nonzero result ends the walk and is passed back to the
      // caller.
      if (result != 0) return result;
    }
  }
  return 0;
}
