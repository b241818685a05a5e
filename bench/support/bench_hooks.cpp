// Panic/Log/Warning for benchmark programs of the shared utility sources: Panic prints and aborts,
// the others stay silent so they cost nothing in the measured loops.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lib/misc/hooks.h"

void Panic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::abort();
}
void Log(const char*, ...) {}
void Warning(const char*, ...) {}
