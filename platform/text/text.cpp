// The text toolkit: ASCII case, lenient UTF-8 and UTF-16, hexadecimal digits, escapes.
#include "platform/text/text.h"

#include <algorithm>

namespace platform::text {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded, and folding never changes a byte's length, so strings of
  // different sizes can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

int compareIgnoreCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes compare as unsigned, so any non-ASCII byte (0x80 and up) sorts after every ASCII
    // letter.
    const auto x = static_cast<unsigned char>(asciiLower(a[i]));
    const auto y = static_cast<unsigned char>(asciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With the shorter string a prefix of the longer, the shorter sorts first: "ab" before "AbC".
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

bool endsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  // The size check comes first so the subtraction cannot wrap below zero.
  return s.size() >= suffix.size() && equalsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // C0, C1 and F5..FF start no valid sequence; the lead byte fixes the length.
  const std::size_t len = c >= 0xF0 && c < 0xF5   ? 4
                          : c >= 0xE0 && c < 0xF0 ? 3
                          : c >= 0xC2 && c < 0xE0 ? 2
                                                  : 0;
  // A sequence cut off by the end of the text fails here: "\xE2\x82" needs 3 bytes but only 2
  // remain, so one U+FFFD is returned and only the lead byte is consumed.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kReplacementCharacter;
  }
  // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
  char32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed, so the offending byte is read afresh as a new lead on the
    // next call.
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kReplacementCharacter;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // The minimum per length rejects overlong forms: E0 80 80 builds 0, below 0x800. F4 90 80 80
  // builds 0x110000, past the range.
  if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacementCharacter;
  }
  i += len;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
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

std::size_t countCodePoints(std::string_view utf8) {
  std::size_t n = 0;
  // Each decodeUtf8 call advances at least one byte, so the loop ends, and a malformed byte counts
  // as one.
  for (std::size_t i = 0; i < utf8.size(); ++n) decodeUtf8(utf8, i);
  return n;
}

std::string_view firstCodePoints(std::string_view utf8, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < utf8.size(); ++n) decodeUtf8(utf8, i);
  return utf8.substr(0, i);
}

std::string_view cutToBytes(std::string_view utf8, std::size_t maxBytes) {
  if (maxBytes >= utf8.size()) return utf8;
  std::size_t end = 0;
  // `end` keeps the last character boundary at or before maxBytes. For "a€" (1+3 bytes) with
  // maxBytes 2, the boundaries are 0 and 1, the next is 4, so "a" is returned.
  for (std::size_t i = 0; i <= maxBytes;) {
    end = i;
    if (i == utf8.size()) break;
    decodeUtf8(utf8, i);
  }
  return utf8.substr(0, end);
}

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit (4 bytes yield 2), so the byte count is an
  // upper bound.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = decodeUtf8(utf8, i);
    // U+1F600 less 0x10000 is 0xF600, which is written as the high unit 0xD83D (0xD800 + 0x3D) and
    // the low unit 0xDE00 (0xDC00 + 0x200).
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

std::string utf16ToUtf8(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    // Only a high surrogate directly followed by a low one is combined; any other unit passes
    // alone.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    }
    appendUtf8(out, c);  // an unpaired surrogate becomes U+FFFD there
  }
  return out;
}

std::string utf8ToUtf16le(std::string_view utf8) {
  const std::u16string u = utf8ToUtf16(utf8);
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string utf16leToUtf8(std::string_view bytes) {
  std::u16string u;
  u.reserve(bytes.size() / 2);
  // Pairs of bytes are read low byte first; the condition stops before an odd last byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    u += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return utf16ToUtf8(u);
}

std::string escapeMarkup(std::string_view text, std::string_view apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += apostrophe;
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

bool shownEscaped(char32_t cp) {
  return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void appendEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  // Digits are written high nibble first: value 0x1B with 2 digits gives "\x1B".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexUpper[(value >> shift) & 0xF];
}

std::string escapeText(std::string_view utf8, bool keepLineBreaks, bool quoted) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const size_t start = i;
    const char32_t cp = decodeUtf8(utf8, i);
    // U+FFFD comes back both for malformed input and for a literal well-formed EF BF BD; comparing
    // the consumed bytes tells the two apart.
    const bool malformed = cp == kReplacementCharacter && utf8.substr(start, i - start) != "\xEF\xBF\xBD";
    // `i` already points past the CR here, so a CR counts as a line break only when an LF follows
    // it.
    const bool lineBreak = cp == '\n' || (cp == '\r' && i < utf8.size() && utf8[i] == '\n');
    if (malformed) {
      for (size_t b = start; b < i; ++b) appendEscape(out, 'x', static_cast<unsigned char>(utf8[b]), 2);
    } else if (quoted && cp == '\\') {
      out += "\\\\";
    } else if ((shownEscaped(cp) || (quoted && cp == '\t')) && !(keepLineBreaks && lineBreak)) {
      if (cp < 0x80 || (cp <= 0xFF && !quoted)) {
        appendEscape(out, 'x', cp, 2);
      } else {
        appendEscape(out, 'u', cp, 4);
      }
    } else {
      out.append(utf8, start, i - start);
    }
  }
  return out;
}

}  // namespace

std::string escapeControls(std::string_view utf8, bool keepLineBreaks) {
  return escapeText(utf8, keepLineBreaks, false);
}

std::string escapeControls(std::string_view utf8, EscapeStyle style) {
  // Quoted never keeps line breaks, so a line feed in quoted text is always escaped.
  return escapeText(utf8, false, style == EscapeStyle::Quoted);
}

void appendHex(std::string& out, std::string_view bytes, HexLetters letters) {
  const char* digits = letters == HexLetters::Upper ? kHexUpper : kHexLower;
  // Straight over the bytes: registry hives write values of a megabyte and more this way.
  const std::size_t at = out.size();
  // The string grows once to its final size and is then written through a pointer; 0xA5 becomes
  // "a5" or "A5".
  out.resize(at + 2 * bytes.size());
  char* o = out.data() + at;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    *o++ = digits[b >> 4];
    *o++ = digits[b & 15];
  }
}

}  // namespace platform::text
