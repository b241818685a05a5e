// UTF-16 to UTF-8 for the wide-string conversions of the formatting engine.
#include "lib/string/internal/utf16.h"

#include <cstdlib>
#include <cstring>

int Str_Utf16ToUtf8Step(const char16_t** in, const char16_t* inEnd, char** out, char* outEnd, bool lenient) {
  const char16_t* src = *in;
  unsigned char* dst = reinterpret_cast<unsigned char*>(*out);
  unsigned char* end = reinterpret_cast<unsigned char*>(outEnd);
  int result = STR_UTF16_DONE;

  while (src < inEnd) {
    char32_t cp = *src;
    const char16_t* next = src + 1;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (next == inEnd) {
        result = STR_UTF16_PARTIAL_SURROGATE;
        break;
      }
      if (*next >= 0xDC00 && *next <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*next - 0xDC00);
        ++next;
      } else if (!lenient) {
        result = STR_UTF16_INVALID;
        break;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF && !lenient) {
      result = STR_UTF16_INVALID;
      break;
    }

    // Nothing is written for a character that does not fit whole.
    if (cp < 0x80) {
      if (end - dst < 1) {
        result = STR_UTF16_OUTPUT_FULL;
        break;
      }
      *dst++ = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
      if (end - dst < 2) {
        result = STR_UTF16_OUTPUT_FULL;
        break;
      }
      *dst++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
      *dst++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      if (end - dst < 3) {
        result = STR_UTF16_OUTPUT_FULL;
        break;
      }
      *dst++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
      *dst++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      *dst++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
      if (end - dst < 4) {
        result = STR_UTF16_OUTPUT_FULL;
        break;
      }
      *dst++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
      *dst++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      *dst++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      *dst++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
    src = next;
  }

  *in = src;
  *out = reinterpret_cast<char*>(dst);
  return result;
}

char* Str_WideToUtf8Alloc(const char16_t* wide, long maxBytes) {
  size_t units = 0;
  while (wide[units] != 0) ++units;
  const bool capped = maxBytes >= 0;
  const size_t cap = capped ? static_cast<size_t>(maxBytes) : ~size_t{0};

  // Twice the units is enough for most text; grow and start again when it is not.
  size_t room = 2 * units < cap ? 2 * units : cap;
  for (;;) {
    // Four zero bytes end the result, so callers may read it as UTF-8 or as wide text.
    char* buf = static_cast<char*>(std::malloc(room + 4));
    if (!buf) return nullptr;
    const char16_t* src = wide;
    char* dst = buf;
    int rc = Str_Utf16ToUtf8Step(&src, wide + units, &dst, buf + room, true);
    if (rc == STR_UTF16_OUTPUT_FULL && room < cap) {
      std::free(buf);
      room = room > cap / 2 ? cap : (room == 0 ? 4 : 2 * room);
      continue;
    }
    // A high surrogate as the very last unit is dropped; at the cap the text so far is the result.
    std::memset(dst, 0, 4);
    return buf;
  }
}
