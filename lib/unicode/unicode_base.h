#pragma once

// Conversion of text to and from UTF-8 at the edges of the libraries.

#include <cstddef>
#include <cstdint>

#include "lib/unicode/unicode_types.h"

// Text in both libraries is UTF-8; these functions convert it at the edges. An encoding argument of
// ENCODING_DEFAULT means the current encoding; a length of -1 means up to the buffer's terminator (one
// zero code unit of the encoding). New results are owned by the caller (Mem_Free).

// For US-ASCII: no byte is 0x80 or above. True for every other encoding.
bool Unicode_IsAscii(const void* bytes, ptrdiff_t length, int32_t encoding);
// Bytes before the first zero code unit: 16-bit units for the UTF-16 encodings, 32-bit units for the
// UTF-32 encodings, a zero byte otherwise.
size_t Unicode_LengthInBytes(const void* buffer, int32_t encoding);
// True for null; otherwise whether the bytes are valid in the encoding.
bool Unicode_IsValid(const void* buffer, ptrdiff_t length, int32_t encoding);
// New UTF-8 string (null for null input). Input that cannot be converted ends the process.
char* Unicode_AllocWithLength(const void* buffer, ptrdiff_t length, int32_t encoding);
// New UTF-8 string, invalid input replaced by U+FFFD where the encoding allows; null on failure.
char* Unicode_EncodingToUtf8(const void* buffer, size_t length, int32_t encoding);
// The UTF-8 text in the encoding, as a new buffer (null on failure); *resultLength excludes the
// terminator that follows the data.
void* Unicode_AllocEncoded(const char* text, int32_t encoding, ptrdiff_t length, size_t* resultLength);
// New UTF-16LE string (null for null) with a zero terminator.
char16_t* Unicode_GetAllocUtf16(const char* text);
// Copies the UTF-8 text, converted to the encoding, into size bytes with a terminator, cutting only whole
// characters. True when all of it fitted; *copied gets the bytes written without the terminator.
bool Unicode_CopyToBuffer(void* destination, const char* text, size_t size, size_t* copied, int32_t encoding);
// New text with control bytes, backslash and bytes 0x7F and above written as "\x" and two upper-case
// hexadecimal digits; for diagnostics. Null when memory runs out.
char* Unicode_EscapeBuffer(const void* buffer, ptrdiff_t length, int32_t encoding);
