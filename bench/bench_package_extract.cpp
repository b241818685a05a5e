// What /e and /p cost per entry: a package of 10,000 small files (1-4 KiB each) extracted by the extract
// command, and the same files packed by the pack command from a manifest that names each through a reference
// (as installer configurations do), against the same bytes as one file, in the same run. The ratios (many
// files / one file) show what the entries themselves cost; the goal is within 2x. The log's size is reported
// as a counter, so a log that grows faster than the entries shows. Flags: Google Benchmark's, plus --files=N
// (default 10000).
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "installer/bootstrapper/commands/pack_cmd.h"
#include "installer/bootstrapper/commands/unpack_cmd.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/config/configuration_file.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/package/bzip_package.h"

namespace fs = std::filesystem;

namespace {

size_t g_files = 10000;

struct Corpus {
  fs::path root;
  fs::path many, one;
  // Configurations whose "Manifest.zip" names every small file, or the one file.
  fs::path manyManifest, oneManifest;
  size_t bytes = 0;
};

// Text-like content, so the blocks compress as installer payloads do.
std::string content(size_t size, uint32_t seed) {
  static const char* words[] = {"setup", "value", "module", "path", "=", "\n", "0x1f", "registry", "end"};
  std::string s;
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < size) {
    x = x * 1664525u + 1013904223u;
    s += words[(x >> 24) % 9];
    s += ' ';
  }
  s.resize(size);
  return s;
}

bool g_built = false;

const Corpus& corpus() {
  static Corpus c = [] {
    g_built = true;
    Corpus c;
    char tmpl[] = "/tmp/bench_extract.XXXXXX";
    c.root = ::mkdtemp(tmpl);
    fs::create_directory(c.root / "src");
    std::vector<std::string> paths;
    std::string all;
    std::string manifest = "[Data Store]\r\nsrc=" + (c.root / "src").string() + "\r\n\r\n[Manifest.zip]\r\n";
    for (size_t i = 0; i < g_files; ++i) {
      manifest += "file" + std::to_string(i) + "=${src}/file" + std::to_string(i) + ".txt\r\n";
      const std::string data = content(1024 + (i * 7919) % 3073, uint32_t(i));
      const fs::path p = c.root / "src" / ("file" + std::to_string(i) + ".txt");
      FILE* f = std::fopen(p.c_str(), "wb");
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
      paths.push_back(p);
      all += data;
    }
    c.bytes = all.size();
    const fs::path whole = c.root / "src.all";
    FILE* f = std::fopen(whole.c_str(), "wb");
    std::fwrite(all.data(), 1, all.size(), f);
    std::fclose(f);
    c.manyManifest = c.root / "many.cfg";
    c.oneManifest = c.root / "one.cfg";
    f = std::fopen(c.manyManifest.c_str(), "wb");
    std::fwrite(manifest.data(), 1, manifest.size(), f);
    std::fclose(f);
    const std::string one = "[Manifest.zip]\r\n" + whole.string() + "=\r\n";
    f = std::fopen(c.oneManifest.c_str(), "wb");
    std::fwrite(one.data(), 1, one.size(), f);
    std::fclose(f);
    c.many = c.root / "many.pkg";
    c.one = c.root / "one.pkg";
    CBzipPackage p;
    p.OpenPackage(c.many, CBzipPackage::kReadWrite);
    p.AddFiles(paths, nullptr, nullptr);
    p.OpenPackage(c.one, CBzipPackage::kReadWrite);
    p.AddFile(whole, nullptr, nullptr);
    p.ClosePackage();
    return c;
  }();
  return c;
}

void setCommandLine(std::vector<std::string> args) {
  args.insert(args.begin(), "bootstrapper");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  delete CAppState::GetInstance()->commandLine.exchange(new CCommandLine(int(argv.size()), argv.data()));
}

// Runs one command per iteration on a fresh output and log; `run` builds and runs the command.
template <typename Run>
void timeCommand(benchmark::State& state, const fs::path& out, Run run) {
  const Corpus& c = corpus();
  CAppState* s = CAppState::GetInstance();
  s->silent = true;
  if (!s->configuration.load()) s->configuration = new CConfigurationFile();
  const fs::path log = c.root / "command.log";
  uintmax_t logBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::remove(log);
    CLog::GetInstance()->Open(log.string());
    state.ResumeTiming();
    run();
    state.PauseTiming();
    CLog::GetInstance()->Close();
    logBytes = fs::file_size(log);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
  state.counters["log_bytes"] = double(logBytes);
  state.counters["log_bytes_per_entry"] = double(logBytes) / double(g_files);
}

void extract(benchmark::State& state, const fs::path& package) {
  const fs::path out = corpus().root / "ex";
  setCommandLine({"/e", out.string(), "/P", package.string()});
  timeCommand(state, out, [] {
    CUnpackCmd cmd;
    cmd.Do();
  });
}

// /p /X onto a fresh plain package: the manifest's keys resolved through the configuration, then packed.
void pack(benchmark::State& state, const fs::path& manifest) {
  const fs::path out = corpus().root / "packed.pkg";
  setCommandLine({"/p", out.string(), "/X", "/c", manifest.string()});
  timeCommand(state, out, [] {
    CPackCmd cmd;
    cmd.Do();
  });
}

void BM_SmallFiles_Extract(benchmark::State& state) {
  extract(state, corpus().many);
}
void BM_OneFile_Extract(benchmark::State& state) {
  extract(state, corpus().one);
}
void BM_SmallFiles_Pack(benchmark::State& state) {
  pack(state, corpus().manyManifest);
}
void BM_OneFile_Pack(benchmark::State& state) {
  pack(state, corpus().oneManifest);
}

BENCHMARK(BM_SmallFiles_Extract)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneFile_Extract)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SmallFiles_Pack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneFile_Pack)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (!std::strncmp(argv[i], "--files=", 8))
      g_files = std::strtoul(argv[i] + 8, nullptr, 10);
    else
      rest.push_back(argv[i]);
  }
  int n = int(rest.size());
  const int rc = benchsupport::runWithRatios(
      n, rest.data(),
      {"Extraction and packing: 10,000 small files / the same bytes as one file (goal: within 2)",
       "BM_SmallFiles_", "BM_OneFile_", false});
  if (g_built) fs::remove_all(corpus().root);
  return rc;
}
