/*
 * Computes reference values by running the openssl command on input written to a file in a fresh
 * TempDir. The result is read back from an output file, so the bytes come out whole instead of
 * through a pipe.
 */
#include "tests/support/openssl_vectors.h"

#include <stdexcept>

#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace testsupport {

namespace {

std::string runOpenssl(std::vector<std::string> args, const std::string& input) {
  TempDir dir;
  writeFile(dir / "in", input);
  // runProgram uses execv without a PATH search, so argv[0] must be the program's full path.
  args.insert(args.begin(), "/usr/bin/openssl");
  args.insert(args.end(), {"-in", (dir / "in").string(), "-out", (dir / "out").string()});
  const ProgramRun run = runProgram(args);
  // openssl's error stream is put in the exception's message to show why it failed.
  if (run.exitStatus != 0) throw std::runtime_error("openssl failed: " + run.err);
  return readFile(dir / "out");
}

}  // namespace

std::string opensslAes128Cbc(const std::string& plain, const std::string& keyHex, const std::string& ivHex,
                             bool pad) {
  std::vector<std::string> args{"enc", "-aes-128-cbc", "-K", keyHex, "-iv", ivHex};
  if (!pad) args.push_back("-nopad");
  return runOpenssl(args, plain);
}

std::string opensslBase64(const std::string& bytes) {
  // Even with -A, the single line ends with a newline; it is stripped just below.
  std::string out = runOpenssl({"base64", "-A"}, bytes);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace testsupport
