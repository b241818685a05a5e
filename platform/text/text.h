#pragma once

// The text toolkit shared by the platform layers and the programs. Text is UTF-8 inside the code;
// UTF-16 only where a file or wire format says so.
//
// Case: names that match without regard to case (registry keys, INI sections, report names, print
// types) fold ASCII letters only, whatever the locale, so the same two names match on every machine.
//
// UTF-8 and UTF-16 are read leniently: a malformed sequence (a stray or missing continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF) becomes one U+FFFD and reading goes on after its
// first byte; an unpaired UTF-16 surrogate becomes one U+FFFD. Nothing here throws.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);

bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Negative, zero or positive as `a` sorts before, with or after `b` once both are lower-cased.
int compareIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);
bool endsWithIgnoreCase(std::string_view s, std::string_view suffix);

// Ordering for maps and sets keyed without regard to case (transparent: finds by string_view).
struct LessIgnoreCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compareIgnoreCase(a, b) < 0; }
};

// One code point of UTF-8 at s[i], advancing i past it (past one byte for a malformed sequence).
char32_t decodeUtf8(std::string_view s, std::size_t& i);
// Appends `cp` as UTF-8; a surrogate or a value past U+10FFFF is appended as U+FFFD.
void appendUtf8(std::string& out, char32_t cp);

// Code points as decodeUtf8 reads them (each byte of a malformed sequence counts as one).
std::size_t countCodePoints(std::string_view utf8);
// The first `count` code points of `utf8` (all of it when it holds fewer).
std::string_view firstCodePoints(std::string_view utf8, std::size_t count);
// The longest prefix of at most `maxBytes` bytes that splits no character.
std::string_view cutToBytes(std::string_view utf8, std::size_t maxBytes);

std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);
// UTF-16 little-endian as bytes, for the formats that store it so; an odd last byte is dropped.
std::string utf8ToUtf16le(std::string_view utf8);
std::string utf16leToUtf8(std::string_view bytes);

// Text made safe inside a markup attribute or element: & < > " and ' become entities; `apostrophe` is
// the form the format wants for ' ("&apos;" in XML, "&#39;" in HTML).
std::string escapeMarkup(std::string_view text, std::string_view apostrophe);

// Text made safe to show where a reader's terminal or editor would act on it (a log, stderr): the C0 controls
// other than the tab, DEL and the C1 controls are written as \xNN; the line and paragraph separators
// U+2028 and U+2029 and the bidirectional controls U+202A-U+202E and U+2066-U+2069, which reorder what
// follows them, as \uNNNN; a byte that is no part of well-formed UTF-8 as \xNN. A NUL is written like any
// other control, never ends the text. With `keepLineBreaks` a line feed stays as it is, and so does a
// carriage return right before one (a line end written the Windows way); a carriage return alone, which
// would let later text overwrite the line, is escaped.
std::string escapeControls(std::string_view utf8, bool keepLineBreaks = false);
// The forms escapeControls writes. `Log` is the one above, for text that is read, not parsed back. `Quoted`
// is for outside text quoted inside a line of ours (a package name in a listing, a path or key in a reason on
// stderr), which must read back exactly: on top of `Log`, a backslash is written \\ and a tab \x09, so every
// backslash starts an escape, and a C1 control \u00NN, so it is told from a stray byte's \xNN.
enum class EscapeStyle { Log, Quoted };
std::string escapeControls(std::string_view utf8, EscapeStyle style);

// Hexadecimal text, two digits a byte, in the letters' case the format wants.
enum class HexLetters { Lower, Upper };
void appendHex(std::string& out, std::string_view bytes, HexLetters letters);
// The value (0 to 15) of a hexadecimal digit of either case; -1 for any other character.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace platform::text
