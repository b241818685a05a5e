#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Creates a private folder (mkdtemp, 0700) and points HOME, the XDG folders, TMPDIR-independent
// runtime folder and the registry root at it, so no test touches the real user's files.
// Idempotent; returns the folder.
const std::filesystem::path& setUpPrivateEnvironment();

// A fresh temporary folder inside the private environment, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The path an environment variable ctest sets names, joined with `relative` (when not empty); throws
// std::runtime_error naming the variable and what it must name (`names`) when it is not set or empty, or
// when nothing is at the path, so that a suite run by hand fails with that message instead of crashing or
// reading a file of the same name elsewhere.
std::filesystem::path pathFromEnvironment(const char* variable, const std::string& relative,
                                          const char* names);
// The fixture folder of the suites (TEST_FIXTURES_DIR) joined with `relative`.
std::filesystem::path fixturePath(const std::string& relative);
// The source tree (TEST_SOURCE_DIR) joined with `relative`.
std::filesystem::path sourcePath(const std::string& relative);
// The talvik program of the build (TALVIK_BIN).
std::string talvikProgram();

// Reads a whole file into a string (binary); throws std::runtime_error when it cannot be read.
std::string readFile(const std::filesystem::path& p);
// Writes a whole file (binary, truncating); throws std::runtime_error on failure.
void writeFile(const std::filesystem::path& p, const std::string& data);

}  // namespace testsupport
