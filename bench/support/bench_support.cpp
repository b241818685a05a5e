/*
 * Implements the ratio reporting and the self-timing helpers the benchmarks share. RatioReporter
 * records each run's adjusted real time by name while printing as usual, runWithRatios drives
 * Google Benchmark through it, and printRatios then pairs the recorded names by prefix.
 * measureMemory re-runs the program itself and reads back the line that printPeakMemory writes.
 */
#include "bench/support/bench_support.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace benchsupport {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  ConsoleReporter::ReportRuns(runs);
}

void printRatios(const std::map<std::string, double>& times, const RatioSpec& spec) {
  const std::string ours = spec.oursPrefix;
  std::printf("\n%s\n", spec.title);
  for (const auto& [name, t] : times) {
    // A prefix test: rfind at position 0 matches only when the name starts with ours.
    if (name.rfind(ours, 0) != 0) continue;
    const std::string suffix = name.substr(ours.size());
    auto it = times.find(spec.peerPrefix + suffix);
    // Skips entries with no peer or a zero time. For example, ours 2.0 and peer 4.0 print 2.00
    // when peerOverOurs is set, and 0.50 otherwise.
    if (it == times.end() || it->second <= 0 || t <= 0) continue;
    std::printf("%-32s %6.2f\n", suffix.c_str(), spec.peerOverOurs ? it->second / t : t / it->second);
  }
}

int runWithRatios(int argc, char** argv, const RatioSpec& spec) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printRatios(reporter.times, spec);
  return 0;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void printPeakMemory(int pages) {
  std::printf("%d %ld\n", pages, peakKb());
}

bool measureMemory(const char* self, int count, long* kb, int* pages) {
  const std::string cmd = std::string("'") + self + "' --memory " + std::to_string(count);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  // Success needs both numbers read and the child to exit with status 0.
  const int got = std::fscanf(p, "%d %ld", pages, kb);
  return pclose(p) == 0 && got == 2;
}

}  // namespace benchsupport
