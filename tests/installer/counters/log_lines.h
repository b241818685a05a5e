#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quentatest {

// The messages of an install log, in order, after checking every line's form: "YYYY-MM-DD HH:MM:SS| perfMon|
// " before the message and CR LF after it. A line of another form is returned whole, prefixed with "BAD: ".
std::vector<std::string> logMessages(const std::filesystem::path& file);

}  // namespace quentatest
