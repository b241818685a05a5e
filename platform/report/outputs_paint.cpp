// Painting pages with QPainter: the preview's pictures, images and PDF files.
#include <QGlyphRun>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRawFont>
#include <array>
#include <cmath>

#include "platform/report/fonts.h"
#include "platform/report/internal/measure.h"
#include "platform/report/internal/output_file.h"
#include "platform/report/outputs.h"

namespace platform::report {

using namespace internal;

namespace {

// Colour keeps red in the low byte, green in the next and blue in the third, so 0x0000FF gives red
// 255, green 0, blue 0.
QColor qColor(Colour c) {
  return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

QRectF qRect(const RectF& r) {
  return QRectF(r.left, r.top, r.width, r.height);
}

// Painting state for one document: Qt fonts and measures by font index.
class Painter {
 public:
  // fonts_ has one slot per document font index, and each slot is filled on its first use by
  // font().
  Painter(QPainter& p, const Document& doc) : p_(p), doc_(doc), fonts_(doc.fonts.size()) {}

  void page(const Page& page) {
    // The 0xFFFF sentinel and the cleared flag make the first text item on each page set the font
    // and pen afresh, whatever state an earlier page left behind.
    lastFont_ = 0xFFFF;
    penIsText_ = false;
    // Items are drawn in list order over white paper, so later items cover earlier ones.
    p_.fillRect(QRectF(0, 0, page.width, page.height), Qt::white);
    for (const Item& item : page.items) std::visit([this](const auto& it) { draw(it); }, item);
  }

 private:
  struct FontCache {
    bool ready = false;
    QFont font;
    std::unique_ptr<FontMeasure> measure;
    // Printable ASCII as glyphs of the font's own face: such lines skip text shaping altogether.
    QRawFont raw;
    std::array<quint32, 128> glyph{};
    std::array<qreal, 128> advance{};
    bool asciiGlyphs = false;
  };

  FontCache& font(std::uint16_t index) {
    FontCache& fc = fonts_.at(index);
    if (!fc.ready) {
      const Font& f = doc_.fonts.at(index);
      fc.font = toQFont(f);
      // Pixel size in twips: painters draw in twips whatever the device resolution.
      fc.font.setPixelSize(std::max(1, static_cast<int>(std::lround((f.size > 0 ? f.size : 8.0) * 20.0))));
      fc.measure = std::make_unique<FontMeasure>(f);
      fc.raw = QRawFont::fromFont(fc.font);
      if (fc.raw.isValid()) {
        QString ascii;
        for (int c = 32; c < 127; ++c) ascii += QChar(c);
        QList<quint32> idx = fc.raw.glyphIndexesForString(ascii);
        QList<QPointF> adv = fc.raw.advancesForGlyphIndexes(idx);
        // The table is used only when all 95 printable characters have glyphs and advances. Glyph
        // 0 for any character other than the space turns the fast path off and ends the loop.
        fc.asciiGlyphs = idx.size() == 95 && adv.size() == 95;
        for (int c = 32; fc.asciiGlyphs && c < 127; ++c) {
          fc.glyph[c] = idx[c - 32];
          fc.advance[c] = adv[c - 32].x();
          fc.asciiGlyphs = fc.glyph[c] != 0 || c == 32;
        }
      }
      fc.ready = true;
    }
    return fc;
  }

  void draw(const TextItem& t) {
    // The background is filled even when the text is empty.
    if (t.backColor) p_.fillRect(qRect(t.box), qColor(*t.backColor));
    if (t.text.empty()) return;
    FontCache& fc = font(t.font);
    // Painter state changes cost more than the text itself on dense pages: set only what differs.
    if (t.font != lastFont_) {
      p_.setFont(fc.font);
      lastFont_ = t.font;
    }
    // Line and rectangle items replace the pen and clear penIsText_, so the next text resets its
    // pen even if its colour is unchanged.
    if (!penIsText_ || t.color != lastColor_) {
      p_.setPen(qColor(t.color));
      lastColor_ = t.color;
      penIsText_ = true;
    }
    // A line height of zero or less falls back to the font's measured line height.
    Twips lh = t.lineHeight > 0 ? t.lineHeight : fc.measure->lineHeight();
    std::size_t start = 0;
    for (int i = 0;; ++i) {
      std::size_t end = t.text.find('\n', start);
      std::string_view line(t.text.data() + start, (end == std::string::npos ? t.text.size() : end) - start);
      Twips y = t.box.top + static_cast<Twips>(i) * lh;
      // Lines below the box are clipped; the first line always prints.
      if (i > 0 && y + lh > t.box.bottom() + 1) break;
      if (!line.empty()) {
        // Aligned with the layout's own measure: a point draw is far cheaper than a laid-out box.
        Twips w = fc.measure->width(line);
        Twips x = t.box.left;
        if (t.alignment == Alignment::Right)
          x = t.box.right() - w;
        else if (t.alignment == Alignment::Center)
          x = t.box.left + (t.box.width - w) / 2;
        QPointF at(x, y + fc.measure->ascent());
        // Clipping is used only when the text is more than a twip wider than the box. The save and
        // restore keep the clip from reaching later items.
        bool clip = w > t.box.width + 1;
        if (clip) {
          p_.save();
          p_.setClipRect(QRectF(t.box.left, y, t.box.width, lh));
        }
        // Lines with other characters, or fonts without a glyph table, go through drawText with
        // full shaping.
        if (!drawAscii(fc, at, line))
          p_.drawText(at, QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
        if (clip) p_.restore();
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  // A printable-ASCII line as one glyph run; false when the line needs shaping (other characters).
  bool drawAscii(const FontCache& fc, QPointF at, std::string_view line) {
    if (!fc.asciiGlyphs) return false;
    for (unsigned char c : line) {
      if (c < 32 || c >= 127) return false;
    }
    // The buffers are members, so they are reused from line to line.
    glyphs_.resize(static_cast<qsizetype>(line.size()));
    positions_.resize(static_cast<qsizetype>(line.size()));
    qreal x = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      glyphs_[static_cast<qsizetype>(i)] = fc.glyph[c];
      positions_[static_cast<qsizetype>(i)] = QPointF(x, 0);
      // Positions are relative to `at` and add up the raw font's advances.
      x += fc.advance[c];
    }
    QGlyphRun run;
    run.setRawFont(fc.raw);
    run.setGlyphIndexes(glyphs_);
    run.setPositions(positions_);
    // The run draws with the raw font, so the QFont's underline has to be set on the run.
    run.setUnderline(fc.font.underline());
    p_.drawGlyphRun(at, run);
    return true;
  }

  void draw(const LineItem& l) {
    penIsText_ = false;
    QPen pen(qColor(l.color));
    pen.setWidthF(l.width);
    p_.setPen(pen);
    p_.drawLine(QPointF(l.x1, l.y1), QPointF(l.x2, l.y2));
  }

  void draw(const RectItem& r) {
    penIsText_ = false;
    if (r.stroke) {
      QPen pen(qColor(r.color));
      pen.setWidthF(r.lineWidth);
      pen.setJoinStyle(Qt::MiterJoin);
      p_.setPen(pen);
    } else {
      p_.setPen(Qt::NoPen);
    }
    p_.setBrush(r.fill ? QBrush(qColor(*r.fill)) : QBrush(Qt::NoBrush));
    p_.drawRect(qRect(r.box));
    // The brush is cleared after each rectangle.
    p_.setBrush(Qt::NoBrush);
  }

  void draw(const ImageItem& im) {
    // A missing or null picture is skipped; otherwise the image is scaled into its box.
    if (im.picture && !im.picture->isNull()) p_.drawImage(qRect(im.box), *im.picture);
  }

  QPainter& p_;
  const Document& doc_;
  std::vector<FontCache> fonts_;
  QList<quint32> glyphs_;
  QList<QPointF> positions_;
  std::uint16_t lastFont_ = 0xFFFF;
  Colour lastColor_ = 0;
  bool penIsText_ = false;
};

QPageSize pageSize(const Page& page) {
  // There are 1440 twips to the inch, so 12240 by 15840 twips gives 8.5 by 11 inches. ExactMatch
  // keeps that size instead of snapping it to a nearby named size.
  return QPageSize(QSizeF(page.width / 1440.0, page.height / 1440.0), QPageSize::Inch, QString(),
                   QPageSize::ExactMatch);
}

}  // namespace

void paintPage(QPainter& painter, const Document& doc, std::size_t pageIndex) {
  // A new Painter is made per call, so its font caches last for one page only.
  Painter p(painter, doc);
  p.page(doc.pages.at(pageIndex));
}

QImage renderPage(const Document& doc, std::size_t pageIndex, double dpi) {
  ensureGuiApplication();
  const Page& page = doc.pages.at(pageIndex);
  // At 96 dpi, a page width of 12240 twips gives 816 pixels, and each side is at least 1.
  int w = std::max(1, static_cast<int>(std::lround(page.width * dpi / 1440.0)));
  int h = std::max(1, static_cast<int>(std::lround(page.height * dpi / 1440.0)));
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::white);
  // Dots per inch become dots per metre: 96 dpi gives 3780.
  img.setDotsPerMeterX(static_cast<int>(std::lround(dpi / 0.0254)));
  img.setDotsPerMeterY(static_cast<int>(std::lround(dpi / 0.0254)));
  QPainter painter(&img);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // The scale maps twips to pixels, so Painter draws in twips.
  painter.scale(dpi / 1440.0, dpi / 1440.0);
  paintPage(painter, doc, pageIndex);
  return img;
}

bool writePdf(const Document& doc, const std::filesystem::path& file, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (doc.pages.empty()) return fail("The report has no pages");
  try {
    ensureGuiApplication();
  } catch (const ReportError& e) {
    return fail(e.what());
  }
  const auto paint = [&](QPdfWriter& writer, std::string& why) {
    // At 1440 dpi one device unit is one twip, so the PDF painter needs no scale.
    writer.setResolution(1440);
    writer.setCreator("Veltrane Print Preview");
    writer.setTitle(QString::fromStdString(doc.name));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(pageSize(doc.pages.front()));
    QPainter painter;
    if (!painter.begin(&writer)) {
      why = "Cannot write " + file.string();
      return false;
    }
    // One Painter serves every page, so font caches carry over from page to page.
    Painter p(painter, doc);
    for (std::size_t i = 0; i < doc.pages.size(); ++i) {
      if (i > 0) {
        // The new size must be set before newPage for the new page to take it.
        writer.setPageSize(pageSize(doc.pages[i]));
        if (!writer.newPage()) {
          why = "Cannot add a page to " + file.string();
          return false;
        }
      }
      p.page(doc.pages[i]);
    }
    if (!painter.end()) {
      why = "Cannot finish " + file.string();
      return false;
    }
    return true;
  };
  // The PDF is painted into a temporary file, which writePdfFile commits only after the paint
  // succeeds.
  return writePdfFile(file.string(), paint, error);
}

}  // namespace platform::report
