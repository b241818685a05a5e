// The counter-text loader on definition files of 2,000 and 20,000 counters (a name and a help text each):
// one load into a private registry store and the unload that takes it back. There is no other loader on
// this platform to race, so the peer is the loader itself at a tenth of the size: the printed ratio (20,000
// against 2,000) is about 10 while the work grows linearly, and would be about 100 for a read that goes
// over the file once per counter.
//
// The same for the [languages] section: one language listed 2,000 and 200,000 times (a 2.4 MB file), and
// 2,000 and 60,000 distinct languages with a name and a help text each; every file stays inside the 4 MiB
// a counter file may have, and each load or unload reads and writes the store once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/support/bench_support.h"
#include "platform/perfcounter/counter_text.h"

namespace {

namespace fs = std::filesystem;

// A private folder for the definition files and the registry store, removed at the end.
struct Workspace {
  fs::path dir;
  Workspace() {
    char tmpl[] = "/tmp/bench-perfcounter-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    ::setenv("PLATFORM_REGISTRY_ROOT", (dir / "registry").c_str(), 1);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// Writes kvPerfmon-<n>.ini and its header; returns the load command line.
std::string writeDefinition(int counters) {
  const fs::path dir = workspace().dir;
  const std::string base = "kvPerfmon-" + std::to_string(counters);
  std::ofstream ini(dir / (base + ".ini")), header(dir / (base + ".h"));
  ini << "[info]\ndrivername=Korvane\nsymbolfile=" << base << ".h\n[languages]\n009=English\n[text]\n";
  for (int i = 0; i < counters; ++i) {
    ini << "KV_COUNTER_" << i << "_009_NAME=Counter " << i << "\n";
    ini << "KV_COUNTER_" << i << "_009_HELP=Share of the time counter " << i << " was busy.\n";
    header << "#define KV_COUNTER_" << i << " " << 2 * i << "\n";
  }
  return "perfmon " + (dir / (base + ".ini")).string();
}

// Writes a definition of three counters whose [languages] section lists `count` ids: the one id 009 again
// and again, or as many distinct ids (each with its texts); returns the load command line.
std::string writeLanguages(int count, bool distinct) {
  const fs::path dir = workspace().dir;
  const std::string base = std::string(distinct ? "distinct-" : "repeated-") + std::to_string(count);
  std::ofstream ini(dir / (base + ".ini")), header(dir / (base + ".h"));
  ini << "[info]\ndrivername=Korvane\nsymbolfile=" << base << ".h\n[languages]\n";
  char id[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(id, sizeof id, "%04x", distinct ? i : 9);
    ini << id << "=English\n";
  }
  ini << "[text]\n";
  for (int i = 0; i < (distinct ? count : 1); ++i) {
    std::snprintf(id, sizeof id, "%04x", distinct ? i : 9);
    ini << "KV_OBJ_" << id << "_NAME=Object\nKV_OBJ_" << id << "_HELP=Help\n";
  }
  header << "#define KV_OBJ 0\n";
  return "perfmon " + (dir / (base + ".ini")).string();
}

void loadAndUnload(benchmark::State& state, const std::string& commandLine, int64_t items) {
  for (auto _ : state) {
    if (platform::perfcounter::loadTextStrings(commandLine, true) != 0 ||
        platform::perfcounter::unloadTextStrings("unlodctr Korvane", true) != 0) {
      state.SkipWithError("the load or unload failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * items);
}

void BM_LoadAndUnload(benchmark::State& state) {
  loadAndUnload(state, writeDefinition(static_cast<int>(state.range(0))), state.range(0));
}
BENCHMARK(BM_LoadAndUnload)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_RepeatedLanguage(benchmark::State& state) {
  loadAndUnload(state, writeLanguages(static_cast<int>(state.range(0)), false), state.range(0));
}
BENCHMARK(BM_RepeatedLanguage)->Arg(2000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_DistinctLanguages(benchmark::State& state) {
  loadAndUnload(state, writeLanguages(static_cast<int>(state.range(0)), true), state.range(0));
}
BENCHMARK(BM_DistinctLanguages)->Arg(2000)->Arg(60000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto small = reporter.times.find("BM_LoadAndUnload/2000");
  const auto large = reporter.times.find("BM_LoadAndUnload/20000");
  if (small != reporter.times.end() && large != reporter.times.end() && small->second > 0) {
    std::printf(
        "\nLoad and unload, 20,000 counters: %.0f ms; against 2,000 counters: %.1f times the time "
        "(10 is linear)\n",
        large->second, large->second / small->second);
  }
  for (const char* name : {"BM_RepeatedLanguage/200000", "BM_DistinctLanguages/60000"}) {
    const auto t = reporter.times.find(name);
    if (t != reporter.times.end()) std::printf("%s: load and unload %.0f ms\n", name, t->second);
  }
  return 0;
}
