/*
 * Converts between UTF-8 and UTF-16, either as code units or as little-endian byte pairs, around
 * one decoder and one encoder: every UTF-8 input is read by DecodeUtf8At and every UTF-8 output is
 * written by AppendUtf8. Malformed input in either direction becomes U+FFFD instead of failing, so
 * each conversion always returns a result.
 */
#include "installer/bootstrapper/foundation/text/text_utf16.h"

#include <cstdint>

char32_t DecodeUtf8At(std::string_view s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte sets the sequence length: F0–F4 give four bytes, E0–EF three, C2–DF two. Stray
  // continuation bytes, C0, C1 and F5 and above give 0 and are rejected.
  const size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text is rejected too; only its lead byte is consumed, so
  // decoding resumes at the next byte.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits: a mask of 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below the 0x800 minimum for three bytes),
  // values above 0x10FFFF, and surrogates.
  static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string Utf8ToUtf16(const std::string& utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = DecodeUtf8At(utf8, i);
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
    // gives D83D then DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf8ToUtf16LeBytes(const std::string& utf8) {
  std::u16string u = Utf8ToUtf16(utf8);
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    // Only a high surrogate directly followed by a low one combines; a lone surrogate of either
    // kind becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string Utf16LeBytesToUtf8(const std::string& bytes) {
  std::u16string u;
  // A trailing odd byte has no partner and is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    u += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return Utf16ToUtf8(u);
}
