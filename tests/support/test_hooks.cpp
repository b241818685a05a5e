// Panic/Log/Warning for test programs: Panic prints the text to stderr and aborts (death tests match the
// text); Log and Warning keep the last lines so tests can check what was reported.
#include "tests/support/test_hooks.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;
bool g_echo = false;

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
  return s;
}

void record(const char* kind, const char* fmt, va_list ap) {
  std::string text = std::string(kind) + vformat(fmt, ap);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_echo) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
  g_lines.push_back(std::move(text));
}
}  // namespace

void Panic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "PANIC: %s", text.c_str());
  std::fflush(stderr);
  std::abort();
}

void Log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  record("LOG: ", fmt, ap);
  va_end(ap);
}

void Warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  record("WARNING: ", fmt, ap);
  va_end(ap);
}

namespace testsupport {
void echoHookLines(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_echo = on;
}

std::vector<std::string> takeHookLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> out;
  out.swap(g_lines);
  return out;
}
}  // namespace testsupport
