#pragma once

#include <cstdarg>
#include <string>

#include "lib/misc/mem.h"
#include "lib/string/str.h"

namespace strtest {

// Result of one call: the return value and the text (allocating mode, or what a fixed buffer holds).
struct Formatted {
  int ret;
  std::string text;
  bool operator==(const Formatted&) const = default;
};

// No format attribute on purpose: the tests pass the engine's own extensions.
inline Formatted vformatAlloc(const char* fmt, va_list ap) {
  char* out = nullptr;
  int n = Str_Vsnprintf(&out, 0, fmt, ap);
  if (n < 0) return {n, ""};
  Formatted f{n, std::string(out, static_cast<size_t>(n))};
  Mem_Free(out);
  return f;
}

inline Formatted formatAlloc(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Formatted f = vformatAlloc(fmt, ap);
  va_end(ap);
  return f;
}

// Fixed mode into a buffer of the given size; the text is what the buffer holds up to its NUL.
inline Formatted formatFixed(size_t size, const char* fmt, ...) {
  std::string buf(size + 1, '\x7f');
  char* p = buf.data();
  va_list ap;
  va_start(ap, fmt);
  int n = Str_Vsnprintf(&p, size, fmt, ap);
  va_end(ap);
  return {n, size ? std::string(buf.c_str()) : std::string()};
}

}  // namespace strtest

namespace strtest {
// Fixed mode into a caller's buffer; returns the engine's result.
inline int formatInto(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = Str_Vsnprintf(&buf, size, fmt, ap);
  va_end(ap);
  return n;
}
}  // namespace strtest
