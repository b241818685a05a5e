// String functions over the formatting engine.
#include "lib/string/str.h"

#include <cstdint>
#include <cstring>

#include "lib/misc/hooks.h"
#include "lib/unicode/codeset_utf8.h"

namespace {

unsigned callerAddress(const void* address) {
  // The text shows 32 bits of the caller's code address.
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

}  // namespace

int Str_PrintVToBuffer(char* buffer, size_t size, const char* format, va_list ap) {
  char* out = buffer;
  int n = Str_Vsnprintf(&out, size, format, ap);
  // A length of size or more means the text was cut, because one byte is kept for the NUL.
  if (n >= 0 && static_cast<size_t>(n) < size) return n;
  if (size > 0) {
    // The engine stored what fitted; cut it back to a whole UTF-8 sequence.
    size_t stored = strnlen(buffer, size - 1);
    buffer[CodeSet_Utf8Boundary(stored, buffer)] = '\0';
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
  // A length equal to size fails too, because the NUL needs one more byte.
  if (len >= size) {
    Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__, callerAddress(__builtin_return_address(0)));
  }
  std::memcpy(destination, source, len + 1);
  return destination;
}

char* Str_PrintVAlloc(size_t* length, const char* format, va_list ap) {
  char* out = nullptr;
  // A null out selects the engine's allocating mode, so size 0 is ignored and out receives the new
  // string.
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
  // A failure ends in NOT_IMPLEMENTED instead of returning null.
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
  // A shorter string fails at its own NUL, which differs from the prefix's nonzero byte, so string
  // is never read past its end.
  while (*prefix) {
    if (*string++ != *prefix++) return false;
  }
  return true;
}
