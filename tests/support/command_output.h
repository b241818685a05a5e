#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// Runs a shell command (tests only: fixed tool names and quoted paths) and returns what it wrote on stdout;
// empty when it cannot be started.
std::string commandOutput(const std::string& command);

// Runs a shell command the same way and returns its exit status; -1 when it did not end normally.
int commandStatus(const std::string& command);

// `s` in single quotes, for a path or text on such a command line (tests hold no single quote in them).
std::string shellQuoted(const std::string& s);

// Whether `text` (a command's output, a file, a message) holds `part`.
bool contains(const std::string& text, const std::string& part);

// How many times `part` stands in `text`, overlapping ones counted.
std::size_t occurrences(const std::string& text, const std::string& part);

}  // namespace testsupport
