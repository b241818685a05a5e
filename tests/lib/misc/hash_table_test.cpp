/*
 * Tests HashTable with case-sensitive string, case-insensitive string and integer keys: which call
 * stores, replaces, hands out or frees a value, how copied keys behave, the order in which ToArray
 * and ForEach visit keys, the panics for bad arguments, agreement with std::unordered_map under
 * random operations, and use from several threads. Values are small integers cast to pointers by
 * tag and are never dereferenced, so the free function recordFree only logs them in g_freed under
 * a mutex, and takeFreed drains that log so a test can check exactly what was freed since its last
 * call. The ordering test rebuilds the bucket index with referenceBucket and expects buckets in
 * ascending order, each chain newest first.
 */
#include "lib/misc/hash_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <bit>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/misc/mem.h"

namespace {

// Turns an integer into a pointer-sized value that is only compared and logged, never
// dereferenced.
void* tag(uintptr_t n) {
  return reinterpret_cast<void*>(n);
}
uintptr_t untag(void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Free function that records which values left the table.
std::mutex g_freedMutex;
std::vector<uintptr_t> g_freed;
void recordFree(void* value) {
  std::lock_guard<std::mutex> lock(g_freedMutex);
  g_freed.push_back(untag(value));
}
// Swapping with an empty vector returns the log and clears it in one locked step.
std::vector<uintptr_t> takeFreed() {
  std::lock_guard<std::mutex> lock(g_freedMutex);
  std::vector<uintptr_t> out;
  out.swap(g_freed);
  return out;
}

// HashTable_ToArray allocates the key array, which is released with Mem_Free after its keys are
// copied as strings.
std::vector<std::string> keysOf(const HashTable* ht) {
  const void** keys = nullptr;
  size_t count = 0;
  HashTable_ToArray(ht, &keys, &count);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; i++) out.emplace_back(static_cast<const char*>(keys[i]));
  Mem_Free(keys);
  return out;
}

class HashTableTest : public testing::Test {
 protected:
  // Drains values logged by earlier tests so each test starts from an empty log.
  void SetUp() override { takeFreed(); }
  void TearDown() override {
    // Tests that free ht themselves reset it to null, which is what reaches HashTable_Free here.
    HashTable_Free(ht);
    takeFreed();
  }
  HashTable* ht = nullptr;
};

// A failed lookup leaves the output untouched, so v keeps 99, while ToArray on an empty table
// overwrites both outputs with null and 0.
TEST_F(HashTableTest, EmptyTable) {
  ht = HashTable_Alloc(16, HASH_STRING_KEY, recordFree);
  void* v = tag(99);
  EXPECT_FALSE(HashTable_Lookup(ht, "x", &v));
  EXPECT_EQ(v, tag(99));
  EXPECT_FALSE(HashTable_Remove(ht, "x", &v));
  EXPECT_FALSE(HashTable_Delete(ht, "x"));
  EXPECT_EQ(HashTable_GetNumElements(ht), 0u);
  const void** keys = reinterpret_cast<const void**>(1);
  size_t count = 7;
  HashTable_ToArray(ht, &keys, &count);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(count, 0u);
}

// Insert on a present key returns false and keeps the first value; ReplaceOrInsert returns false
// when it inserted and true when it replaced, freeing only the old value.
TEST_F(HashTableTest, InsertKeepsFirstValueAndReplaceFreesOld) {
  ht = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, recordFree);
  EXPECT_TRUE(HashTable_Insert(ht, "alpha", tag(1)));
  EXPECT_FALSE(HashTable_Insert(ht, "alpha", tag(2)));
  EXPECT_TRUE(takeFreed().empty()) << "a rejected value must not be freed";
  void* v = nullptr;
  ASSERT_TRUE(HashTable_Lookup(ht, "alpha", &v));
  EXPECT_EQ(v, tag(1));
  EXPECT_TRUE(HashTable_Lookup(ht, "alpha", nullptr));

