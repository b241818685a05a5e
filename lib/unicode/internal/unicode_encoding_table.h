#pragma once

// The table of encodings: code pages, ids and names.

#include <cstddef>
#include <cstdint>

// One row of the encoding table: its code page (-1: none), id, whether conversions accept it, and its
// names (null-ended), of which names[preferred] is the preferred one.
struct UnicodeEncodingRow {
  int32_t codePage;
  int32_t id;
  bool supported;
  uint8_t preferred;
  const char* names[22];
};

// Rows in lookup order: where two rows share a name or code page, the earlier one wins.
constexpr size_t kUnicodeEncodingRows = 325;
extern const UnicodeEncodingRow g_unicodeEncodingTable[kUnicodeEncodingRows];
