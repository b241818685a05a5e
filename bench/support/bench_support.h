#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace benchsupport {

// What a benchmark program compares: every run named oursPrefix + X is paired with peerPrefix + X.
struct RatioSpec {
  const char* title;       // heading printed above the ratio table
  const char* oursPrefix;  // e.g. "BM_HashTable_"
  const char* peerPrefix;  // e.g. "BM_UnorderedMap_"
  bool peerOverOurs;       // print peer time / our time (a speed-up) instead of our time / peer time
};

// Console output as usual, plus the times kept for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  std::map<std::string, double> times;
};

void printRatios(const std::map<std::string, double>& times, const RatioSpec& spec);

// Initialises Google Benchmark with the command line, runs what it selects and prints the ratio table.
int runWithRatios(int argc, char** argv, const RatioSpec& spec);

// For the programs that time whole runs themselves (the report benchmarks) rather than through Google
// Benchmark.

// Seconds on the steady clock.
double now();
// Peak resident memory of this process so far, in KiB.
long peakKb();

// Calls fn once to warm up, then again until `seconds` have passed and it ran at least three times; returns
// seconds per call.
template <typename F>
double timeIt(F fn, double seconds = 1.0) {
  fn();
  int n = 0;
  const double start = now();
  double t = start;
  while (t - start < seconds || n < 3) {
    fn();
    ++n;
    t = now();
  }
  return (t - start) / n;
}

// Peak memory is measured in a fresh process: the program runs itself again as `self --memory count`, which
// does one run and ends with printPeakMemory; measureMemory reads that line back. False when the child
// failed.
void printPeakMemory(int pages);
bool measureMemory(const char* self, int count, long* kb, int* pages);

}  // namespace benchsupport