  EXPECT_FALSE(HashTable_ReplaceOrInsert(ht, "beta", tag(3)));
  EXPECT_TRUE(takeFreed().empty());
  EXPECT_TRUE(HashTable_ReplaceOrInsert(ht, "alpha", tag(4)));
  EXPECT_EQ(takeFreed(), std::vector<uintptr_t>{1});
  ASSERT_TRUE(HashTable_Lookup(ht, "alpha", &v));
  EXPECT_EQ(v, tag(4));

  // Putting the same value back must not free what the table still holds.
  EXPECT_TRUE(HashTable_ReplaceOrInsert(ht, "alpha", tag(4)));
  EXPECT_TRUE(takeFreed().empty());
  EXPECT_EQ(HashTable_GetNumElements(ht), 2u);
}

// Four buckets with 20 keys give chains of several entries, so removals also unlink from the
// middle of chains. Remove gives the value back without freeing it, while Delete frees it.
TEST_F(HashTableTest, RemoveHandsValueOutDeleteFreesIt) {
  ht = HashTable_Alloc(4, HASH_STRING_KEY | HASH_FLAG_COPYKEY, recordFree);
  for (uintptr_t i = 0; i < 20; i++) HashTable_Insert(ht, std::to_string(i).c_str(), tag(i + 100));
  void* v = nullptr;
  ASSERT_TRUE(HashTable_Remove(ht, "7", &v));
  EXPECT_EQ(v, tag(107));
  EXPECT_TRUE(takeFreed().empty());
  ASSERT_TRUE(HashTable_Delete(ht, "13"));
  EXPECT_EQ(takeFreed(), std::vector<uintptr_t>{113});
  EXPECT_FALSE(HashTable_Lookup(ht, "7", nullptr));
  EXPECT_FALSE(HashTable_Delete(ht, "13"));
  EXPECT_EQ(HashTable_GetNumElements(ht), 18u);
  for (uintptr_t i = 0; i < 20; i++) {
    if (i == 7 || i == 13) continue;
    ASSERT_TRUE(HashTable_Lookup(ht, std::to_string(i).c_str(), &v)) << i;
    EXPECT_EQ(v, tag(i + 100));
  }
}

// The stored key keeps the first spelling inserted, which is the spelling ToArray returns.
TEST_F(HashTableTest, CaseInsensitiveKeysKeepFirstSpelling) {
  ht = HashTable_Alloc(128, HASH_ISTRING_KEY | HASH_FLAG_COPYKEY, recordFree);
  EXPECT_TRUE(HashTable_Insert(ht, "Windows-1252", tag(1)));
  EXPECT_FALSE(HashTable_Insert(ht, "WINDOWS-1252", tag(2)));
  void* v = nullptr;
  ASSERT_TRUE(HashTable_Lookup(ht, "windows-1252", &v));
  EXPECT_EQ(v, tag(1));
  EXPECT_FALSE(HashTable_Lookup(ht, "windows-1253", nullptr));
  // Only ASCII letters fold: bytes above 0x7F compare exactly.
  EXPECT_TRUE(HashTable_Insert(ht, "\xC3\xA9", tag(3)));
  // These two strings differ only in a bit of their second byte, which lies above 0x7F and is not
  // folded, so no match is found.
  EXPECT_FALSE(HashTable_Lookup(ht, "\xC3\x89", nullptr));
  EXPECT_EQ(keysOf(ht).size(), 2u);
  EXPECT_NE(std::find(keysOf(ht).begin(), keysOf(ht).end(), "Windows-1252"), keysOf(ht).end());
}

TEST_F(HashTableTest, StringKeysAreCaseSensitive) {
  ht = HashTable_Alloc(16, HASH_STRING_KEY, nullptr);
  EXPECT_TRUE(HashTable_Insert(ht, "Key", tag(1)));
  EXPECT_TRUE(HashTable_Insert(ht, "key", tag(2)));
  // The empty string is a valid key of its own.
  EXPECT_TRUE(HashTable_Insert(ht, "", tag(3)));
  void* v = nullptr;
  ASSERT_TRUE(HashTable_Lookup(ht, "key", &v));
  EXPECT_EQ(v, tag(2));
  ASSERT_TRUE(HashTable_Lookup(ht, "", &v));
  EXPECT_EQ(v, tag(3));
}

