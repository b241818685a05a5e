#pragma once

// The pages of one report run as a list of what to draw.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/report/types.h"

class QImage;

namespace platform::report {

// The pages of one run, in page coordinates (twips from the top-left corner of the paper). Every back end
// (PDF, image, text, and the viewer and file writers) draws from this alone.
struct RectF {
  Twips left = 0, top = 0, width = 0, height = 0;
  Twips right() const { return left + width; }
  Twips bottom() const { return top + height; }
};

// Text placed in a box: hard and wrapped line breaks are resolved ('\n' between lines); line i starts at
// box.top + i * lineHeight and is aligned within box.left..box.right(). Text past the box is clipped.
struct TextItem {
  RectF box;
  std::string text;
  std::uint16_t font = 0;  // index into Document::fonts
  Colour color = 0;
  Alignment alignment = Alignment::Left;
  Twips lineHeight = 0;
  std::optional<Colour> backColor;
};

struct LineItem {
  Twips x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  Colour color = 0;
  Twips width = 15;
};

struct RectItem {
  RectF box;
  Colour color = 0;
  Twips lineWidth = 15;
  bool stroke = true;
  std::optional<Colour> fill;
};

// A picture scaled into its box.
struct ImageItem {
  RectF box;
  std::shared_ptr<const QImage> picture;
};

using Item = std::variant<TextItem, LineItem, RectItem, ImageItem>;

struct Page {
  Twips width = 0;  // paper size as printed (orientation applied)
  Twips height = 0;
  int orientation = 1;  // 1 portrait, 2 landscape
  int paperSize = 9;
  std::vector<Item> items;  // paint order
};

struct Document {
  std::string name;  // the report's document name
  std::vector<Font> fonts;
  std::vector<Page> pages;

  const Font& fontOf(const TextItem& t) const { return fonts.at(t.font); }
  // Every text of a page, in paint order (tests and simple searches).
  std::vector<const TextItem*> texts(std::size_t page) const;
};

}  // namespace platform::report
