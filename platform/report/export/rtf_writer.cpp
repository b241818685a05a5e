// The RTF export: a report's texts in frames at their places.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "platform/report/export/file_exports.h"
#include "platform/report/internal/export_file.h"
#include "platform/text/text.h"

namespace platform::report {

namespace {

long long whole(double twips) {
  return std::llround(twips);
}

// Unicode text as RTF: ASCII as it stands (with \ { } escaped), everything else as \uN with a '?' for
// readers without Unicode; '\n' ends a line inside the paragraph.
void appendText(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = platform::text::decodeUtf8(text, i);
    if (cp == '\n') {
      out += "\\line ";
    } else if (cp == '\t') {
      out += "\\tab ";
    } else if (cp < 0x20 || cp == 0x7F) {
      // Other control characters have no place in a paragraph.
    } else if (cp == '\\' || cp == '{' || cp == '}') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      auto unit = [&out](std::uint32_t u) {
        out += "\\u" + std::to_string(static_cast<std::int16_t>(static_cast<std::uint16_t>(u))) + "?";
      };
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        cp -= 0x10000;
        unit(0xD800 + (cp >> 10));
        unit(0xDC00 + (cp & 0x3FF));
      } else {
        unit(cp);
      }
    }
  }
}

class RtfBuilder {
 public:
  explicit RtfBuilder(const Document& doc) : doc_(doc) {}

  std::string build() {
    std::string body;
    const Page* previous = nullptr;
    for (const Page& page : doc_.pages) {
      if (previous) {
        if (previous->width == page.width && previous->height == page.height) {
          body += "\\page\n";
        } else {
          // A sheet of another size or orientation starts a section of its own.
          body += "\\sect\\sectd" + sectionGeometry(page) + "\n";
        }
      }
      for (const Item& item : page.items) {
        if (const auto* t = std::get_if<TextItem>(&item)) appendFrame(body, *t);
      }
      previous = &page;
    }

    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl";
    for (std::size_t i = 0; i < fontNames_.size(); ++i) {
      out += "{\\f" + std::to_string(i) + "\\fnil\\fcharset0 ";
      appendText(out, fontNames_[i]);
      out += ";}";
    }
    if (fontNames_.empty()) out += "{\\f0\\fnil\\fcharset0 Arial;}";
    out += "}\n{\\colortbl;";
    for (Colour c : colours_) {
      out += "\\red" + std::to_string(c & 0xFF) + "\\green" + std::to_string((c >> 8) & 0xFF) + "\\blue" +
             std::to_string((c >> 16) & 0xFF) + ";";
    }
    out += "}\n{\\info{\\title ";
    appendText(out, doc_.name);
    out += "}}\n";
    if (!doc_.pages.empty()) {
      const Page& first = doc_.pages.front();
      out +=
          "\\paperw" + std::to_string(whole(first.width)) + "\\paperh" + std::to_string(whole(first.height));
      if (first.width > first.height) out += "\\landscape";
      out += "\\margl0\\margr0\\margt0\\margb0\\sectd" + sectionGeometry(first) + "\n";
    }
    out += body;
    out += "}\n";
    return out;
  }

 private:
  static std::string sectionGeometry(const Page& page) {
    std::string s = "\\pgwsxn" + std::to_string(whole(page.width)) + "\\pghsxn" +
                    std::to_string(whole(page.height)) + "\\marglsxn0\\margrsxn0\\margtsxn0\\margbsxn0";
    if (page.width > page.height) s += "\\lndscpsxn";
    return s;
  }

  int fontIndex(std::uint16_t font) {
    const std::string& name = doc_.fonts.at(font).name;
    for (std::size_t i = 0; i < fontNames_.size(); ++i) {
      if (fontNames_[i] == name) return static_cast<int>(i);
    }
    fontNames_.push_back(name);
    return static_cast<int>(fontNames_.size() - 1);
  }

  int colourIndex(Colour c) {
    auto it = colourIndex_.find(c);
    if (it != colourIndex_.end()) return it->second;
    colours_.push_back(c);
    int index = static_cast<int>(colours_.size());  // index 0 is the automatic colour
    colourIndex_.emplace(c, index);
    return index;
  }

  // One paragraph in a frame at the text's place on the page and as wide as its box. The height is a
  // minimum, not exact: where a word processor measures the text wider than we did and wraps it, the frame
  // grows instead of hiding the rest of the text.
  void appendFrame(std::string& out, const TextItem& t) {
    if (t.text.empty()) return;
    const Font& font = doc_.fonts.at(t.font);
    out += "{\\pard\\plain\\phpg\\pvpg\\posx" + std::to_string(std::max(0LL, whole(t.box.left))) + "\\posy" +
           std::to_string(std::max(0LL, whole(t.box.top))) + "\\absw" +
           std::to_string(std::max(1LL, whole(t.box.width))) + "\\absh" +
           std::to_string(std::max(1LL, whole(t.box.height))) + "\\dxfrtext0\\dfrmtxtx0\\dfrmtxty0";
    out += t.alignment == Alignment::Right ? "\\qr" : t.alignment == Alignment::Center ? "\\qc" : "\\ql";
    if (t.lineHeight > 0) out += "\\sl-" + std::to_string(whole(t.lineHeight)) + "\\slmult0";
    if (t.backColor) out += "\\cbpat" + std::to_string(colourIndex(*t.backColor));
    out += "\\f" + std::to_string(fontIndex(t.font));
    out += "\\fs" + std::to_string(std::max(2LL, whole((font.size > 0 ? font.size : 8.0) * 2)));
    if (font.bold) out += "\\b";
    if (font.italic) out += "\\i";
    if (font.underline) out += "\\ul";
    out += "\\cf" + std::to_string(colourIndex(t.color)) + " ";
    appendText(out, t.text);
    out += "\\par}\n";
  }

  const Document& doc_;
  std::vector<std::string> fontNames_;
  std::vector<Colour> colours_;
  std::map<Colour, int> colourIndex_;
};

}  // namespace

std::string documentRtf(const Document& doc) {
  return RtfBuilder(doc).build();
}

bool writeRtf(const Document& doc, const std::filesystem::path& file, std::string* error) {
  auto fill = [&doc](platform::system::ReplacingFile& out, std::string& why) {
    if (out.write(documentRtf(doc))) return true;
    why = out.error();
    return false;
  };
  return internal::writeExportFile(doc, file, error, fill);
}

}  // namespace platform::report
