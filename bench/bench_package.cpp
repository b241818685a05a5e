// Pack and extract throughput of the package format with the block pool, against the command-line
// peers on the same files: bzip2 -9 / bzip2 -d (one thread) and lbzip2 -9 / lbzip2 -d (all cores).
// The corpus is generated here: text, structured binary records and incompressible bytes, in files of
// 8 MiB. Flags: --size-mb=N (default 200), --file-mb=N (default 8), --threads=N (default: all cores),
// --single (also time one thread of our own).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "installer/bootstrapper/package/block_pool.h"
#include "installer/bootstrapper/package/bzip_package.h"

namespace fs = std::filesystem;

namespace {

// Writes a reproducible corpus of generated files into a temporary directory. It then times
// packing and extracting that corpus through CBzipPackage at the block pool's parallelism, and
// also at one thread with --single. It times bzip2 and lbzip2 compressing and decompressing each
// file through the shell. Wall time comes from steady_clock; CPU time comes from getrusage, of
// this process for the package and of reaped children for the tools. Each Result feeds a MB/s
// line, and tool runs that packed feed a time ratio against the pool run.
struct Rng {
  uint64_t s;
  // The state must not start at zero, since shifts and xors of zero stay zero; main seeds it
  // nonzero. Each draw returns bits 16 to 47 of the state.
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return uint32_t(s >> 16);
  }
};

// Text with a skewed vocabulary, as configuration files, scripts and logs are.
void appendText(std::string& out, size_t n, Rng& r) {
  static const char* words[] = {"the",     "package", "install",  "version", "file",  "value",    "setting",
                                "korvane", "module",  "error",    "return",  "local", "function", "end",
                                "if",      "then",    "registry", "path",    "0x1f",  "true",     "false"};
  const size_t target = out.size() + n;
  while (out.size() < target) {
    const uint32_t x = r.next();
    // Roughly one draw in seven picks from the whole list and the rest from the first six words,
    // which skews the vocabulary.
    const size_t w = (x % 7 == 0) ? (x >> 8) % 21 : (x >> 8) % 6;
    out += words[w];
    // Low four bits zero (1 in 16) ends a line; otherwise bits 4 and 5 zero (1 in 4 of the rest)
    // writes " = ".
    out += (x & 0xF) == 0 ? "\n" : (x & 0x30) == 0 ? " = " : " ";
    // One draw in 1024 also appends the draw itself in decimal.
    if ((x & 0x3FF) == 1) out += std::to_string(x);
  }
  // The last word can overshoot, so the string is cut back to exactly n new bytes.
  out.resize(target);
}

// Records with small integers and repeated opcodes, as program code and tables are.
void appendBinary(std::string& out, size_t n, Rng& r) {
  static const uint8_t ops[] = {0x48, 0x89, 0x8b, 0xe8, 0xc3, 0x55, 0x0f, 0x1f, 0x44, 0x00, 0xff, 0x85};
  const size_t target = out.size() + n;
  while (out.size() < target) {
    const uint32_t x = r.next();
    // The two opcode picks use different bits of x, so they vary independently.
    out += char(ops[x % 12]);
    out += char(ops[(x >> 4) % 12]);
    // Bit 8 adds two bytes of x's in-memory form; bits 12 to 14 all clear (1 in 8) adds four zero
    // bytes.
    if (x & 0x100) out.append(reinterpret_cast<const char*>(&x), 2);
    if ((x & 0x7000) == 0) out.append(4, '\0');
  }
  out.resize(target);
}

void appendRandom(std::string& out, size_t n, Rng& r) {
  const size_t target = out.size() + n;
  while (out.size() < target) {
    const uint32_t x = r.next();
    // Four bytes per draw; the resize below drops the surplus of the last one.
    out.append(reinterpret_cast<const char*>(&x), 4);
  }
  out.resize(target);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool run(const std::string& cmd) {
  // std::system runs the command through the shell; any nonzero status, including a tool that is
  // not installed, counts as failure.
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    return false;
  }
  return true;
}

struct Result {
  double pack = 0, extract = 0;
  double packCpu = 0, extractCpu = 0;  // user+system seconds of all threads or child processes
};

