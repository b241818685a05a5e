// Unicode strings in a named encoding: validity, lengths, and conversion to and from UTF-8.
#include "lib/unicode/unicode_base.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/misc/hooks.h"
#include "lib/misc/mem.h"
#include "lib/unicode/codeset.h"
#include "lib/unicode/codeset_utf8.h"
#include "lib/unicode/escape_bytes.h"

namespace {
// The preferred name of a resolved encoding; null when the current encoding is one the table does not
// support, so that conversions with it fail instead of ending the process.
const char* encodingName(int32_t encoding) {
  return encoding == ENCODING_UNKNOWN ? nullptr : Unicode_EncodingEnumToName(encoding);
}

bool hasHighByte(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

// A negative length means the text ends at a zero unit of the encoding's width, found by
// Unicode_LengthInBytes.
size_t lengthOrTerminator(const void* buffer, ptrdiff_t length, int32_t encoding) {
  return length < 0 ? Unicode_LengthInBytes(buffer, encoding) : static_cast<size_t>(length);
}

// Converts the longest prefix of the UTF-8 text, cut between characters, whose result fits in room
// bytes: a double-byte character is never split. False when the text cannot be converted at all.
bool convertFitting(const char* name, const char* text, size_t textLength, size_t room, char** result,
                    size_t* resultLength, bool* whole) {
  auto convert = [&](size_t length, char** out, size_t* outLength) {
    return CodeSet_ConvertToBuffer("UTF-8", text, length, name, CODESET_POLICY_STOP, out, outLength);
  };
  size_t length = textLength;
  // When the whole text fits, *whole is true and neither loop runs; a conversion failure at any
  // point returns false with nothing allocated.
  if (!convert(length, result, resultLength)) return false;
  *whole = *resultLength <= room;
  // Shrink in proportion until the result fits, then add whole characters while they still fit.
  while (*resultLength > room) {
    std::free(*result);
    // Example: 100 bytes of text giving a 150-byte result with room 60 retries with 100*60/150 =
    // 40 bytes, moved back to a sequence start; uneven character widths can still overflow, hence
    // the loop.
    length = CodeSet_Utf8Boundary(length * room / *resultLength, text);
    if (!convert(length, result, resultLength)) return false;
  }
  // Grows one UTF-8 sequence at a time and keeps the last result that fit; stops at the end of the
  // text or an invalid sequence (next is 0), at a failed conversion, or when room is exceeded.
  while (!*whole) {
    int next = CodeSet_DecodeUtf8(text + length, text + textLength, nullptr);
    char* longer;
    size_t longerLength;
    if (next <= 0 || !convert(length + static_cast<size_t>(next), &longer, &longerLength)) break;
    if (longerLength > room) {
      std::free(longer);
      break;
    }
    std::free(*result);
    *result = longer;
    *resultLength = longerLength;
    length += static_cast<size_t>(next);
  }
  return true;
}

// The escape set of diagnostic text: control bytes, backslash, DEL and every byte above.
struct EscapeSet {
  int flags[256];
  EscapeSet() {
    for (int b = 0; b < 256; b++) flags[b] = b <= 0x1F || b == '\\' || b >= 0x7F;
  }
};
}  // namespace

bool Unicode_IsAscii(const void* bytes, ptrdiff_t length, int32_t encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  // Any encoding other than US-ASCII is reported as ASCII without reading the bytes.
  if (encoding != ENCODING_US_ASCII) return true;
  return !hasHighByte(static_cast<const char*>(bytes), lengthOrTerminator(bytes, length, encoding));
}

size_t Unicode_LengthInBytes(const void* buffer, int32_t encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t unit = 1;
  if (encoding == ENCODING_UTF16_LE || encoding == ENCODING_UTF16_BE || encoding == ENCODING_UTF16) {
    unit = 2;
  } else if (encoding == ENCODING_UTF32_LE || encoding == ENCODING_UTF32_BE || encoding == ENCODING_UTF32) {
    unit = 4;
  }
  size_t length = 0;
  for (;;) {
    bool zero = true;
    // The terminator is a unit whose bytes are all zero, checked only at unit-aligned offsets; for
    // UTF-16 the bytes 41 00 00 00 give a length of 2.
    for (size_t i = 0; i < unit; i++) zero = zero && p[length + i] == 0;
    if (zero) return length;
    length += unit;
  }
}

bool Unicode_IsValid(const void* buffer, ptrdiff_t length, int32_t encoding) {
  // A null buffer counts as valid; US-ASCII is checked here instead of by CodeSet_Validate.
  if (!buffer) return true;
  encoding = Unicode_ResolveEncoding(encoding);
  if (encoding == ENCODING_US_ASCII) return Unicode_IsAscii(buffer, length, encoding);
  const char* name = encodingName(encoding);
  // An unsupported current encoding is reported invalid rather than passed on.
  if (!name) return false;
  size_t bytes = lengthOrTerminator(buffer, length, encoding);
  return CodeSet_Validate(static_cast<const char*>(buffer), static_cast<ptrdiff_t>(bytes), name);
}

char* Unicode_EncodingToUtf8(const void* buffer, size_t length, int32_t encoding) {
  const char* name = encodingName(Unicode_ResolveEncoding(encoding));
  char* result;
  // The substitute policy only affects a US-ASCII source, whose high bytes become U+FFFD; other
  // encodings still fail on invalid input.
  if (!name || !CodeSet_ConvertToBuffer(name, static_cast<const char*>(buffer), length, "UTF-8",
                                        CODESET_POLICY_SUBSTITUTE, &result, nullptr)) {
    return nullptr;
  }
  return result;
}

char* Unicode_AllocWithLength(const void* buffer, ptrdiff_t length, int32_t encoding) {
  if (!buffer) return nullptr;
  encoding = Unicode_ResolveEncoding(encoding);
  size_t bytes = lengthOrTerminator(buffer, length, encoding);
  // On failure the bytes are escaped for the log and the process ends, so a non-null buffer never
  // yields null.
  char* result = Unicode_EncodingToUtf8(buffer, bytes, encoding);
  if (result) return result;
  char* escaped = Unicode_EscapeBuffer(buffer, static_cast<ptrdiff_t>(bytes), encoding);
  // An unknown current encoding has no table name, so the locale-derived name is logged instead.
  const char* name =
      encoding == ENCODING_UNKNOWN ? CodeSetWin_CurrentName() : Unicode_EncodingEnumToName(encoding);
  Log("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n", "Unicode_AllocWithLength",
      escaped ? escaped : "(couldn't escape bytes)", name);
  Mem_Free(escaped);
  Panic("PANIC %s:%d\n", __FILE__, __LINE__);
}

void* Unicode_AllocEncoded(const char* text, int32_t encoding, ptrdiff_t length, size_t* resultLength) {
  if (!text) return nullptr;
  encoding = Unicode_ResolveEncoding(encoding);
  size_t bytes = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  // Both targets get a plain copy ending with one zero byte; UTF-8 input is not validated, and
  // US-ASCII is refused if any byte is 0x80 or above.
  if (encoding == ENCODING_UTF8 || encoding == ENCODING_US_ASCII) {
    if (encoding == ENCODING_US_ASCII && hasHighByte(text, bytes)) return nullptr;
    char* copy = static_cast<char*>(Mem_AllocOrPanic(bytes + 1));
    std::memcpy(copy, text, bytes);
    copy[bytes] = '\0';
    if (resultLength) *resultLength = bytes;
    return copy;
  }
  char* result;
  if (encoding == ENCODING_UTF16_LE) {
    // Any failure here, including invalid UTF-8, ends the process instead of returning null.
    if (!CodeSet_Utf8ToUtf16le(text, bytes, &result, resultLength))
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
    return result;
  }
  const char* name = encodingName(encoding);
  if (!name ||
      !CodeSet_ConvertToBuffer("UTF-8", text, bytes, name, CODESET_POLICY_STOP, &result, resultLength)) {
    return nullptr;
  }
  return result;
}

char16_t* Unicode_GetAllocUtf16(const char* text) {
  // The converter's two trailing zero bytes make the result a zero-terminated char16_t string.
  return static_cast<char16_t*>(Unicode_AllocEncoded(text, ENCODING_UTF16_LE, -1, nullptr));
}

bool Unicode_CopyToBuffer(void* destination, const char* text, size_t size, size_t* copied,
                          int32_t encoding) {
  auto* dest = static_cast<char*>(destination);
  encoding = Unicode_ResolveEncoding(encoding);
  const size_t textLength = std::strlen(text);
  size_t n = 0;
  bool whole = false;
  // Zeroed first so every early false return reports nothing copied.
  if (copied) *copied = 0;
  if (encoding == ENCODING_UTF16_LE) {
    char* utf16;
    size_t utf16Length;
    if (!CodeSet_Utf8ToUtf16le(text, textLength, &utf16, &utf16Length))
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
    if (size < 2) {
      std::free(utf16);
      return false;
    }
    // Two bytes are kept for the terminator and the count is rounded down to whole units: size 7
    // with a 10-byte result gives min(10, 5) = 5, then 4.
    n = std::min(utf16Length, size - 2) & ~static_cast<size_t>(1);
    // A pair cut in half leaves its high surrogate last; it goes too.
    if (n >= 2) {
      unsigned unit = static_cast<unsigned char>(utf16[n - 2]) | static_cast<unsigned char>(utf16[n - 1])
                                                                     << 8;
      if (unit >= 0xD800 && unit <= 0xDBFF) n -= 2;
    }
    std::memcpy(dest, utf16, n);
    dest[n] = 0;
    dest[n + 1] = 0;
    // A truncated copy is still written and terminated, but the call returns false.
    whole = n == utf16Length;
    std::free(utf16);
  } else if (encoding == ENCODING_UTF8 || encoding == ENCODING_US_ASCII) {
    if (encoding == ENCODING_US_ASCII && hasHighByte(text, textLength)) return false;
    if (size == 0) return false;
    n = std::min(textLength, size - 1);
    // Truncation backs up to a sequence start: with size 4 and "ab" followed by a three-byte
    // character, n = 3 lands on that character's lead byte, so n becomes 2.
    if (n < textLength && encoding == ENCODING_UTF8) n = CodeSet_Utf8Boundary(n, text);
    std::memcpy(dest, text, n);
    dest[n] = '\0';
    whole = n == textLength;
  } else {
    const char* name = encodingName(encoding);
    char* converted;
    size_t convertedLength;
    if (!name || size == 0 ||
        !convertFitting(name, text, textLength, size - 1, &converted, &convertedLength, &whole)) {
      return false;
    }
    n = convertedLength;
    std::memcpy(dest, converted, n);
    dest[n] = '\0';
    std::free(converted);
  }
  if (copied) *copied = n;
  return whole;
}

char* Unicode_EscapeBuffer(const void* buffer, ptrdiff_t length, int32_t encoding) {
  // Because backslash is in the set, every backslash in the result begins an escape.
  static const EscapeSet kEscapeSet;
  // A negative length is measured in units of the encoding, but the bytes are escaped one by one
  // regardless of width.
  size_t bytes = lengthOrTerminator(buffer, length, encoding);
  return Escape_Bytes("\\x", kEscapeSet.flags, buffer, bytes, nullptr);
}
