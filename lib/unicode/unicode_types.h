#pragma once

// Encoding ids and their lookup by IANA name.

#include <cstdint>

// Encodings by IANA name. Names resolve through a built-in table of 325 rows; only supported rows give an
// id that the conversions accept.

// Fixed ids; the other rows of the table have ids of their own up to 323.
constexpr int32_t ENCODING_UTF8 = 0;
constexpr int32_t ENCODING_UTF16_LE = 1;
constexpr int32_t ENCODING_UTF16_BE = 2;
constexpr int32_t ENCODING_UTF16 = 3;
constexpr int32_t ENCODING_UTF32_LE = 4;
constexpr int32_t ENCODING_UTF32_BE = 5;
constexpr int32_t ENCODING_UTF32 = 6;
constexpr int32_t ENCODING_US_ASCII = 7;
constexpr int32_t ENCODING_ISO_8859_1 = 8;
constexpr int32_t ENCODING_WINDOWS_1252 = 35;
// The current encoding: the character set of the process's locale.
constexpr int32_t ENCODING_DEFAULT = -1;
// Not found, or found but not supported.
constexpr int32_t ENCODING_UNKNOWN = -2;

// Row index of the name, or -1 (logged) when no row has it. "windows-" plus a number finds the first row
// of that code page; then exact names, then names compared by letters and digits without case.
int UnicodeIANALookup(const char* name);
// The row's id when the row is supported, else ENCODING_UNKNOWN.
int32_t Unicode_EncodingNameToEnum(const char* name);
// Preferred name of the first row with the id (ENCODING_DEFAULT: the current encoding); an id no row has
// ends the process.
const char* Unicode_EncodingEnumToName(int32_t encoding);
// New string (Mem_Free) of the name's letters and digits in lower case.
char* Unicode_NormaliseEncodingName(const char* name);
// Id of the current encoding, ENCODING_UNKNOWN when the table does not know or support it.
int32_t Unicode_GetCurrentEncoding();
// The id, with ENCODING_DEFAULT replaced by the current encoding.
int32_t Unicode_ResolveEncoding(int32_t encoding);
