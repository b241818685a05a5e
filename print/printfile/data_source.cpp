// The print file's data lines, read record by record.
#include "print/printfile/data_source.h"

#include <cstring>

#include "print/printfile/errors.h"
#include "print/printfile/print_text.h"

namespace talvik {

void DataSource::AddNew() {
  if (lineCount() + 1 > kMaxLines)
    throw OverflowError("Overflow: the print file holds more than 32,767 lines");
  spans_.emplace_back(static_cast<std::uint32_t>(text_->size()), 0u);
  indexed_ = false;
  pendingAdd_ = true;
}

void DataSource::Update() {
  if (!pendingAdd_) return;
  if (text_.use_count() > 1) text_ = std::make_shared<std::string>(*text_);  // a record set reads the old one
  spans_.back() = {static_cast<std::uint32_t>(text_->size()), static_cast<std::uint32_t>(fDataLine.size())};
  text_->append(fDataLine);
  tagIndex_.clear();
  indexed_ = false;
  pendingAdd_ = false;
}

std::string_view DataSource::line(std::int32_t n) const {
  if (n < 1 || n > lineCount()) return {};
  const auto& s = spans_[static_cast<std::size_t>(n - 1)];
  return std::string_view(*text_).substr(s.first, s.second);
}

std::int32_t DataSource::findLine(std::string_view value) const {
  if (value.empty()) return 0;
  if (value.front() == '<') {
    if (!indexed_) {
      tagIndex_.clear();
      for (std::int32_t n = 1; n <= lineCount(); ++n) {
        std::string_view l = line(n);
        if (!l.empty() && l.front() == '<') tagIndex_.emplace(l, n);  // emplace keeps the first
      }
      indexed_ = true;
    }
    auto it = tagIndex_.find(value);
    return it == tagIndex_.end() ? 0 : it->second;
  }
  for (std::int32_t n = 1; n <= lineCount(); ++n) {
    if (line(n) == value) return n;
  }
  return 0;
}

void DataSource::FindDataLine(std::string_view strvalue) {
  if (strvalue.empty()) {
    cursor_ = lineCount() + 1;
    return;
  }
  std::int32_t n = findLine(strvalue);
  if (n == 0) {
    eof_ = true;
    cursor_ = lineCount() + 1;
    return;
  }
  cursor_ = n;
  eof_ = false;
  fDataLine.assign(line(n));
}

void DataSource::MoveNext() {
  if (cursor_ <= lineCount()) ++cursor_;
  if (cursor_ > lineCount()) {
    eof_ = true;
    return;
  }
  eof_ = false;
  fDataLine.assign(line(cursor_));
}

namespace {

// Trimmed spans of the lines of `text` by the rule of forEachLine, at most kMaxLines of them; false when
// there are more. `high` gets a bit set when the text holds a byte above 0x7F.
bool splitLines(std::string_view text, std::vector<std::pair<std::uint32_t, std::uint32_t>>& spans,
                unsigned& high) {
  const char* const base = text.data();
  const char* const stop = base + text.size();
  bool fits = true;
  for (const char* start = base; start < stop;) {
    const char* end = findLineBreak(start, stop, high);
    if (spans.size() >= static_cast<std::size_t>(DataSource::kMaxLines)) {
      fits = false;
    } else {
      std::string_view t = trimBlanks(std::string_view(start, static_cast<std::size_t>(end - start)));
      spans.emplace_back(static_cast<std::uint32_t>(t.data() - base), static_cast<std::uint32_t>(t.size()));
    }
    if (end == stop) break;
    start = end + ((*end == '\r' && end + 1 < stop && end[1] == '\n') ? 2 : 1);
  }
  return fits;
}

}  // namespace

void DataSource::load(std::string text) {
  Spans spans;
  unsigned high = 0;
  if (!splitLines(text, spans, high)) throw OverflowError("the print file holds more than 32,767 lines");
  store(std::move(text), std::move(spans));
}

bool DataSource::loadIfAscii(std::string& text) {
  Spans spans;
  unsigned high = 0;
  const bool fits = splitLines(text, spans, high);
  // Line breaks are the same bytes in every code page we read, so an over-long file is refused here, before
  // a conversion that would take several times its size.
  if (!fits) throw OverflowError("the print file holds more than 32,767 lines");
  if (text.size() > 0xFFFFFFFFu) throw OverflowError("the print file is too large");
  if (high) return false;
  store(std::move(text), std::move(spans));
  return true;
}

void DataSource::store(std::string text, Spans spans) {
  if (text.size() > 0xFFFFFFFFu) throw OverflowError("the print file is too large");
  text_ = std::make_shared<std::string>(std::move(text));
  spans_ = std::move(spans);
  tagIndex_.clear();
  indexed_ = false;
  cursor_ = 0;
  eof_ = false;
  pendingAdd_ = false;
}

void DataSource::clear() {
  load(std::string());
}

}  // namespace talvik
