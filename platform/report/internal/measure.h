#pragma once

// Text measurement in twips for the report engine.

#include <QFont>
#include <QFontMetricsF>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/report/types.h"

namespace platform::report::internal {

// Text measurement in twips for one font: a measuring font sized so that one pixel is one twip.
class FontMeasure {
 public:
  explicit FontMeasure(const Font& font);
  Twips lineHeight() const { return lineHeight_; }
  Twips ascent() const { return ascent_; }
  Twips width(std::string_view utf8) const;

 private:
  QFont font_;
  QFontMetricsF metrics_;
  std::array<float, 128> ascii_{};
  Twips lineHeight_ = 0;
  Twips ascent_ = 0;
};

// Measures for the fonts of one run, cached by font.
class Measurer {
 public:
  const FontMeasure& of(const Font& font);

 private:
  struct Entry {
    Font font;
    std::unique_ptr<FontMeasure> measure;
  };
  std::vector<Entry> entries_;
  std::size_t last_ = 0;
};

// Splits text into printed lines: CR LF, CR and LF break lines; with wrap on, lines longer than the width
// break at blanks (or anywhere inside a word longer than the width, and between CJK characters).
void breakLines(std::string_view text, const FontMeasure& measure, Twips width, bool wrap,
                std::vector<std::string>* lines);
// The printed lines of the text joined by LF.
std::string wrappedText(std::string_view text, const FontMeasure& measure, Twips width, bool wrap);
// The height the printed lines of the text take.
Twips wrappedHeight(std::string_view text, const FontMeasure& measure, Twips width, bool wrap);

}  // namespace platform::report::internal
