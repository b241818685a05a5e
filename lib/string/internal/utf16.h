#pragma once

// UTF-16 to UTF-8 behind the engine's wide-string conversions (%ls, %S); not for other code.

#include <cstddef>

// UTF-16 (NUL-terminated) to a new UTF-8 string of at most maxBytes bytes (-1: no limit), converted
// leniently; the text stops before the first character that would pass the limit. Null on exhausted memory.
char* Str_WideToUtf8Alloc(const char16_t* wide, long maxBytes);

enum Str_Utf16Result {
  STR_UTF16_DONE = 0,
  STR_UTF16_PARTIAL_SURROGATE = 1,  // the input ends inside a surrogate pair
  STR_UTF16_OUTPUT_FULL = 2,
  STR_UTF16_INVALID = 3,
};

// Converts [*in, inEnd) into [*out, outEnd), whole characters only; both positions are left at the first
// unconverted unit and the first free byte. Lenient mode writes a lone surrogate as its own three-byte
// sequence instead of stopping with STR_UTF16_INVALID.
int Str_Utf16ToUtf8Step(const char16_t** in, const char16_t* inEnd, char** out, char* outEnd, bool lenient);
