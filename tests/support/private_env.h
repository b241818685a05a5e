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

// The fixture folder of the suites (TEST_FIXTURES_DIR, which ctest sets) joined with `relative`; throws
// std::runtime_error saying so when the variable is not set or empty, or when the folder it names holds
// nothing at `relative`, so that a suite run by hand fails with that message instead of crashing or reading
// a file of the same name elsewhere.
std::filesystem::path fixturePath(const std::string& relative);

// Reads a whole file into a string (binary); throws std::runtime_error when it cannot be read.
std::string readFile(const std::filesystem::path& p);
// Writes a whole file (binary, truncating); throws std::runtime_error on failure.
void writeFile(const std::filesystem::path& p, const std::string& data);

}  // namespace testsupport
