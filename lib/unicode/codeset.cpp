// Conversions between UTF-8, UTF-16 (both orders), ASCII and the current encoding.
#include "lib/unicode/codeset.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/misc/hooks.h"
#include "lib/unicode/codeset_utf8.h"
#include "lib/unicode/internal/codeset_iconv.h"
#include "lib/unicode/unicode_types.h"

namespace {
constexpr char kSubstituteAscii = 0x1A;
constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Hands a converted block (malloc'ed) to out: adopted whole when out is empty, else appended.
bool takeResult(GrowBuf* out, char* data, size_t length) {
  if (length > UINT32_MAX) {
    std::free(data);
    return false;
  }
  if (out->size == 0) {
    GrowBuf_Attach(out, static_cast<uint32_t>(length), data);
    return true;
  }
  bool ok = GrowBuf_Append(out, data, length);
  std::free(data);
  return ok;
}

bool utf8ToUtf16le(const char* bytes, size_t length, GrowBuf* out) {
  char* result;
  size_t resultLength;
  return CodeSet_Utf8ToUtf16le(bytes, length, &result, &resultLength) &&
         takeResult(out, result, resultLength);
}

bool utf16leToUtf8(const char* bytes, size_t length, GrowBuf* out) {
  char* result;
  size_t resultLength;
  return CodeSet_Utf16leToUtf8(bytes, length, &result, &resultLength) &&
         takeResult(out, result, resultLength);
}

// A copy of UTF-16BE bytes with each unit's bytes swapped; null for an odd count.
char* swappedUnits(const char* bytes, size_t length) {
  if (length % 2 != 0) return nullptr;
  char* swapped = static_cast<char*>(std::malloc(length));
  if (!swapped) return nullptr;
  for (size_t i = 0; i < length; i += 2) {
    swapped[i] = bytes[i + 1];
    swapped[i + 1] = bytes[i];
  }
  return swapped;
}

bool utf16beToUtf8(const char* bytes, size_t length, GrowBuf* out) {
  char* swapped = swappedUnits(bytes, length);
  if (!swapped) return false;
  bool ok = utf16leToUtf8(swapped, length, out);
  std::free(swapped);
  return ok;
}

// Copies the ASCII bytes and applies the policy to what lies between them: stop fails, skip drops it,
// substitute writes the substitute in its place. A unit is one byte, or with utf8Units a whole UTF-8
// sequence (one byte when it starts none).
bool copyAscii(const char* bytes, size_t length, int policy, const char* substitute, size_t substituteLength,
               bool utf8Units, GrowBuf* out) {
  const uint32_t start = out->size;
  const char* p = bytes;
  const char* end = bytes + length;
  bool ok = true;
  while (ok && p < end) {
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) < 0x80) p++;
    ok = GrowBuf_Append(out, run, static_cast<size_t>(p - run));
    if (!ok || p == end) break;
    if (policy == CODESET_POLICY_STOP) {
      ok = false;
      break;
    }
    int n = utf8Units ? CodeSet_DecodeUtf8(p, end, nullptr) : 1;
    p += n > 0 ? n : 1;
    if (policy & CODESET_POLICY_SUBSTITUTE) ok = GrowBuf_Append(out, substitute, substituteLength);
  }
  if (!ok) out->size = start;
  return ok;
}

bool utf8ToAscii(const char* bytes, size_t length, int policy, GrowBuf* out) {
  return copyAscii(bytes, length, policy, &kSubstituteAscii, 1, true, out);
}

bool asciiToUtf8(const char* bytes, size_t length, int policy, GrowBuf* out) {
  return copyAscii(bytes, length, policy, kReplacementUtf8, 3, false, out);
}

bool latin1ToUtf8(const char* bytes, size_t length, GrowBuf* out) {
  const size_t needed = static_cast<size_t>(out->size) + 2 * length;
  if (length > UINT32_MAX / 2 || (needed > out->allocated && !GrowBuf_Enlarge(out, needed))) return false;
  char* o = out->data + out->size;
  for (size_t i = 0; i < length; i++) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      *o++ = static_cast<char>(b);
    } else {
      *o++ = static_cast<char>(0xC0 + (b >> 6));
      *o++ = static_cast<char>(0x80 + (b & 0x3F));
    }
  }
  out->size = static_cast<uint32_t>(o - out->data);
  return true;
}

