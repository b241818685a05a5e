#pragma once

// Allocation that never returns failure: exhaustion ends the process through Panic with
// "Unrecoverable memory allocation failure\n".

#include <cstddef>

void* Mem_AllocOrPanic(size_t size);
void* Mem_ReallocOrPanic(void* block, size_t size);
void* Mem_CallocOrPanic(size_t count, size_t size);
char* Mem_StrdupOrPanic(const char* text);
void Mem_Free(void* block);
