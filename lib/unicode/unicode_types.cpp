// Encoding names: the IANA names and aliases looked up as the encoding's number.
#include "lib/unicode/unicode_types.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "lib/misc/ascii.h"
#include "lib/misc/hash_table.h"
#include "lib/misc/hooks.h"
#include "lib/misc/mem.h"
#include "lib/unicode/codeset.h"
#include "lib/unicode/internal/unicode_encoding_table.h"

namespace {
// Names already resolved, keyed exactly as asked: spellings that differ only in case can name different
// rows ("ISO-8859-8-I", "iso-8859-8-i"), so the cache must not fold case either.
std::atomic<HashTable*> g_nameCache{nullptr};
constexpr uint32_t kCacheBuckets = 128;

HashTable* nameCache() {
  return HashTable_AllocOnce(&g_nameCache, kCacheBuckets,
                             HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, nullptr);
}

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Compares the letters and digits of a and b without case, skipping everything else.
bool normalisedEqual(const char* a, const char* b) {
  for (;;) {
    while (*a && !isAsciiAlnum(*a)) a++;
    while (*b && !isAsciiAlnum(*b)) b++;
    if (!*a || !*b) return !*a && !*b;
    if (Ascii_Lower(*a) != Ascii_Lower(*b)) return false;
    a++;
    b++;
  }
}

// The code page of a "windows-<digits>" name (an empty number is 0), or -1 when the name is not of that
// form or the number is out of range.
int64_t windowsCodePage(const char* name) {
  if (std::strncmp(name, "windows-", 8) != 0 && std::strncmp(name, "Windows-", 8) != 0) return -1;
  int64_t number = 0;
  for (const char* p = name + 8; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    number = number * 10 + (*p - '0');
    if (number > INT32_MAX) return -1;
  }
  return number;
}

int findRow(const char* name) {
  int64_t codePage = windowsCodePage(name);
  if (codePage >= 0) {
    for (size_t i = 0; i < kUnicodeEncodingRows; i++) {
      if (g_unicodeEncodingTable[i].codePage == codePage) return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < kUnicodeEncodingRows; i++) {
    for (const char* const* n = g_unicodeEncodingTable[i].names; *n; n++) {
      if (std::strcmp(*n, name) == 0) return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < kUnicodeEncodingRows; i++) {
    for (const char* const* n = g_unicodeEncodingTable[i].names; *n; n++) {
      if (normalisedEqual(*n, name)) return static_cast<int>(i);
    }
  }
  return -1;
}
}  // namespace

int UnicodeIANALookup(const char* name) {
  if (!name) return -1;
  HashTable* cache = nameCache();
  void* cached;
  if (HashTable_Lookup(cache, name, &cached)) return static_cast<int>(reinterpret_cast<intptr_t>(cached));
  int row = findRow(name);
  if (row < 0) {
    Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup", name);
    return -1;
  }
  HashTable_Insert(cache, name, reinterpret_cast<void*>(static_cast<intptr_t>(row)));
  return row;
}

int32_t Unicode_EncodingNameToEnum(const char* name) {
  int row = UnicodeIANALookup(name);
  if (row < 0 || !g_unicodeEncodingTable[row].supported) return ENCODING_UNKNOWN;
  return g_unicodeEncodingTable[row].id;
}

const char* Unicode_EncodingEnumToName(int32_t encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  for (const UnicodeEncodingRow& row : g_unicodeEncodingTable) {
    if (row.id == encoding) return row.names[row.preferred];
  }
  Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
  NOT_REACHED();
}

char* Unicode_NormaliseEncodingName(const char* name) {
  char* result = static_cast<char*>(Mem_AllocOrPanic(std::strlen(name) + 1));
  char* out = result;
  for (const char* p = name; *p; p++) {
    if (isAsciiAlnum(*p)) *out++ = Ascii_Lower(*p);
  }
  *out = '\0';
  return result;
}

int32_t Unicode_GetCurrentEncoding() {
  // The locale's character set is read once, so its id never changes either.
  static const int32_t current = Unicode_EncodingNameToEnum(CodeSetWin_CurrentName());
  return current;
}

int32_t Unicode_ResolveEncoding(int32_t encoding) {
  return encoding == ENCODING_DEFAULT ? Unicode_GetCurrentEncoding() : encoding;
}
