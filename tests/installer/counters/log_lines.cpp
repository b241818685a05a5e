/*
 * Splits an install log at CR LF into messages: logMessages walks the file, and messageOf checks
 * each line's timestamp-and-perfMon prefix, so a malformed line or an unterminated tail becomes a
 * "BAD: " entry in the list.
 */
#include "tests/installer/counters/log_lines.h"

#include "tests/support/private_env.h"

namespace quentatest {

namespace {

// "YYYY-MM-DD HH:MM:SS| perfMon| ": the message after it, or nothing when the line has another form.
bool messageOf(const std::string& line, std::string* message) {
  // Each 'd' accepts any digit; every other character must match exactly.
  static const std::string shape = "dddd-dd-dd dd:dd:dd| perfMon| ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
    if (!ok) return false;
  }
  *message = line.substr(shape.size());
  // The text was split only at CR LF pairs, so a lone CR or LF left in the message still marks the
  // line malformed.
  return message->find_first_of("\r\n") == std::string::npos;
}

}  // namespace

std::vector<std::string> logMessages(const std::filesystem::path& file) {
  const std::string text = testsupport::readFile(file);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    // An unterminated last line ends the walk; an empty file gives an empty list.
    if (end == std::string::npos) {
      out.push_back("BAD: " + text.substr(start) + " (no CR LF)");
      break;
    }
    const std::string line = text.substr(start, end - start);
    std::string message;
    out.push_back(messageOf(line, &message) ? message : "BAD: " + line);
    start = end + 2;
  }
  return out;
}

}  // namespace quentatest
