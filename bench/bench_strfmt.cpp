// Str_Vsnprintf against glibc's snprintf on a mix of formats shaped like the libraries' own (log and panic
// texts, private addresses, message ids, the message dump, code-page names), into a fixed buffer.
// Prints, after the usual table, the time ratio of each case and of the whole mix (ours / glibc).
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "lib/string/str.h"

namespace {

// A varargs wrapper, so that Str_Vsnprintf fits the Formatter signature that glibc's wrapper also
// has. Str_Vsnprintf takes the address of the buffer pointer, not the pointer itself.
int ours(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = Str_Vsnprintf(&buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// Has the same shape as ours and forwards its va_list to std::vsnprintf.
int glibc(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

using Formatter = int (*)(char*, size_t, const char*, ...);

// kPath and kLong are shared by the shapes. kLong holds no conversion, so it times a long %s copy.
const char* kPath = "/build/src/apps/zova/lib/connection_io.cpp";
const char* kLong =
    "An unusually long property value that is copied as a whole into the message dump, with no "
    "conversion inside it at all.";

// One case per shape; each returns the formatter's result so nothing is optimised away.
struct Shape {
  // The name becomes the suffix after "Ours/" or "Glibc/".
  const char* name;
  // The formatter is passed in, so each shape's call is written once and run by both sides.
  int (*run)(Formatter f, char* buf, size_t size);
};

// These lambdas capture nothing, so they convert to the plain function pointer that run holds.
const Shape kShapes[] = {
    {"int", [](Formatter f, char* b, size_t n) { return f(b, n, "%d", 1234567); }},
    {"literal",
     [](Formatter f, char* b, size_t n) {
       return f(b, n, "ZOVA_ConnectionConnectTo: connection established, waiting for the broker\n");
     }},
    {"panic_text",
     [](Formatter f, char* b, size_t n) {
       // The u suffix gives %x the unsigned int it reads.
       return f(b, n, "%s:%d Buffer too small 0x%x\n", kPath, 213, 0x5a3f21c0u);
     }},
    {"address",
     [](Formatter f, char* b, size_t n) { return f(b, n, "public.zova.%x.%x", 0x3a7f1u, 0x9c2bu); }},
    {"message_id",
     [](Formatter f, char* b, size_t n) {
       // %llu and %llx read unsigned long long, hence the ULL suffixes.
       return f(b, n, "%llu.%llx.%llx", 4711ULL, 0x0123456789abcdefULL, 0xfedcba9876543210ULL);
     }},
    {"dump_line",
     [](Formatter f, char* b, size_t n) {
       return f(b, n, "    \"%s\" : %d\n  Data Type: %s\n", "retryCount", -42, "application/x-kxdr");
     }},
    {"padded", [](Formatter f, char* b,
                  size_t n) { return f(b, n, "%-12s|%6d|%08x|%5.2s", "name", 77, 0xbeefu, "xyz"); }},
    {"long_string", [](Formatter f, char* b, size_t n) { return f(b, n, "\"%s\"\n", kLong); }},
    {"code_page", [](Formatter f, char* b, size_t n) { return f(b, n, "windows-%u", 1252u); }},
    {"float", [](Formatter f, char* b, size_t n) { return f(b, n, "%f %.3f", 2.5, 1234.56789); }},
    {"float_g", [](Formatter f, char* b, size_t n) { return f(b, n, "%g", 0.000123456); }},
};

// Every shape's output is well under 256 bytes (the longest is kLong in quotes, about 123), so
// truncation is never timed.
void BM_Format(benchmark::State& state, Formatter f, int shape) {
  char buf[256];
  for (auto _ : state) {
    // ClobberMemory makes the writes into buf count as observed, so the formatting cannot be
    // optimised out.
    benchmark::DoNotOptimize(kShapes[shape].run(f, buf, sizeof buf));
    benchmark::ClobberMemory();
  }
}

// Each iteration formats all 11 shapes once.
void BM_Mix(benchmark::State& state, Formatter f) {
  char buf[256];
  for (auto _ : state) {
    for (const Shape& s : kShapes) {
      benchmark::DoNotOptimize(s.run(f, buf, sizeof buf));
      benchmark::ClobberMemory();
    }
  }
  // Items are iterations × 11, so items per second is formats per second across the mix.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kShapes)));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < static_cast<int>(std::size(kShapes)); ++i) {
    // RegisterBenchmark passes the formatter and index on to BM_Format. The two names differ only
    // in the prefix, and those prefixes are what runWithRatios is given.
    benchmark::RegisterBenchmark((std::string("Ours/") + kShapes[i].name).c_str(), BM_Format, ours, i);
    benchmark::RegisterBenchmark((std::string("Glibc/") + kShapes[i].name).c_str(), BM_Format, glibc, i);
  }
  benchmark::RegisterBenchmark("Ours/mix", BM_Mix, ours);
  benchmark::RegisterBenchmark("Glibc/mix", BM_Mix, glibc);
  return benchsupport::runWithRatios(
      argc, argv, {"ratio Str_Vsnprintf / glibc snprintf (below 1 is faster)", "Ours/", "Glibc/", false});
}
