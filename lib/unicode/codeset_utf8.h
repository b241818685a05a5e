#pragma once

// UTF-8 and UTF-16LE core of the code-set layer. Conversion results are new blocks owned by the caller
// (free with Mem_Free) that end with two zero bytes not counted in the returned length.

#include <cstddef>
#include <cstdint>

// Length (1 to 4) of the UTF-8 sequence at p, which must end before end; 0 when it is invalid or
// overlong. Surrogate values and values above U+10FFFF are decoded; callers that care reject them.
int CodeSet_DecodeUtf8(const char* p, const char* end, uint32_t* codePoint);

// Length of the longest prefix of the first n bytes that does not end inside a UTF-8 sequence.
size_t CodeSet_Utf8Boundary(size_t n, const char* buffer);

// True when the bytes are well-formed UTF-8 holding only Unicode scalar values (no surrogates, nothing
// above U+10FFFF). Embedded NULs are valid; an empty range is valid.
bool CodeSet_IsValidUTF8(const char* bytes, size_t length);

// UTF-16LE bytes to UTF-8. Fails on an odd byte count or a surrogate without its partner.
bool CodeSet_Utf16leToUtf8(const char* bytes, size_t length, char** result, size_t* resultLength);

// UTF-8 to UTF-16LE bytes. Fails on invalid UTF-8, surrogate values and values above U+10FFFF.
bool CodeSet_Utf8ToUtf16le(const char* bytes, size_t length, char** result, size_t* resultLength);