// With HASH_FLAG_COPYKEY the table stores its own copy of the key, so overwriting the caller's
// buffer changes nothing in the table.
TEST_F(HashTableTest, CopiedKeysSurviveTheCallersBuffer) {
  ht = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
  char key[] = "transient";
  ASSERT_TRUE(HashTable_Insert(ht, key, tag(1)));
  std::strcpy(key, "changed!!");
  EXPECT_TRUE(HashTable_Lookup(ht, "transient", nullptr));
  EXPECT_FALSE(HashTable_Lookup(ht, "changed!!", nullptr));

  // Without the flag the table keeps the caller's pointer itself.
  HashTable* plain = HashTable_Alloc(16, HASH_STRING_KEY, nullptr);
  static const char kStatic[] = "static";
  HashTable_Insert(plain, kStatic, tag(1));
  const void** keys = nullptr;
  size_t count = 0;
  HashTable_ToArray(plain, &keys, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(keys[0], kStatic);
  Mem_Free(keys);
  HashTable_Free(plain);
}

// The pointer value itself is the key. Keys are the multiples of 7919 from 0 up, so tag(0) is a
// duplicate and tag(1) is absent.
TEST_F(HashTableTest, IntegerKeys) {
  ht = HashTable_Alloc(32, HASH_INT_KEY | HASH_FLAG_COPYKEY, recordFree);
  for (uintptr_t i = 0; i < 500; i++) ASSERT_TRUE(HashTable_Insert(ht, tag(i * 7919), tag(i)));
  EXPECT_FALSE(HashTable_Insert(ht, tag(0), tag(1)));
  EXPECT_EQ(HashTable_GetNumElements(ht), 500u);
  for (uintptr_t i = 0; i < 500; i++) {
    void* v = nullptr;
    ASSERT_TRUE(HashTable_Lookup(ht, tag(i * 7919), &v));
    EXPECT_EQ(v, tag(i));
  }
  EXPECT_FALSE(HashTable_Lookup(ht, tag(1), nullptr));
  EXPECT_FALSE(HashTable_Lookup(ht, tag(UINTPTR_MAX), nullptr));
}

// Insertion order a, c, b does not matter across buckets: ToArray walks buckets 8, 10 and 14 in
// that order.
TEST_F(HashTableTest, OrderIsBucketsAscendingThenNewestFirst) {
  // With 16 buckets "a" falls in bucket 14, "b" in 8 and "c" in 10.
  ht = HashTable_Alloc(16, HASH_STRING_KEY, nullptr);
  HashTable_Insert(ht, "a", tag(1));
  HashTable_Insert(ht, "c", tag(3));
  HashTable_Insert(ht, "b", tag(2));
  EXPECT_EQ(keysOf(ht), (std::vector<std::string>{"b", "c", "a"}));

  // One bucket: every key shares the chain, newest at its head.
  HashTable* one = HashTable_Alloc(1, HASH_STRING_KEY, nullptr);
  for (const char* k : {"x", "y", "z"}) HashTable_Insert(one, k, tag(1));
  EXPECT_EQ(keysOf(one), (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_TRUE(HashTable_Lookup(one, "x", nullptr));
  HashTable_Free(one);
}

// The bucket rule written out literally: hash, then fold while the value is above the mask.
uint32_t referenceBucket(int keyType, const void* key, uint32_t numBuckets) {
  uint32_t h = 0;
  if (keyType == HASH_INT_KEY) {
    // Integer keys use only their low 32 bits, multiplied by 48271 modulo 2 to the 32nd.
    h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) * 48271u;
  } else {
    for (auto p = static_cast<const unsigned char*>(key); *p; p++) {
      unsigned char b = *p;
      if (keyType == HASH_ISTRING_KEY && b >= 'A' && b <= 'Z') b += 'a' - 'A';
      h ^= b;
      h = (h << 5) | (h >> 27);
    }
  }
  // With one bucket the mask and shift are both 0 and folding would never shrink h, so the answer
  // is returned directly.
  if (numBuckets == 1) return 0;
  const uint32_t mask = numBuckets - 1;
  const int bits = std::countr_zero(numBuckets);
  while (h > mask) h = (h >> bits) ^ (h & mask);
  return h;
}

// 200 random strings of bytes 1 to 255, so none holds an inner NUL, and 200 random integers are
// inserted under each key type and bucket count, and ToArray must match the order worked out with
// referenceBucket.
TEST(HashTableOrder, EveryKeyKindAndBucketCountFollowsTheBucketRule) {
  std::mt19937_64 rng(77);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; i++) {
    std::string t;
    for (size_t n = 1 + rng() % 24; n > 0; n--) t += static_cast<char>(1 + rng() % 255);
    texts.push_back(t);
  }
  std::vector<uintptr_t> integers;
  for (int i = 0; i < 200; i++) integers.push_back(static_cast<uintptr_t>(rng()));

  for (int keyType : {HASH_STRING_KEY, HASH_ISTRING_KEY, HASH_INT_KEY}) {
    for (uint32_t numBuckets : {1u, 2u, 8u, 16u, 32u, 128u, 1024u, 65536u}) {
      HashTable* t = HashTable_Alloc(numBuckets, keyType, nullptr);
      // Expected order: buckets ascending, each chain newest first.
      std::vector<std::pair<uint32_t, int>> expected;
      std::vector<const void*> inserted;
      for (int i = 0; i < 200; i++) {
        const void* key =
            keyType == HASH_INT_KEY ? tag(integers[i]) : static_cast<const void*>(texts[i].c_str());
        if (!HashTable_Insert(t, key, nullptr)) continue;  // case-insensitive duplicates
        // The insertion index is stored negated, so an ascending sort puts later keys first within
        // a bucket, matching newest-first chains.
        expected.emplace_back(referenceBucket(keyType, key, numBuckets), -static_cast<int>(inserted.size()));
        inserted.push_back(key);
      }
      std::sort(expected.begin(), expected.end());
      const void** keys = nullptr;
      size_t count = 0;
      HashTable_ToArray(t, &keys, &count);
      ASSERT_EQ(count, expected.size());
      for (size_t i = 0; i < count; i++) {
        // Negating the stored index again recovers the position of the key in inserted.
        ASSERT_EQ(keys[i], inserted[static_cast<size_t>(-expected[i].second)])
            << "key type " << keyType << ", " << numBuckets << " buckets, position " << i;
      }
      Mem_Free(keys);
      HashTable_Free(t);
    }
  }
}

TEST_F(HashTableTest, FindOrInsertGivesTheExistingEntryOrInsertsANewOne) {
  ht = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, recordFree);
  // A null result means the key was inserted with the offered value; a non-null result means the
  // key was already there.
  EXPECT_EQ(HashTable_FindOrInsert(ht, "key", tag(1)), nullptr);
  EXPECT_EQ(HashTable_GetNumElements(ht), 1u);
  EXPECT_NE(HashTable_FindOrInsert(ht, "key", tag(2)), nullptr);
  EXPECT_NE(HashTable_FindOrInsert(ht, "key", tag(1)), nullptr);
  EXPECT_EQ(HashTable_GetNumElements(ht), 1u);
  EXPECT_TRUE(takeFreed().empty()) << "the value offered for a present key is neither stored nor freed";
  void* v = nullptr;
  ASSERT_TRUE(HashTable_Lookup(ht, "key", &v));
  EXPECT_EQ(v, tag(1));
}

