// Hash-table insert and lookup with 16 to 128 buckets and up to a few hundred copied string keys (the
// shapes of the message-property, pending-call and encoding-name tables), against std::unordered_map.
// Prints, after the usual table, the time ratio of each case (HashTable / unordered_map).
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_support.h"
#include "lib/misc/hash_table.h"

namespace {

// Times a HashTable against std::unordered_map<std::string, void*> on the same generated keys, for
// insert (a fresh table built and freed in each iteration) and lookup (one table filled before
// timing, then every key looked up). Each runs over the six (buckets, keys) argument pairs from
// sizes and reports keys per second. main hands the two name prefixes to runWithRatios for
// per-case ratios.
std::vector<std::string> makeKeys(int n) {
  std::vector<std::string> keys;
  // For even i the multiplication is unsigned and wraps modulo 2^32: i = 2 gives 5308871522 -
  // 4294967296 = 1013904226, key "1013904226.rpc". Odd i give "ZOVA_Property_1", "ZOVA_Property_3"
  // and so on.
  for (int i = 0; i < n; i++) {
    // Mixed lengths like property names and correlation ids.
    keys.push_back(i % 2 ? "ZOVA_Property_" + std::to_string(i) : std::to_string(i * 2654435761u) + ".rpc");
  }
  return keys;
}

// String keys, with copying requested, as unordered_map copies each std::string key; the stored
// values point into keys, which outlives every table.
constexpr int kFlags = HASH_STRING_KEY | HASH_FLAG_COPYKEY;

void BM_HashTable_Insert(benchmark::State& state) {
  auto keys = makeKeys(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    // Allocation and freeing sit inside the timed loop, as the map's construction and destruction
    // do.
    HashTable* ht = HashTable_Alloc(static_cast<uint32_t>(state.range(0)), kFlags, nullptr);
    for (const auto& k : keys) HashTable_Insert(ht, k.c_str(), const_cast<char*>(k.c_str()));
    benchmark::DoNotOptimize(ht);
    HashTable_Free(ht);
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_UnorderedMap_Insert(benchmark::State& state) {
  auto keys = makeKeys(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::unordered_map<std::string, void*> map;
    for (const auto& k : keys) map.emplace(k, const_cast<char*>(k.c_str()));
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_HashTable_Lookup(benchmark::State& state) {
  auto keys = makeKeys(static_cast<int>(state.range(1)));
  HashTable* ht = HashTable_Alloc(static_cast<uint32_t>(state.range(0)), kFlags, nullptr);
  for (const auto& k : keys) HashTable_Insert(ht, k.c_str(), const_cast<char*>(k.c_str()));
  // Every key was inserted beforehand, so each lookup hits.
  for (auto _ : state) {
    for (const auto& k : keys) {
      void* v = nullptr;
      benchmark::DoNotOptimize(HashTable_Lookup(ht, k.c_str(), &v));
      benchmark::DoNotOptimize(v);
    }
  }
  HashTable_Free(ht);
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_UnorderedMap_Lookup(benchmark::State& state) {
  auto keys = makeKeys(static_cast<int>(state.range(1)));
  std::unordered_map<std::string, void*> map;
  for (const auto& k : keys) map.emplace(k, const_cast<char*>(k.c_str()));
  for (auto _ : state) {
    for (const auto& k : keys) {
      auto it = map.find(k);
      benchmark::DoNotOptimize(it);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void sizes(benchmark::internal::Benchmark* b) {
  // Keys per requested bucket: 1, about 6.3, 3.1, 9.4, 2.3 and 3.9.
  for (auto [buckets, keys] : {std::pair{16, 16}, {16, 100}, {32, 100}, {32, 300}, {128, 300}, {128, 500}}) {
    b->Args({buckets, keys});
  }
}

BENCHMARK(BM_HashTable_Insert)->Apply(sizes);
BENCHMARK(BM_UnorderedMap_Insert)->Apply(sizes);
BENCHMARK(BM_HashTable_Lookup)->Apply(sizes);
BENCHMARK(BM_UnorderedMap_Lookup)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(argc, argv,
                                     {"ratio HashTable / std::unordered_map (below 1 is faster)",
                                      "BM_HashTable_", "BM_UnorderedMap_", false});
}
