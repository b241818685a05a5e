#pragma once

// The shell's open verb for web links: the desktop opener (xdg-open unless a setting names another program)
// started with an argument vector, never through a shell, with the link as its one argument.

#include <chrono>
#include <string>

namespace platform::web {

enum class OpenStatus {
  Started,     // the opener runs, or ended at once with success
  NotWebLink,  // only http and https links are opened (openLocalFile: only an existing file by absolute path)
  Missing,     // the opener program cannot be started
  Failed,      // the opener ended at once with a failure
};

// Starts `opener` (a program name looked up in PATH, or a path) with `url`. Waits up to `settle` to see
// whether it fails at once; an opener still running then is left to run and reaped when it ends (by one
// thread for all such openers).
// `why` gets a one-line reason when the status is not Started.
OpenStatus openWebLink(const std::string& opener, const std::string& url, std::string* why = nullptr,
                       std::chrono::milliseconds settle = std::chrono::milliseconds(1000));

// The open verb for a local file (a script or document): starts `opener` the same way with `path`, which
// must be an absolute path ("/" first, so never read as an option) of an existing regular file.
OpenStatus openLocalFile(const std::string& opener, const std::string& path, std::string* why = nullptr,
                         std::chrono::milliseconds settle = std::chrono::milliseconds(1000));

// True for an "http://" or "https://" link (the scheme in any letter case) without control characters or
// blanks.
bool isWebLink(const std::string& url);

}  // namespace platform::web
