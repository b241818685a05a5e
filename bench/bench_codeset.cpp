// Conversions by encoding name (CodeSet_ConvertToBuffer) against glibc iconv doing the same by name
// (iconv_open, iconv, iconv_close) on short, page-sized and large texts. Prints the time ratio of each
// case (ours / iconv).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <string>

#include "bench/support/bench_support.h"
#include "lib/misc/mem.h"
#include "lib/unicode/codeset.h"

namespace {

// Mostly Latin text with accents, some CJK and an emoji, as UTF-8.
std::string utf8Text(size_t bytes) {
  static const std::string sample =
      "Ersatzteil f\xC3\xBCr Bremsscheibe vorne, r\xC3\xA9"
      "f\xC3\xA9rence \xE4\xB8\xAD\xE6\x96\x87 "
      "\xF0\x9F\x9A\x97 quantity 4, price 12.50\n";
  std::string s;
  while (s.size() + sample.size() <= bytes) s += sample;
  while (s.size() < bytes) s += 'x';
  return s;
}

std::string latin1Text(size_t bytes) {
  std::string s;
  // Every seventh byte (i = 0, 7, 14, ...) is 0xE9, a byte that takes two bytes in UTF-8; the
  // others are lowercase letters.
  for (size_t i = 0; i < bytes; i++) s += static_cast<char>(i % 7 == 0 ? 0xE9 : 'a' + i % 26);
  return s;
}

std::string iconvOnce(const char* from, const char* to, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  // Room for four output bytes per input byte plus 8. iconv's result is not checked, and the
  // string is trimmed to the bytes actually written.
  std::string out(in.size() * 4 + 8, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

struct Pair {
  const char* from;
  const char* to;
};
const Pair kPairs[] = {
    {"UTF-8", "UTF-16LE"}, {"UTF-16LE", "UTF-8"}, {"UTF-16BE", "UTF-8"}, {"ISO-8859-1", "UTF-8"}};

std::string input(int pair, size_t bytes) {
  if (pair == 3) return latin1Text(bytes);
  std::string utf8 = utf8Text(bytes);
  // For pairs 1 and 2 the input is the UTF-16 form of the UTF-8 text, so its size differs from
  // `bytes`; the benchmarks therefore report `in.size()`, not the requested size.
  return pair == 0 ? utf8 : iconvOnce("UTF-8", kPairs[pair].from, utf8);
}

void BM_CodeSet_Convert(benchmark::State& state) {
  const Pair& p = kPairs[state.range(0)];
  const std::string in = input(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    char* out;
    size_t length;
    // Each call allocates a new output block, which is freed with Mem_Free in the same iteration,
    // as the iconv case frees its own.
    if (!CodeSet_ConvertToBuffer(p.from, in.data(), in.size(), p.to, CODESET_POLICY_STOP, &out, &length)) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    Mem_Free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Iconv_Convert(benchmark::State& state) {
  const Pair& p = kPairs[state.range(0)];
  const std::string in = input(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    // What a caller with two names does: open the converter, convert into a new block, close.
    iconv_t cd = iconv_open(p.to, p.from);
    size_t room = in.size() * 4 + 4;
    char* out = static_cast<char*>(std::malloc(room));
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out;
    size_t ol = room;
    // Conversion failure stops the case after releasing the block and the converter, so neither
    // leaks.
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
      state.SkipWithError("iconv failed");
      std::free(out);
      iconv_close(cd);
      break;
    }
    iconv_close(cd);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  // Registers 4 pairs × 3 sizes, 12 cases per benchmark; argument 0 is the index into kPairs and
  // argument 1 is the size in bytes.
  for (int pair = 0; pair < 4; pair++) {
    for (int bytes : {64, 4096, 262144}) b->Args({pair, bytes});
  }
}

BENCHMARK(BM_CodeSet_Convert)->Apply(sizes);
BENCHMARK(BM_Iconv_Convert)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  // The BM_CodeSet_ and BM_Iconv_ prefixes select the two benchmark families whose times are set
  // against each other for the ratio line.
  return benchsupport::runWithRatios(
      argc, argv,
      {"ratio CodeSet_ConvertToBuffer / iconv by name (below 1 is faster); pairs: 0 UTF-8>UTF-16LE, "
       "1 UTF-16LE>UTF-8, 2 UTF-16BE>UTF-8, 3 ISO-8859-1>UTF-8",
       "BM_CodeSet_", "BM_Iconv_", false});
}
