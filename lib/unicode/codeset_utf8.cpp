// The UTF-8 and UTF-16 core: decoding, encoding and checking code points.
#include "lib/unicode/codeset_utf8.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool isSurrogate(uint32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}
bool isHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A result block with room for the text and the two terminating zero bytes; null when memory runs out
// or the size cannot be represented.
char* allocResult(size_t length, size_t perUnit) {
  if (length > (SIZE_MAX - 2) / perUnit) return nullptr;
  return static_cast<char*>(std::malloc(length * perUnit + 2));
}

bool finish(char* out, size_t used, char** result, size_t* resultLength) {
  out[used] = 0;
  out[used + 1] = 0;
  *result = out;
  if (resultLength) *resultLength = used;
  return true;
}

bool fail(char* out, char** result) {
  std::free(out);
  *result = nullptr;
  return false;
}

size_t encodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void putUnit(char* out, uint32_t unit) {
  out[0] = static_cast<char>(unit & 0xFF);
  out[1] = static_cast<char>(unit >> 8);
}
}  // namespace

int CodeSet_DecodeUtf8(const char* p, const char* end, uint32_t* codePoint) {
  if (p >= end) return 0;
  auto lead = static_cast<unsigned char>(*p);
  if (lead < 0x80) {
    if (codePoint) *codePoint = lead;
    return 1;
  }
  int length;
  uint32_t cp;
  uint32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (end - p < length) return 0;
  for (int i = 1; i < length; i++) {
    auto b = static_cast<unsigned char>(p[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < minimum) return 0;
  if (codePoint) *codePoint = cp;
  return length;
}

size_t CodeSet_Utf8Boundary(size_t n, const char* buffer) {
  if (n == 0) return 0;
  // A sequence has at most three continuation bytes, so looking further back cannot find its lead.
  size_t i = n - 1;
  while (i > 0 && n - i <= 3 && (static_cast<unsigned char>(buffer[i]) & 0xC0) == 0x80) i--;
  auto lead = static_cast<unsigned char>(buffer[i]);
  if (lead < 0x80) return n;
  size_t present = n - i;
  // The lead byte promises exactly `present` bytes when its top present+1 bits are 1..10.
  auto shifted = static_cast<signed char>(lead) >> (7 - present);
  return shifted == -2 ? n : i;
}

bool CodeSet_IsValidUTF8(const char* bytes, size_t length) {
  const char* p = bytes;
  const char* end = bytes + length;
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      p++;
      continue;
    }
    uint32_t cp;
    int n = CodeSet_DecodeUtf8(p, end, &cp);
    if (n == 0 || isSurrogate(cp) || cp > kMaxCodePoint) return false;
    p += n;
  }
  return true;
}

bool CodeSet_Utf16leToUtf8(const char* bytes, size_t length, char** result, size_t* resultLength) {
  *result = nullptr;
  if (length % 2 != 0) return false;
  size_t units = length / 2;
  // Three bytes per unit covers the worst case; a surrogate pair needs only four for two units.
  char* out = allocResult(units, 3);
  if (!out) return false;
  size_t used = 0;
  auto unitAt = [bytes](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
  };
  for (size_t i = 0; i < units; i++) {
    uint32_t unit = unitAt(i);
    uint32_t cp = unit;
    if (isHighSurrogate(unit)) {
      if (i + 1 >= units || !isLowSurrogate(unitAt(i + 1))) return fail(out, result);
      cp = 0x10000 + ((unit - 0xD800) << 10) + (unitAt(i + 1) - 0xDC00);
      i++;
    } else if (isLowSurrogate(unit)) {
      return fail(out, result);
    }
    used += encodeUtf8(cp, out + used);
  }
  return finish(out, used, result, resultLength);
}

bool CodeSet_Utf8ToUtf16le(const char* bytes, size_t length, char** result, size_t* resultLength) {
  *result = nullptr;
  // Every sequence yields at most two bytes of output per input byte.
  char* out = allocResult(length, 2);
  if (!out) return false;
  size_t used = 0;
  const char* p = bytes;
  const char* end = bytes + length;
  while (p < end) {
    // Runs of ASCII, the bulk of most text, skip the decoder.
    if (static_cast<unsigned char>(*p) < 0x80) {
      putUnit(out + used, static_cast<unsigned char>(*p++));
      used += 2;
      continue;
    }
    uint32_t cp;
    int n = CodeSet_DecodeUtf8(p, end, &cp);
    if (n == 0 || isSurrogate(cp) || cp > kMaxCodePoint) return fail(out, result);
    p += n;
    if (cp >= 0x10000) {
      putUnit(out + used, 0xD800 + ((cp - 0x10000) >> 10));
      putUnit(out + used + 2, 0xDC00 + (cp & 0x3FF));
      used += 4;
    } else {
      putUnit(out + used, cp);
      used += 2;
    }
  }
  return finish(out, used, result, resultLength);
}
