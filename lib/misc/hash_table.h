#pragma once

// Chained hash table keyed by strings or integers.

#include <atomic>
#include <cstddef>
#include <cstdint>

// Chained hash table with a fixed, power-of-two number of buckets, keyed by strings (byte-wise or
// ignoring ASCII case) or by pointer-sized integers passed in the key argument. Values are untyped
// pointers; the optional free function receives every value that leaves the table.
//
// A plain table is not safe for concurrent use. In an atomic table, lookups and the three insert
// operations may run on several threads at once; removal, clear and free may not.

struct HashTable;
struct HashTableEntry;

using HashTableFreeEntryFn = void (*)(void* value);
using HashTableForEachCallback = int (*)(const void* key, void* value, void* clientData);

// Creation flags: bits 0-2 the key type, then the atomic and copy-keys flags.
constexpr int HASH_STRING_KEY = 0;
constexpr int HASH_ISTRING_KEY = 1;
constexpr int HASH_INT_KEY = 2;
constexpr int HASH_FLAG_ATOMIC = 0x08;
constexpr int HASH_FLAG_COPYKEY = 0x10;

HashTable* HashTable_Alloc(uint32_t numBuckets, int flags, HashTableFreeEntryFn freeFn);
// The table held in *var, creating and publishing one when it is null; safe without a lock.
HashTable* HashTable_AllocOnce(std::atomic<HashTable*>* var, uint32_t numBuckets, int flags,
                               HashTableFreeEntryFn freeFn);
void HashTable_Free(HashTable* ht);
void HashTable_Clear(HashTable* ht);

bool HashTable_Lookup(const HashTable* ht, const void* key, void** value);
// True when a new entry was made; a present key keeps its value and the given one is not freed.
bool HashTable_Insert(HashTable* ht, const void* key, void* value);
// True when an existing entry's value was replaced (the old value goes to the free function).
bool HashTable_ReplaceOrInsert(HashTable* ht, const void* key, void* value);
// With a value pointer the value is handed to the caller; without one it goes to the free function.
bool HashTable_Remove(HashTable* ht, const void* key, void** value);
bool HashTable_Delete(HashTable* ht, const void* key);
// The existing entry for the key, or null after inserting a new one.
HashTableEntry* HashTable_FindOrInsert(HashTable* ht, const void* key, void* value);

uint32_t HashTable_GetNumElements(const HashTable* ht);
// A new array (free with Mem_Free) of the keys, buckets in ascending order and each chain from its head;
// null with a count of 0 when the table is empty.
void HashTable_ToArray(const HashTable* ht, const void*** keys, size_t* count);
// Calls the callback for each entry in the ToArray order; stops at and returns the first nonzero result.
int HashTable_ForEach(const HashTable* ht, HashTableForEachCallback callback, void* clientData);
