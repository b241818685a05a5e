#pragma once

// The installer's list value: separated items, quoted where needed.

#include <cstdint>
#include <string>

// The installer's list value: items separated by a separator (a comma unless named), an item that holds the
// separator stored in double quotes.
class CDelimitedList : public std::string {
 public:
  CDelimitedList() = default;
  CDelimitedList(const std::string& s) : std::string(s) {}  // NOLINT: a list is a text

  // Appends an item; returns the index where it starts in the text.
  size_t AppendItem(const std::string& item, char separator = ',');
  // Puts an item at the front; returns 0.
  size_t PrependItem(const std::string& item, char separator = ',');
};

// Reads a list text item by item: items keep their surrounding quotes (callers use Unquote).
//   for (auto item = r.Begin(); !r.IsEnd(); item = r.Next()) ...
class CDelimitedListReader {
 public:
  CDelimitedListReader() = default;
  explicit CDelimitedListReader(const std::string& text) : text_(text) {}

  std::string Begin(bool skipEmpty = true, char separator = ',');
  std::string Next();
  bool IsEnd() const { return end_ != 0; }

  // The scanner: the token at `position` up to the next separator outside double quotes (quotes and
  // trailing blanks kept); `position` moves past the separator, or to -1 at the end of the text.
  static std::string ExtractToken(const std::string& text, int32_t& position, char separator);

 private:
  std::string text_;
  int32_t position_ = 0;
  char separator_ = ',';
  int32_t end_ = 0;
  bool skipEmpty_ = true;
};
