#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/wait_until.h"

namespace testsupport {

// What a fake opener saw and fetched.
struct OpenedLink {
  std::vector<std::string> args;         // its arguments, the link first
  std::vector<std::string> environment;  // its environment, NAME=value
  int status = 0;  // HTTP status of its fetch (a redirect is not followed); 0 when it did not fetch or failed
  std::map<std::string, std::string> headers;  // response headers, names in lower case
  std::string body;                            // the page's bytes as served
  std::string fetchError;                      // why the fetch failed, if it did
  // The page read as a browser reads it (Python's html.parser, the charset of the Content-Type):
  std::map<std::string, std::string> form;    // attributes of the first form (method, action, accept-charset)
  std::map<std::string, std::string> fields;  // hidden fields, name to decoded value (UTF-8)
  std::string script;                         // the text of the first script element
  std::string scriptHash;                     // "sha256-" + base64 of the script's SHA-256
};

// A stand-in for the desktop opener: a Python script that records its arguments and, by mode, fetches the
// link with urllib and parses the page, or fails at once. Set its path as the opener setting.
class FakeOpener {
 public:
  enum class Mode { Fetch, RecordOnly, Fail };

  explicit FakeOpener(Mode mode = Mode::Fetch);
  ~FakeOpener();
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  const std::filesystem::path& path() const { return script_; }
  // Waits for the next run of the opener to finish its record; false on time-out.
  bool waitForRun(OpenedLink* out, std::chrono::milliseconds timeout = testsupport::kPatientWait);
  // How many runs have finished so far.
  int runs() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path script_;
  int taken_ = 0;
};

}  // namespace testsupport
