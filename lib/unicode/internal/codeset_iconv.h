#pragma once

// Conversion between character sets through the C library's iconv.

#include <cstddef>

#include "lib/misc/growbuf.h"

// Appends the bytes converted from one character set to another by the C library's converter, without
// transliteration: input that is invalid or that the target cannot hold fails, never a substitute.
// The buffer keeps its earlier contents on failure.
bool CodeSetIconv_Convert(const char* fromCharset, const char* toCharset, const char* bytes, size_t length,
                          GrowBuf* out);
