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

}  // namespace benchsupport
