// String functions over the formatting engine.
#include "str.h"

#include <cstdint>
#include <cstring>

#include "hooks.h"

namespace {

// Length of the longest prefix of the first n bytes that does not end inside a UTF-8 sequence: step back
// over continuation bytes; a lead byte whose sequence needs more bytes than remain is cut off.
size_t utf8Boundary(const char* buf, size_t n) {
  if (n == 0) return 0;
  size_t i = n - 1;
  while (i > 0 && (static_cast<unsigned char>(buf[i]) & 0xC0) == 0x80) --i;
  const signed char lead = static_cast<signed char>(buf[i]);
  const size_t present = n - i;
  if (lead >= 0 || present > 7) return n;
  // A lead byte of a complete sequence of length k shifts right by 7 - k to -2 (binary 1..10).
  return (lead >> (7 - present)) != -2 ? i : n;
}

unsigned callerAddress(const void* address) {
  // The text shows 32 bits of the caller's code address.
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

}  // namespace

int Str_PrintVToBuffer(char* buffer, size_t size, const char* format, va_list ap) {
  char* out = buffer;
  int n = Str_Vsnprintf(&out, size, format, ap);
  if (n >= 0 && static_cast<size_t>(n) < size) return n;
  if (size > 0) {
    // The engine stored what fitted; cut it back to a whole UTF-8 sequence.
    size_t stored = strnlen(buffer, size - 1);
    buffer[utf8Boundary(buffer, stored)] = '\0';
  }
  return -1;
}

int Str_PrintToBuffer(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = Str_PrintVToBuffer(buffer, size, format, ap);
  va_end(ap);
  if (n < 0)
    Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__, callerAddress(__builtin_return_address(0)));
  return n;
}

char* Str_CopyChecked(char* destination, const char* source, size_t size) {
  size_t len = std::strlen(source);
  if (len >= size) {
    Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__, callerAddress(__builtin_return_address(0)));
  }
  std::memcpy(destination, source, len + 1);
  return destination;
}

char* Str_PrintVAlloc(size_t* length, const char* format, va_list ap) {
  char* out = nullptr;
  int n = Str_Vsnprintf(&out, 0, format, ap);
  if (n < 0) return nullptr;
  if (length) *length = static_cast<size_t>(n);
  return out;
}

char* Str_PrintAlloc(size_t* length, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* s = Str_PrintVAlloc(length, format, ap);
  va_end(ap);
  return s;
}

char* Str_PrintVAllocOrPanic(size_t* length, const char* format, va_list ap) {
  char* s = Str_PrintVAlloc(length, format, ap);
  if (!s) NOT_IMPLEMENTED();
  return s;
}

char* Str_PrintAllocOrPanic(size_t* length, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* s = Str_PrintVAllocOrPanic(length, format, ap);
  va_end(ap);
  return s;
}

bool Str_StartsWith(const char* string, const char* prefix) {
  while (*prefix) {
    if (*string++ != *prefix++) return false;
  }
  return true;
}
