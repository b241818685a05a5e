#pragma once

// `DataSource`: the line store of the deciphered print file, with a cursor, a section search and an end flag.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvik {

class DataSource {
 public:
  static constexpr std::int32_t kMaxLines = 32767;
  // The most print-file text the store is meant to take: kMaxLines lines of at most 32,767 characters (the
  // longest line the readers take) with their line breaks, one byte a character in the code pages of the
  // catalogue. A larger file is refused before it is read.
  static constexpr std::uint64_t kMaxTextBytes = std::uint64_t{kMaxLines} * (32767 + 2);

  // The current line: last loaded by a move, or the text Update stores.
  std::string fDataLine;

  void AddNew();
  void Update();
  void FindDataLine(std::string_view strvalue);
  void MoveNext();
  bool eof() const { return eof_; }

  // Replaces the store with the lines of `text` (UTF-8). CR LF, a lone CR and a lone LF each end a line; the
  // last line is kept without a line break after it. Each line is stored with its blanks trimmed.
  // Throws OverflowError (the store unchanged) when the text holds more than kMaxLines lines.
  void load(std::string text);
  // As load when every byte of `text` is below 0x80 (ASCII reads the same in every code page we accept),
  // checked while the lines are found; otherwise false, with the store and `text` unchanged. A text of any
  // bytes with more than kMaxLines lines throws OverflowError, so it is refused before it is converted.
  bool loadIfAscii(std::string& text);
  void clear();

  std::int32_t lineCount() const { return static_cast<std::int32_t>(spans_.size()); }
  // Line n, 1-based.
  std::string_view line(std::int32_t n) const;
  std::int32_t cursor() const { return cursor_; }
  // First line equal to `value`, 0 when none (does not move the cursor).
  std::int32_t findLine(std::string_view value) const;
  // The text that holds every stored line (line() views point into it). Record sets keep it to read their
  // lines later; a later load or Update never changes a text that is held.
  std::shared_ptr<const std::string> text() const { return text_; }

 private:
  using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  void store(std::string text, Spans spans);

  std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
  Spans spans_;                                                          // offset, length in text_
  mutable std::unordered_map<std::string_view, std::int32_t> tagIndex_;  // lines starting with "<"
  mutable bool indexed_ = false;
  std::int32_t cursor_ = 0;
  bool eof_ = false;
  bool pendingAdd_ = false;
};

// The first CR or LF in [p, end), or end. One pass, sixteen bytes at a time where the processor allows.
// `high` gets a bit set when a byte above 0x7F is among those looked at (every byte before the result).
inline const char* findLineBreak(const char* p, const char* const end, unsigned& high) {
#if defined(__SSE2__)
  const __m128i crs = _mm_set1_epi8('\r'), lfs = _mm_set1_epi8('\n');
  __m128i seen = _mm_setzero_si128();
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    seen = _mm_or_si128(seen, v);
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, crs), _mm_cmpeq_epi8(v, lfs)));
    if (m) {
      high |= static_cast<unsigned>(_mm_movemask_epi8(seen));
      return p + __builtin_ctz(static_cast<unsigned>(m));
    }
  }
  high |= static_cast<unsigned>(_mm_movemask_epi8(seen));
#endif
  for (; p < end && *p != '\r' && *p != '\n'; ++p) high |= static_cast<unsigned char>(*p) & 0x80u;
  return p;
}

inline const char* findLineBreak(const char* p, const char* const end) {
  unsigned high = 0;
  return findLineBreak(p, end, high);
}

// Calls f(line) for every line of `text` by the rule DataSource::load uses (line not trimmed); f may return
// false to stop early.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  const char* const base = text.data();
  const char* const stop = base + text.size();
  const char* start = base;
  while (start < stop) {
    const char* end = findLineBreak(start, stop);
    const std::string_view line(start, static_cast<std::size_t>(end - start));
    if constexpr (std::is_same_v<decltype(f(line)), bool>) {
      if (!f(line)) return;
    } else {
      f(line);
    }
    if (end == stop) return;
    start = end + ((*end == '\r' && end + 1 < stop && end[1] == '\n') ? 2 : 1);
  }
}

}  // namespace talvik
