// What /e costs per entry: a package of 10,000 small files (1-4 KiB each) extracted by the extract command,
// against the same bytes packed as one file, in the same run. The ratio (many files / one file) shows what
// the entries themselves cost; the goal is within 2x. The log's size is reported as a counter, so a log
// that grows faster than the entries shows. Flags: Google Benchmark's, plus --files=N (default 10000).
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "installer/bootstrapper/commands/unpack_cmd.h"
#include "installer/bootstrapper/foundation/app_state.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/log.h"
#include "installer/bootstrapper/package/bzip_package.h"

namespace fs = std::filesystem;

namespace {

size_t g_files = 10000;

struct Corpus {
  fs::path root;
  fs::path many, one;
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
    for (size_t i = 0; i < g_files; ++i) {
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

void extract(benchmark::State& state, const fs::path& package) {
  const Corpus& c = corpus();
  CAppState* s = CAppState::GetInstance();
  s->silent = true;
  const fs::path out = c.root / "ex", log = c.root / "extract.log";
  std::vector<std::string> args = {"bootstrapper", "/e", out.string(), "/P", package.string()};
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  delete s->commandLine.exchange(new CCommandLine(int(argv.size()), argv.data()));
  uintmax_t logBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::remove(log);
    CLog::GetInstance()->Open(log.string());
    state.ResumeTiming();
    CUnpackCmd cmd;
    cmd.Do();
    state.PauseTiming();
    CLog::GetInstance()->Close();
    logBytes = fs::file_size(log);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
  state.counters["log_bytes"] = double(logBytes);
  state.counters["log_bytes_per_entry"] = double(logBytes) / double(g_files);
}

void BM_SmallFiles_Extract(benchmark::State& state) {
  extract(state, corpus().many);
}
void BM_OneFile_Extract(benchmark::State& state) {
  extract(state, corpus().one);
}

BENCHMARK(BM_SmallFiles_Extract)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneFile_Extract)->Unit(benchmark::kMillisecond)->Iterations(3);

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
      {"Extraction: 10,000 small files / the same bytes as one file (goal: within 2)", "BM_SmallFiles_",
       "BM_OneFile_", false});
  if (g_built) fs::remove_all(corpus().root);
  return rc;
}
