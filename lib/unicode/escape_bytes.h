#pragma once

// Writes chosen bytes of a text as a prefix and two hexadecimal digits.

#include <cstddef>

// New text (Mem_Free) holding the bytes with every byte whose flag is nonzero written as the prefix and
// two upper-case hexadecimal digits; ends with a zero byte not counted in *resultLength. Null when memory
// runs out.
char* Escape_Bytes(const char* prefix, const int flags[256], const void* bytes, size_t length,
                   size_t* resultLength);
