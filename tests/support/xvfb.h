#pragma once

// The start of a shell command that runs what follows under an X server of its own.

#include <unistd.h>

#include <string>

namespace testsupport {

// "xvfb-run -n N -a": xvfb-run's search for a free display starts at N, which differs from one test process
// to the next. Searches that all start at the same number race for it when tests run side by side, and a
// program may then meet another test's server, which refuses it ("could not connect to display").
inline std::string xvfbRun() {
  return "xvfb-run -n " + std::to_string(200 + ::getpid() % 20000) + " -a";
}

}  // namespace testsupport