// ForEach follows the same order as ToArray, here b, c, a; a nonzero return from the callback ends
// the walk and becomes ForEach's result, so a is never visited.
TEST_F(HashTableTest, ForEachVisitsInOrderAndStopsAtNonzero) {
  ht = HashTable_Alloc(16, HASH_STRING_KEY, nullptr);
  HashTable_Insert(ht, "a", tag(1));
  HashTable_Insert(ht, "b", tag(2));
  HashTable_Insert(ht, "c", tag(3));
  std::vector<std::string> seen;
  auto collect = [](const void* key, void* value, void* data) {
    auto* out = static_cast<std::vector<std::string>*>(data);
    out->push_back(static_cast<const char*>(key) + std::to_string(untag(value)));
    return 0;
  };
  EXPECT_EQ(HashTable_ForEach(ht, collect, &seen), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"b2", "c3", "a1"}));

  seen.clear();
  auto stopAtC = [](const void* key, void*, void* data) {
    static_cast<std::vector<std::string>*>(data)->push_back(static_cast<const char*>(key));
    return std::strcmp(static_cast<const char*>(key), "c") == 0 ? 42 : 0;
  };
  EXPECT_EQ(HashTable_ForEach(ht, stopAtC, &seen), 42);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
}

// Clear frees each value once, in no promised order, which is why the log is sorted before
// checking; the table stays usable afterwards.
TEST_F(HashTableTest, ClearFreesEveryValueAndLeavesTableUsable) {
  ht = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, recordFree);
  for (uintptr_t i = 0; i < 50; i++) HashTable_Insert(ht, std::to_string(i).c_str(), tag(i));
  HashTable_Clear(ht);
  EXPECT_EQ(HashTable_GetNumElements(ht), 0u);
  std::vector<uintptr_t> freed = takeFreed();
  std::sort(freed.begin(), freed.end());
  ASSERT_EQ(freed.size(), 50u);
  for (uintptr_t i = 0; i < 50; i++) EXPECT_EQ(freed[i], i);
  EXPECT_FALSE(HashTable_Lookup(ht, "3", nullptr));
  EXPECT_TRUE(HashTable_Insert(ht, "3", tag(3)));
  // HashTable_Free frees the one value left, and resetting ht stops TearDown from freeing the
  // table again.
  HashTable_Free(ht);
  ht = nullptr;
  EXPECT_EQ(takeFreed(), std::vector<uintptr_t>{3});
}

