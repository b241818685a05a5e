#pragma once

// `DataSource`: the line store of the deciphered print file, with a cursor, a section search and an end flag.

#include <cstdint>
#include <string>
#include <string_view>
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

 private:
  std::string text_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;           // offset, length in text_
  mutable std::unordered_map<std::string_view, std::int32_t> tagIndex_;  // lines starting with "<"
  mutable bool indexed_ = false;
  std::int32_t cursor_ = 0;
  bool eof_ = false;
  bool pendingAdd_ = false;
};

// Calls f(line) for every line of `text` by the rule DataSource::load uses (line not trimmed).
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t start = 0, i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      f(text.substr(start, i - start));
      i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) f(text.substr(start));
}

}  // namespace talvik
