// Text measuring and line breaking for the report engine.
#include "platform/report/internal/measure.h"

#include <cmath>

#include "platform/report/fonts.h"
#include "platform/report/text_measure.h"
#include "platform/text/text.h"

namespace platform::report::internal {

// The pixel size is the point size times 20, so one pixel is one twip. A 10 pt font gets 200 px,
// and a size of 0 or less falls back to 8 pt, which gives 160 px.
FontMeasure::FontMeasure(const Font& font)
    : font_([&] {
        ensureGuiApplication();
        QFont f = toQFont(font);
        f.setPixelSize(std::max(1, static_cast<int>(std::lround((font.size > 0 ? font.size : 8.0) * 20.0))));
        return f;
      }()),
      metrics_(font_) {
  // Caches the advances of printable ASCII (32 to 126) for the fast path in width().
  for (int c = 32; c < 127; ++c) ascii_[c] = static_cast<float>(metrics_.horizontalAdvance(QChar(c)));
  lineHeight_ = static_cast<Twips>(metrics_.lineSpacing());
  ascent_ = static_cast<Twips>(metrics_.ascent());
}

// A string of printable ASCII alone is summed from the cache, with no kerning. The first other
// byte, such as a control character or part of a UTF-8 sequence, makes it measure the whole string
// through Qt instead.
Twips FontMeasure::width(std::string_view s) const {
  double w = 0;
  for (unsigned char c : s) {
    if (c < 32 || c >= 127) {
      QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
      return static_cast<Twips>(metrics_.horizontalAdvance(q));
    }
    w += ascii_[c];
  }
  return static_cast<Twips>(w);
}

// The font asked for last is tried first, then a linear search. Each measure sits behind a
// unique_ptr, so references already returned stay valid when entries_ grows.
const FontMeasure& Measurer::of(const Font& font) {
  if (last_ < entries_.size() && entries_[last_].font == font) return *entries_[last_].measure;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].font == font) {
      last_ = i;
      return *entries_[i].measure;
    }
  }
  entries_.push_back(Entry{font, std::make_unique<FontMeasure>(font)});
  last_ = entries_.size() - 1;
  return *entries_.back().measure;
}

namespace {

// Wide (CJK) characters may break anywhere: from U+2E80 to the end of the basic plane.
bool isWide(char32_t cp) {
  return cp >= 0x2E80 && cp <= 0xFFFF;
}

bool isWideAt(std::string_view s, std::size_t i) {
  return isWide(platform::text::decodeUtf8(s, i));
}

// Splits one line that has no line breaks. It walks one code point at a time and sums the code
// points' widths.
void wrapLine(std::string_view line, const FontMeasure& m, Twips width, std::vector<std::string>* out) {
  // Fits whole: the common case, one measurement.
  if (m.width(line) <= width) {
    out->emplace_back(line);
    return;
  }
  std::size_t start = 0;
  while (start < line.size()) {
    // Longest prefix of whole tokens that fits; tokens end after a blank or around a wide character.
    std::size_t end = start, lastBreak = std::string::npos;
    Twips used = 0;
    while (end < line.size()) {
      std::size_t next = end;
      const bool wide = isWide(platform::text::decodeUtf8(line, next));
      Twips w = m.width(line.substr(end, next - end));
      // The end > start condition puts at least one code point on each line. Without it, a
      // character wider than the box would loop forever.
      if (used + w > width && end > start) break;
      used += w;
      end = next;
      if (line[end - 1] == ' ' || wide || (end < line.size() && isWideAt(line, end))) lastBreak = end;
    }
    if (end >= line.size()) {
      out->emplace_back(line.substr(start));
      return;
    }
    // Cuts at the last break point when there is one, or else mid-word. For "aa bb", where "aa b"
    // fits and "aa bb" does not, the cut is at 3: the piece "aa " is trimmed to "aa", and the next
    // line starts at "bb".
    std::size_t cut = (lastBreak != std::string::npos && lastBreak > start) ? lastBreak : end;
    std::string_view piece = line.substr(start, cut - start);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    out->emplace_back(piece);
    start = cut;
    while (start < line.size() && line[start] == ' ') ++start;
  }
}

}  // namespace

// A width of 0 or less turns wrapping off. Empty text gives one empty line, and a trailing break
// adds a final empty line, so "a\n" gives "a" and "".
void breakLines(std::string_view text, const FontMeasure& measure, Twips width, bool wrap,
                std::vector<std::string>* lines) {
  std::size_t pos = 0;
  while (true) {
    std::size_t brk = text.find_first_of("\r\n", pos);
    std::string_view line =
        text.substr(pos, brk == std::string_view::npos ? std::string_view::npos : brk - pos);
    if (wrap && width > 0) {
      wrapLine(line, measure, width, lines);
    } else {
      lines->emplace_back(line);
    }
    if (brk == std::string_view::npos) break;
    pos = brk + 1;
    // A CR LF pair counts as one break, so "a\r\nb" gives two lines, not three.
    if (text[brk] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
}

std::string wrappedText(std::string_view text, const FontMeasure& measure, Twips width, bool wrap) {
  std::vector<std::string> lines;
  breakLines(text, measure, width, wrap, &lines);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

}  // namespace platform::report::internal

namespace platform::report {

using namespace internal;

// A new FontMeasure is built for each call and is not cached.
Twips wrappedTextHeight(std::string_view text, const Font& font, Twips width, bool wrap) {
  return wrappedHeight(text, FontMeasure(font), width, wrap);
}

Twips textWidth(std::string_view text, const Font& font) {
  return FontMeasure(font).width(text);
}

}  // namespace platform::report

namespace platform::report::internal {

// Counts the lines breakLines produces, so empty text still takes one line height.
Twips wrappedHeight(std::string_view text, const FontMeasure& measure, Twips width, bool wrap) {
  std::vector<std::string> lines;
  breakLines(text, measure, width, wrap, &lines);
  return static_cast<Twips>(lines.size()) * measure.lineHeight();
}

}  // namespace platform::report::internal