bool isAscii(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

// Whether bytes already in the target encoding may be copied as they are.
bool validInSameEncoding(int32_t encoding, const char* bytes, size_t length) {
  GrowBuf scratch;
  GrowBuf_Init(&scratch);
  bool ok = true;
  if (encoding == ENCODING_UTF8) {
    ok = CodeSet_IsValidUTF8(bytes, length);
  } else if (encoding == ENCODING_UTF16_LE) {
    ok = utf16leToUtf8(bytes, length, &scratch);
  } else if (encoding == ENCODING_UTF16_BE) {
    ok = utf16beToUtf8(bytes, length, &scratch);
  } else if (encoding == ENCODING_US_ASCII) {
    ok = isAscii(bytes, length);
  } else if (encoding == Unicode_GetCurrentEncoding()) {
    ok = CodeSetIconv_Convert(CodeSetWin_GetCurrent(), "UTF-8", bytes, length, &scratch);
  }
  // Encodings without a converter of their own are taken as they are.
  GrowBuf_Destroy(&scratch);
  return ok;
}

// The pairs converted by the layer's own code; false with *handled unset when the pair is not one of them.
bool convertOwnPair(int32_t source, int32_t target, const char* bytes, size_t length, int policy,
                    GrowBuf* out, bool* handled) {
  *handled = true;
  if (source == ENCODING_UTF8 && target == ENCODING_UTF16_LE) return utf8ToUtf16le(bytes, length, out);
  if (source == ENCODING_UTF8 && target == ENCODING_US_ASCII) return utf8ToAscii(bytes, length, policy, out);
  if (source == ENCODING_UTF16_LE && target == ENCODING_UTF8) return utf16leToUtf8(bytes, length, out);
  if (source == ENCODING_UTF16_BE && target == ENCODING_UTF8) return utf16beToUtf8(bytes, length, out);
  if (source == ENCODING_US_ASCII && target == ENCODING_UTF8) return asciiToUtf8(bytes, length, policy, out);
  if (source == ENCODING_ISO_8859_1 && target == ENCODING_UTF8) return latin1ToUtf8(bytes, length, out);
  *handled = false;
  return false;
}

// The pairs with the current encoding on one side, converted by the C library.
bool convertCurrentPair(int32_t source, int32_t target, int32_t current, const char* bytes, size_t length,
                        GrowBuf* out) {
  const char* charset = CodeSetWin_GetCurrent();
  if (source == current) {
    if (target == ENCODING_UTF16_LE) return CodeSetIconv_Convert(charset, "UTF-16LE", bytes, length, out);
    if (target == ENCODING_UTF8) return CodeSetIconv_Convert(charset, "UTF-8", bytes, length, out);
    return false;
  }
  if (target != current) return false;
  // UTF-8 is held to the same rules as towards UTF-16LE: no surrogates, nothing past U+10FFFF.
  if (source == ENCODING_UTF8) {
    return CodeSet_IsValidUTF8(bytes, length) && CodeSetIconv_Convert("UTF-8", charset, bytes, length, out);
  }
  if (source == ENCODING_UTF16_LE) return CodeSetIconv_Convert("UTF-16LE", charset, bytes, length, out);
  if (source == ENCODING_UTF16_BE) {
    return length % 2 == 0 && CodeSetIconv_Convert("UTF-16BE", charset, bytes, length, out);
  }
  return false;
}
}  // namespace

bool CodeSetWin_Convert(const char* sourceName, const char* bytes, size_t length, const char* targetName,
                        int policy, GrowBuf* out) {
  int32_t source = Unicode_EncodingNameToEnum(sourceName);
  int32_t target = Unicode_EncodingNameToEnum(targetName);
  if (!bytes || length == 0) return true;
  // Two names that both fail to resolve are not the same encoding.
  if (source == ENCODING_UNKNOWN || target == ENCODING_UNKNOWN) return false;
  if (source == target) {
    return validInSameEncoding(source, bytes, length) && GrowBuf_Append(out, bytes, length);
  }
  // The layer's own conversions come first, so that the policies give the same result whatever the
  // locale; the current encoding only fills in the pairs they lack.
  bool handled;
  bool ok = convertOwnPair(source, target, bytes, length, policy, out, &handled);
  if (handled) return ok;
  // Only now is the locale read, so a program that sets it after converting UTF-8 and UTF-16 still has
  // its own character set as the current encoding.
  int32_t current = Unicode_GetCurrentEncoding();
  if (current == ENCODING_UNKNOWN) return false;
  return convertCurrentPair(source, target, current, bytes, length, out);
}

bool CodeSetWin_Validate(const char* bytes, ptrdiff_t length, const char* encodingName) {
  GrowBuf scratch;
  GrowBuf_Init(&scratch);
  bool ok = CodeSetWin_Convert(encodingName, bytes, static_cast<size_t>(length), "UTF-8", CODESET_POLICY_STOP,
                               &scratch);
  GrowBuf_Destroy(&scratch);
  return ok;
}

bool CodeSet_Convert(const char* sourceName, const char* bytes, size_t length, const char* targetName,
                     int policy, GrowBuf* out) {
  return CodeSetWin_Convert(sourceName, bytes, length, targetName, policy, out);
}

bool CodeSet_ConvertToBuffer(const char* sourceName, const char* bytes, size_t length, const char* targetName,
                             int policy, char** result, size_t* resultLength) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  *result = nullptr;
  if (!CodeSet_Convert(sourceName, bytes, length, targetName, policy, &buf)) {
    GrowBuf_Destroy(&buf);
    return false;
  }
  const size_t converted = buf.size;
  // One realloc to the exact size: the blocks converted here usually have the room for the zeros already,
  // where growing the buffer by its own rule would move a large result.
  char* data = static_cast<char*>(GrowBuf_Detach(&buf));
  char* sized = static_cast<char*>(std::realloc(data, converted + 4));
  if (!sized) {
    std::free(data);
    return false;
  }
  std::memset(sized + converted, 0, 4);
  *result = sized;
  if (resultLength) *resultLength = converted;
  return true;
}

bool CodeSet_Validate(const char* bytes, ptrdiff_t length, const char* encodingName) {
  if (length < 0) NOT_IMPLEMENTED();
  if (length == 0) return true;
  return CodeSetWin_Validate(bytes, length, encodingName);
}
