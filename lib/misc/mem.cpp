// Memory functions that panic instead of returning no memory.
#include "lib/misc/mem.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/hooks.h"

namespace {
[[noreturn]] void outOfMemory() {
  Panic("Unrecoverable memory allocation failure\n");
}
}  // namespace

void* Mem_AllocOrPanic(size_t size) {
  void* p = std::malloc(size);
  // A zero-byte request returns whatever the allocator gives.
  if (!p && size != 0) outOfMemory();
  return p;
}

void* Mem_ReallocOrPanic(void* block, size_t size) {
  void* p = std::realloc(block, size);
  if (!p && size != 0) outOfMemory();
  return p;
}

void* Mem_CallocOrPanic(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (!p && count != 0 && size != 0) outOfMemory();
  return p;
}

char* Mem_StrdupOrPanic(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(Mem_AllocOrPanic(n));
  std::memcpy(p, text, n);
  return p;
}

void Mem_Free(void* block) {
  std::free(block);
}