TEST(HashTableDeathTest, RejectsBadBucketCountAndKeyType) {
  // The threadsafe style runs each death check in a freshly started copy of the test binary
  // instead of forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(HashTable_Alloc(12, HASH_STRING_KEY, nullptr),
               "PANIC: HashTable_Alloc only takes powers of 2 \n");
  EXPECT_DEATH(HashTable_Alloc(0, HASH_STRING_KEY, nullptr), "only takes powers of 2");
  // Key type 5 is accepted by HashTable_Alloc, and the panic comes only with the first Insert.
  EXPECT_DEATH(
      {
        HashTable* bad = HashTable_Alloc(16, 5, nullptr);
        HashTable_Insert(bad, "k", nullptr);
      },
      "PANIC: NOT_REACHED .*:[0-9]+\n");
}

// Randomised operations against std::unordered_map; small key space so every operation meets both
// present and absent keys.
TEST_F(HashTableTest, MatchesUnorderedMapUnderRandomOperations) {
  // Runs once without and once with HASH_FLAG_ATOMIC. Of the six choices, two are lookups, and
  // freedExpected counts only replaced and deleted values, because Remove hands its value back
  // instead of freeing it.
  for (int flags :
       {HASH_STRING_KEY | HASH_FLAG_COPYKEY, HASH_STRING_KEY | HASH_FLAG_COPYKEY | HASH_FLAG_ATOMIC}) {
    HashTable* t = HashTable_Alloc(16, flags, recordFree);
    std::unordered_map<std::string, uintptr_t> model;
    // The seed depends on the flags, so the two runs follow different sequences.
    std::mt19937 rng(1234 + flags);
    uintptr_t nextValue = 1;
    size_t freedExpected = 0;
    for (int step = 0; step < 20000; step++) {
      std::string key = "k" + std::to_string(rng() % 300);
      void* v = nullptr;
      switch (rng() % 6) {
        case 0: {
          bool made = HashTable_Insert(t, key.c_str(), tag(nextValue));
          ASSERT_EQ(made, model.emplace(key, nextValue).second);
          nextValue++;
          break;
        }
        case 1: {
          bool replaced = HashTable_ReplaceOrInsert(t, key.c_str(), tag(nextValue));
          ASSERT_EQ(replaced, model.count(key) == 1);
          freedExpected += replaced;
          model[key] = nextValue++;
          break;
        }
        case 2: {
          bool removed = HashTable_Remove(t, key.c_str(), &v);
          auto it = model.find(key);
          ASSERT_EQ(removed, it != model.end());
          if (removed) {
            ASSERT_EQ(untag(v), it->second);
            model.erase(it);
          }
          break;
        }
        case 3: {
          bool removed = HashTable_Delete(t, key.c_str());
          ASSERT_EQ(removed, model.erase(key) == 1);
          freedExpected += removed;
          break;
        }
        default: {
          bool found = HashTable_Lookup(t, key.c_str(), &v);
          auto it = model.find(key);
          ASSERT_EQ(found, it != model.end());
          if (found) {
            ASSERT_EQ(untag(v), it->second);
          }
        }
      }
      ASSERT_EQ(HashTable_GetNumElements(t), model.size());
    }
    // After the run, ForEach must rebuild exactly the model's contents, and freeing the table must
    // free one value per remaining key.
    EXPECT_EQ(takeFreed().size(), freedExpected);
    std::unordered_map<std::string, uintptr_t> contents;
    HashTable_ForEach(
        t,
        [](const void* key, void* value, void* data) {
          static_cast<std::unordered_map<std::string, uintptr_t>*>(data)->emplace(
              static_cast<const char*>(key), untag(value));
          return 0;
        },
        &contents);
    EXPECT_EQ(contents, model);
    HashTable_Free(t);
    EXPECT_EQ(takeFreed().size(), model.size());
  }
}

