// Masking secret values in log lines: 10 to 10,000 registered values over lines of 200 bytes to 64 KiB, some
// holding a value, against the plain way (std::string::find and replace for each value in turn). Also the
// cost of registering values one at a time with a masked line after each, as a run saving many stored
// settings does. Prints the time ratio of each case (ours / per-value find).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/values/value_text.h"

namespace {

std::vector<std::string> makeSecrets(int n) {
  std::mt19937 random(7);
  const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::string> secrets;
  for (int i = 0; i < n; ++i) {
    std::string s;
    const int length = 8 + static_cast<int>(random() % 17);
    for (int k = 0; k < length; ++k) s += letters[random() % (sizeof letters - 1)];
    secrets.push_back(s);
  }
  return secrets;
}

// A line of log-like text with a secret every 2 KiB.
std::string makeLine(size_t length, const std::vector<std::string>& secrets) {
  std::string line;
  size_t next = 0;
  while (line.size() < length) {
    line += "CBootstrapCmd::RunOperation: Operation 'Step' completed with return code 65536; ";
    if (line.size() / 2048 > next) line += secrets[next++ % secrets.size()];
  }
  line.resize(length);
  return line;
}

std::string maskByFind(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1))
      text.replace(at, secret.size(), kMaskedValue);
  }
  return text;
}

void BM_Ours_Mask(benchmark::State& state) {
  ClearSecretValuesForTesting();
  const auto secrets = makeSecrets(static_cast<int>(state.range(0)));
  for (const auto& s : secrets) RegisterSecretValue(s);
  const std::string line = makeLine(static_cast<size_t>(state.range(1)), secrets);
  for (auto _ : state) benchmark::DoNotOptimize(MaskSecretValues(line));
  state.SetBytesProcessed(state.iterations() * state.range(1));
  ClearSecretValuesForTesting();
}

void BM_Find_Mask(benchmark::State& state) {
  const auto secrets = makeSecrets(static_cast<int>(state.range(0)));
  const std::string line = makeLine(static_cast<size_t>(state.range(1)), secrets);
  for (auto _ : state) benchmark::DoNotOptimize(maskByFind(line, secrets));
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

// Registering each value, then masking one 200-byte line, as SaveSetting does.
void BM_Ours_RegisterEach(benchmark::State& state) {
  const auto secrets = makeSecrets(static_cast<int>(state.range(0)));
  const std::string line = makeLine(200, secrets);
  for (auto _ : state) {
    ClearSecretValuesForTesting();
    for (const auto& s : secrets) {
      RegisterSecretValue(s);
      benchmark::DoNotOptimize(MaskSecretValues(line));
    }
  }
  ClearSecretValuesForTesting();
}

void BM_Find_RegisterEach(benchmark::State& state) {
  const auto secrets = makeSecrets(static_cast<int>(state.range(0)));
  const std::string line = makeLine(200, secrets);
  for (auto _ : state) {
    std::vector<std::string> registered;
    for (const auto& s : secrets) {
      registered.push_back(s);
      benchmark::DoNotOptimize(maskByFind(line, registered));
    }
  }
}

void maskSizes(benchmark::internal::Benchmark* b) {
  for (int secrets : {10, 100, 1000, 10000}) {
    for (int length : {200, 4096, 65536}) b->Args({secrets, length});
  }
}

BENCHMARK(BM_Ours_Mask)->Apply(maskSizes);
BENCHMARK(BM_Find_Mask)->Apply(maskSizes);
BENCHMARK(BM_Ours_RegisterEach)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find_RegisterEach)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(
      argc, argv, {"ratio masking / find per value (below 1 is faster)", "BM_Ours_", "BM_Find_", false});
}
