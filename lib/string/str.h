#pragma once

// String functions and the formatting engine shared by both libraries.
//
// The engine follows the standard printf format and adds positional arguments ("%2$s", "%*1$d"), digit
// grouping (the ' flag), the extra length modifiers q, I, I32, I64, Z and L on integers, the conversions
// D, O, U, C, S, upper-case hexadecimal %p without a prefix, and UTF-8 awareness: wide strings
// (%ls, %S; const char16_t*, UTF-16) come out as UTF-8 and a precision never splits a UTF-8 sequence.
// On this platform l, z, t, I and Z are 64-bit; no modifier is 32-bit.

#include <cstdarg>
#include <cstddef>

#define STR_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Formats into *outbuf. Fixed mode (*outbuf not null): stores at most size - 1 bytes and a NUL (nothing
// when size is 0) and returns the length of the complete text, which may exceed size - 1. Allocating mode
// (*outbuf null): size is ignored; on success *outbuf receives a new NUL-terminated string (Mem_Free).
// Returns -1 when memory runs out, a wide character cannot be converted, or the text would pass INT_MAX.
int Str_Vsnprintf(char** outbuf, size_t size, const char* format, va_list ap);

// Length of the text, or -1 when it did not fit (the buffer then holds the longest prefix that ends on a
// UTF-8 sequence boundary) or the engine failed.
int Str_PrintVToBuffer(char* buffer, size_t size, const char* format, va_list ap);
// As above but never returns a cut text: that, or an engine failure, panics.
int Str_PrintToBuffer(char* buffer, size_t size, const char* format, ...) STR_PRINTF_FORMAT(3, 4);

// Copies source and its NUL when it fits in size bytes; panics otherwise. Returns destination.
char* Str_CopyChecked(char* destination, const char* source, size_t size);

// New string (Mem_Free), or null on failure; *length (when given) receives its length without the NUL.
char* Str_PrintVAlloc(size_t* length, const char* format, va_list ap);
char* Str_PrintAlloc(size_t* length, const char* format, ...) STR_PRINTF_FORMAT(2, 3);
// The same, never null: failure panics.
char* Str_PrintVAllocOrPanic(size_t* length, const char* format, va_list ap);
char* Str_PrintAllocOrPanic(size_t* length, const char* format, ...) STR_PRINTF_FORMAT(2, 3);

// True when string begins with prefix; an empty prefix always matches.
bool Str_StartsWith(const char* string, const char* prefix);
