#pragma once

#include <string>

namespace testsupport {

// Runs a shell command (tests only: fixed tool names and quoted paths) and returns what it wrote on stdout;
// empty when it cannot be started.
std::string commandOutput(const std::string& command);

}  // namespace testsupport
