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

namespace talvik {

class DataSource {
 public:
  static constexpr std::int32_t kMaxLines = 32767;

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
  std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;           // offset, length in text_
  mutable std::unordered_map<std::string_view, std::int32_t> tagIndex_;  // lines starting with "<"
  mutable bool indexed_ = false;
  std::int32_t cursor_ = 0;
  bool eof_ = false;
  bool pendingAdd_ = false;
};

// Calls f(line) for every line of `text` by the rule DataSource::load uses (line not trimmed); f may return
// false to stop early.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  const char* base = text.data();
  const std::size_t n = text.size();
  std::size_t start = 0;
  // Next CR and next LF at or after `start`, each found once with memchr and reused until passed.
  std::size_t cr = 0, lf = 0;
  bool crValid = false, lfValid = false;
  while (start < n) {
    if (!crValid || cr < start) {
      const void* p = std::memchr(base + start, '\r', n - start);
      cr = p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : n;
      crValid = true;
    }
    if (!lfValid || lf < start) {
      const void* p = std::memchr(base + start, '\n', n - start);
      lf = p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : n;
      lfValid = true;
    }
    std::size_t end = cr < lf ? cr : lf;
    bool more;
    if constexpr (std::is_same_v<decltype(f(text)), bool>) {
      more = f(text.substr(start, end - start));
    } else {
      f(text.substr(start, end - start));
      more = true;
    }
    if (!more || end >= n) return;
    start = end + ((base[end] == '\r' && end + 1 < n && base[end + 1] == '\n') ? 2 : 1);
  }
}

}  // namespace talvik
