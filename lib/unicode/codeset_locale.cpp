// The current encoding is the character set of the process's locale; conversions to and from it go
// through the C library's converter.
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>

#include <cstdint>
#include <string>

#include "lib/unicode/codeset.h"
#include "lib/unicode/internal/codeset_iconv.h"
#include "lib/unicode/internal/unicode_encoding_table.h"
#include "lib/unicode/unicode_types.h"

namespace {
struct CurrentCodeSet {
  std::string charset;
  std::string name;
};

// Read once: the library never sets the locale, so the first caller sees the one the program chose.
const CurrentCodeSet& currentCodeSet() {
  static const CurrentCodeSet* current = [] {
    auto* c = new CurrentCodeSet;
    const char* charset = nl_langinfo(CODESET);
    c->charset = charset && *charset ? charset : "ANSI_X3.4-1968";
    int row = UnicodeIANALookup(c->charset.c_str());
    if (row < 0) {
      c->name = c->charset;
    } else if (g_unicodeEncodingTable[row].codePage >= 0) {
      c->name = "windows-" + std::to_string(g_unicodeEncodingTable[row].codePage);
    } else {
      c->name = g_unicodeEncodingTable[row].names[g_unicodeEncodingTable[row].preferred];
    }
    return c;
  }();
  return *current;
}
}  // namespace

const char* CodeSetWin_GetCurrent() {
  return currentCodeSet().charset.c_str();
}

const char* CodeSetWin_CurrentName() {
  return currentCodeSet().name.c_str();
}

bool CodeSetIconv_Convert(const char* fromCharset, const char* toCharset, const char* bytes, size_t length,
                          GrowBuf* out) {
  iconv_t cd = iconv_open(toCharset, fromCharset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  const uint32_t start = out->size;
  char* in = const_cast<char*>(bytes);
  size_t inLeft = length;
  bool flushing = false;
  bool ok = true;
  for (;;) {
    // Most conversions need at most four bytes out per byte in; E2BIG asks for more room anyway.
    size_t room = out->allocated - out->size;
    if (room < 16 || room < inLeft) {
      size_t wanted = static_cast<size_t>(out->size) + (inLeft > 16 ? inLeft * 2 : 32);
      if (!GrowBuf_Enlarge(out, wanted)) {
        ok = false;
        break;
      }
      room = out->allocated - out->size;
    }
    char* o = out->data + out->size;
    size_t oLeft = room;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &o, &oLeft) : iconv(cd, &in, &inLeft, &o, &oLeft);
    int error = errno;
    out->size += static_cast<uint32_t>(room - oLeft);
    if (r == static_cast<size_t>(-1)) {
      if (error == E2BIG) {
        if (!GrowBuf_Enlarge(out, static_cast<size_t>(out->allocated) + 64)) {
          ok = false;
          break;
        }
        continue;
      }
      ok = false;  // EILSEQ: invalid or unmappable; EINVAL: cut off in the middle of a character
      break;
    }
    // A nonzero count means characters were replaced irreversibly, which is never a faithful result.
    if (r != 0) {
      ok = false;
      break;
    }
    if (flushing) break;
    flushing = true;  // a stateful target (ISO-2022) may still owe its shift back to the initial state
  }
  iconv_close(cd);
  if (!ok) out->size = start;
  return ok;
}