// Eight threads released together by the barrier race to create the table in one shared slot, and
// each must get back the table that ended up there; 20 rounds vary the interleavings.
TEST(HashTableConcurrency, AllocOnceGivesEveryThreadTheSameTable) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; round++) {
    std::atomic<HashTable*> shared{nullptr};
    std::vector<HashTable*> seen(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = HashTable_AllocOnce(&shared, 128, HASH_ISTRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                                      nullptr);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(shared.load(), nullptr);
    for (HashTable* t : seen) ASSERT_EQ(t, shared.load());
    HashTable_Free(shared.load());
  }
}

// Raised before each new int and lowered in each delete, so at the end it equals the values still
// held.
std::atomic<int> g_liveValues{0};
void deleteInt(void* value) {
  delete static_cast<int*>(value);
  g_liveValues--;
}

// Because 7 and 11 share no factor with 400, each thread tries Insert and ReplaceOrInsert on all
// 400 keys. ReplaceOrInsert can also create a key, so fewer than 400 inserts may succeed.
TEST(HashTableConcurrency, AtomicTableInsertsAndReplacesFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 400;
  HashTable* t = HashTable_Alloc(32, HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, deleteInt);
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; i++) keys.push_back("key" + std::to_string(i));
  std::atomic<int> inserted{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++) {
    threads.emplace_back([&, th] {
      start.arrive_and_wait();
      for (int i = 0; i < kKeys; i++) {
        const std::string& k = keys[(i * 7 + th * 13) % kKeys];
        g_liveValues++;
        int* fresh = new int(i);
        if (HashTable_Insert(t, k.c_str(), fresh)) {
          inserted++;
        } else {
          // A rejected value is not stored by the table, so the thread deletes it itself.
          delete fresh;
          g_liveValues--;
        }
        g_liveValues++;
        HashTable_ReplaceOrInsert(t, keys[(i * 11 + th) % kKeys].c_str(), new int(-i));
        void* v = nullptr;
        // Keys are never removed, so a key this thread just tried to insert must be found.
        EXPECT_TRUE(HashTable_Lookup(t, k.c_str(), &v));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each key entered the table exactly once, and every replaced value was freed exactly once.
  EXPECT_EQ(keysOf(t).size(), static_cast<size_t>(kKeys));
  // Exactly one value per key is left live, so each replaced value was freed once through
  // deleteInt.
  EXPECT_EQ(g_liveValues.load(), kKeys);
  EXPECT_LE(inserted.load(), kKeys);
  HashTable_Free(t);
  // Freeing the table deletes all 400 remaining values through deleteInt.
  EXPECT_EQ(g_liveValues.load(), 0);
}

}  // namespace