double cpuSeconds(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  // Seconds and microseconds are summed separately and then combined.
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double loadAverage() {
  double l[1] = {0};
  // The one-minute load average, or -1 when getloadavg fails.
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t sizeMb = 200;
  unsigned threads = 0;
  bool single = false;
  size_t fileMb = 8;
  for (int i = 1; i < argc; ++i) {
    // strtoul yields 0 for non-numeric text; threads 0 keeps the pool's own setting, and a file
    // size of 0 is raised to 1 MiB below.
    if (!std::strncmp(argv[i], "--size-mb=", 10))
      sizeMb = std::strtoul(argv[i] + 10, nullptr, 10);
    else if (!std::strncmp(argv[i], "--threads=", 10))
      threads = unsigned(std::strtoul(argv[i] + 10, nullptr, 10));
    else if (!std::strcmp(argv[i], "--single"))
      single = true;
    else if (!std::strncmp(argv[i], "--file-mb=", 10))
      fileMb = std::strtoul(argv[i] + 10, nullptr, 10);
  }
  if (threads) package::setBlockParallelism(threads);

  char tmpl[] = "/tmp/bench_package.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path corpus = dir / "corpus";
  fs::create_directories(corpus);

  // The corpus: 8 MiB files, each a mix of text (50%), binary records (35%) and random bytes (15%).
  const size_t fileSize = std::max<size_t>(fileMb, 1) << 20;
  // With the defaults (200 and 8) that is 25 files of 8 MiB; with --size-mb=10 the files are 8 and
  // 2 MiB, as the last takes total - done.
  const size_t total = sizeMb << 20;
  std::vector<fs::path> files;
  // A fixed seed, so every run writes the same corpus.
  Rng r{0x9E3779B97F4A7C15ull};
  for (size_t done = 0, i = 0; done < total; done += fileSize, ++i) {
    std::string data;
    data.reserve(fileSize);
    while (data.size() < std::min(fileSize, total - done)) {
      // Parts of up to 256 KiB, each picking its kind anew: pick below 50 gives text, below 85
      // binary, the rest random, hence 50/35/15.
      const size_t part = std::min<size_t>(256 << 10, std::min(fileSize, total - done) - data.size());
      const uint32_t pick = r.next() % 100;
      if (pick < 50)
        appendText(data, part, r);
      else if (pick < 85)
        appendBinary(data, part, r);
      else
        appendRandom(data, part, r);
    }
    files.push_back(corpus / ("file" + std::to_string(i) + ".bin"));
    FILE* f = std::fopen(files.back().c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  const double mb = double(total) / (1 << 20);
  std::printf("corpus: %.0f MiB in %zu files, %u cores, pool of %u, load average %.1f\n", mb, files.size(),
              std::thread::hardware_concurrency(), package::blockParallelism(), loadAverage());

  auto ours = [&](unsigned parallelism) {
    package::setBlockParallelism(parallelism);
    Result res;
    const fs::path pkg = dir / "bench.pkg";
    fs::remove(pkg);
    double t = now();
    // RUSAGE_SELF counts every thread of this process, so the pool's workers are included.
    double c = cpuSeconds(RUSAGE_SELF);
    {
      CBzipPackage p;
      p.OpenPackage(pkg, CBzipPackage::kReadWrite);
      std::vector<std::string> paths(files.begin(), files.end());
      p.AddFiles(paths, nullptr, nullptr);
    }
    res.pack = now() - t;
    res.packCpu = cpuSeconds(RUSAGE_SELF) - c;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    t = now();
    c = cpuSeconds(RUSAGE_SELF);
    {
      CBzipPackage p;
      p.OpenPackage(pkg, CBzipPackage::kReadOnly);
      std::vector<std::pair<std::string, int>> outputs;
      // Each listed name gets an output file opened with mode 0600; every descriptor is closed
      // once GetFiles returns.
      for (const auto& name : p.ListFilenames())
        outputs.emplace_back(name,
                             ::open((out / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      p.GetFiles(outputs, nullptr, nullptr);
      for (auto& [name, fd] : outputs) ::close(fd);
    }
    res.extract = now() - t;
    res.extractCpu = cpuSeconds(RUSAGE_SELF) - c;
    std::printf("  package size %.1f MiB (%.1f%%)\n", double(fs::file_size(pkg)) / (1 << 20),
                100.0 * double(fs::file_size(pkg)) / double(total));
    fs::remove_all(out);
    return res;
  };
  auto peer = [&](const char* tool) {
    Result res;
    double t = now();
    double c = cpuSeconds(RUSAGE_CHILDREN);
    // Files run one after another through the shell; on the first failure the result returns with
    // that phase's time still zero.
    for (const auto& f : files)
      if (!run(std::string(tool) + " -9 -c '" + f.string() + "' > '" + f.string() + ".bz2'")) return res;
    res.pack = now() - t;
    res.packCpu = cpuSeconds(RUSAGE_CHILDREN) - c;
    t = now();
    c = cpuSeconds(RUSAGE_CHILDREN);
    for (const auto& f : files)
      if (!run(std::string(tool) + " -d -c '" + f.string() + ".bz2' > '" + f.string() + ".out'")) return res;
    res.extract = now() - t;
    res.extractCpu = cpuSeconds(RUSAGE_CHILDREN) - c;
    for (const auto& f : files) {
      fs::remove(f.string() + ".bz2");
      fs::remove(f.string() + ".out");
    }
    return res;
  };

  // The reported pool is the --threads value or, without it, the pool's own default.
  const unsigned pool = threads ? threads : package::blockParallelism();
  std::printf("package, pool of %u:\n", pool);
  const Result mine = ours(pool);
  Result one;
  if (single) {
    std::printf("package, one thread:\n");
    one = ours(1);
  }
  const Result bz = peer("bzip2");
  const Result lbz = peer("lbzip2");
  fs::remove_all(dir);
  // Other work on the machine takes cores from the parallel runs; the load says how much.
  std::printf("load average at the end: %.1f\n", loadAverage());

  auto line = [&](const char* what, const Result& x) {
    // A pack time of zero skips the row: the one-thread row without --single, or a tool whose
    // packing failed.
    if (x.pack > 0)
      std::printf("%-22s pack %7.1f MB/s (cpu %5.1f s)   extract %7.1f MB/s (cpu %5.1f s)\n", what,
                  mb / x.pack, x.packCpu, mb / x.extract, x.extractCpu);
  };
  line("package (pool)", mine);
  line("package (one thread)", one);
  line("bzip2 -9 / -d", bz);
  line("lbzip2 -9 / -d", lbz);
  // Time ratios, above 1 when ours is faster: bzip2 packing in 30 s against 5 s for the pool
  // prints 6.00x.
  if (bz.pack > 0)
    std::printf("ratio vs bzip2:  pack %.2fx  extract %.2fx  (goal >= 6x on 8 cores)\n", bz.pack / mine.pack,
                bz.extract / mine.extract);
  if (lbz.pack > 0)
    std::printf("ratio vs lbzip2: pack %.2fx  extract %.2fx\n", lbz.pack / mine.pack,
                lbz.extract / mine.extract);
  return 0;
}
