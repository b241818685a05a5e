#pragma once

// Conversion between encodings named by their IANA names (see unicode_types.h). The pairs converted are
// UTF-8 <-> UTF-16LE, UTF-16BE -> UTF-8, UTF-8 <-> US-ASCII, ISO-8859-1 -> UTF-8, and the current
// encoding (the locale's character set) to and from UTF-8 and UTF-16LE and from UTF-16BE; equal encodings
// on both sides are validated and copied. Every other pair fails. Results of the allocating forms are
// owned by the caller (Mem_Free).

#include <cstddef>

#include "lib/misc/growbuf.h"

// What to do with input the target cannot take. Only the US-ASCII conversions look at it; everything
// else fails on invalid input.
constexpr int CODESET_POLICY_STOP = 0;
constexpr int CODESET_POLICY_SUBSTITUTE = 1;  // U+FFFD towards UTF-8, 0x1A towards US-ASCII
constexpr int CODESET_POLICY_SKIP = 2;

// Appends the converted bytes to out. True on success; out keeps its earlier contents on failure.
bool CodeSet_Convert(const char* sourceName, const char* bytes, size_t length, const char* targetName,
                     int policy, GrowBuf* out);
// A new buffer ending with four zero bytes not counted in *resultLength. On failure *result is null.
bool CodeSet_ConvertToBuffer(const char* sourceName, const char* bytes, size_t length, const char* targetName,
                             int policy, char** result, size_t* resultLength);
// True when the bytes are valid in the encoding; an empty range is valid. A negative length ends the
// process.
bool CodeSet_Validate(const char* bytes, ptrdiff_t length, const char* encodingName);

// The implementation behind the three above.
bool CodeSetWin_Convert(const char* sourceName, const char* bytes, size_t length, const char* targetName,
                        int policy, GrowBuf* out);
bool CodeSetWin_Validate(const char* bytes, ptrdiff_t length, const char* encodingName);
// The character set of the process's locale as the C library names it, read on first use and kept.
const char* CodeSetWin_GetCurrent();
// The current encoding's name for lookups: "windows-" and the code page of its table row when the row has
// one, else the row's preferred name, else (a character set the table does not know) the locale's own name.
const char* CodeSetWin_CurrentName();
