#pragma once

// `clsDocSetup`: the print preferences (an order block and an image block of header and footer settings, and
// shared options) kept as one 2,572-byte record in the preference file METADATA PRINTPREF names.

#include <array>
#include <cstdint>
#include <string>

namespace talvik {

inline constexpr std::size_t kPrintPrefRecordSize = 2572;

// The record's bytes, little-endian, with its field offsets.
struct PrintPrefRecord {
  std::array<unsigned char, kPrintPrefRecordSize> bytes{};

  static constexpr std::size_t kShowUnitPrice = 0;
  static constexpr std::size_t kOrderBlock = 2;
  static constexpr std::size_t kImageBlock = 612;
  // Offsets inside a block.
  static constexpr std::size_t kShowHeader = 0, kHeaderText = 2, kHeaderFont = 257, kHeaderBold = 297,
                               kHeaderItalic = 299, kHeaderSize = 301, kHeaderAlign = 303, kShowFooter = 305,
                               kFooterText = 307, kFooterFont = 562, kFooterBold = 602, kFooterItalic = 604,
                               kFooterSize = 606, kFooterAlign = 608;
  static constexpr std::size_t kTextWidth = 255, kFontWidth = 40;
  static constexpr std::size_t kReserved = 1222, kHidePartNo = 2532, kHideDealer = 2534,
                               kDetailFontAdjustment = 2536, kDecodeFontAdjustment = 2538;

  std::int16_t int16At(std::size_t offset) const;
  void setInt16At(std::size_t offset, std::int16_t v);
  // Fixed-width text in the given code page, read back as UTF-8 without surrounding blanks.
  std::string textAt(std::size_t offset, std::size_t width, const std::string& codePage) const;
  void setTextAt(std::size_t offset, std::size_t width, const std::string& utf8, const std::string& codePage);

  // The default record; the image header text is the print file's DEFAULTHEADER, trimmed.
  static PrintPrefRecord defaults(const std::string& imageHeaderText, const std::string& codePage);
};

class clsDocSetup {
 public:
  // Takes the preference file path from the print file (METADATA PRINTPREF) and the job's code page.
  clsDocSetup();
  clsDocSetup(std::string prefFile, std::string codePage, std::string defaultHeader);

  // Load the block and the shared options; always true. A record that cannot be read (no path, a missing
  // folder, an unreadable file) loads the default record instead, and lastError() says why.
  bool ReadOrderPrintPref();
  bool ReadImagePrintPref();
  // Writes the remembered block and the shared options back (the other block and reserved bytes kept). After
  // a failed read it refuses, so the other block is never overwritten with defaults. On failure a message box
  // names the file and the reason (no temporary of the save stands by then) and the result is false.
  bool SavePrintPref();

  const std::string& prefFile() const { return prefFile_; }
  // Why the last read or save failed.
  const std::string& lastError() const { return lastError_; }

#define TALVIK_PROP(type, name) \
  type name() const {           \
    return name##_;             \
  }                             \
  void set##name(type v) {      \
    name##_ = std::move(v);     \
  }
  TALVIK_PROP(std::int16_t, ShowHeader)
  TALVIK_PROP(std::string, HeaderText)
  TALVIK_PROP(std::int16_t, HeaderBold)
  TALVIK_PROP(std::int16_t, HeaderItalic)
  TALVIK_PROP(std::string, HeaderFont)
  TALVIK_PROP(std::int16_t, HeaderSize)
  TALVIK_PROP(std::int16_t, HeaderLeftAlign)
  TALVIK_PROP(std::int16_t, HeaderCenterAlign)
  TALVIK_PROP(std::int16_t, HeaderRightAlign)
  TALVIK_PROP(std::int16_t, ShowFooter)
  TALVIK_PROP(std::string, FooterText)
  TALVIK_PROP(std::int16_t, FooterBold)
  TALVIK_PROP(std::int16_t, FooterItalic)
  TALVIK_PROP(std::string, FooterFont)
  TALVIK_PROP(std::int16_t, FooterSize)
  TALVIK_PROP(std::int16_t, FooterLeftAlign)
  TALVIK_PROP(std::int16_t, FooterCenterAlign)
  TALVIK_PROP(std::int16_t, FooterRightAlign)
  TALVIK_PROP(std::int16_t, ShowUnitPrice)
  TALVIK_PROP(std::int16_t, HidePartNo)
  TALVIK_PROP(std::int16_t, HideDealer)
  TALVIK_PROP(std::int16_t, DecodeFontAdjustment)
  TALVIK_PROP(std::int16_t, DetailFontAdjustment)
#undef TALVIK_PROP

 private:
  enum class LoadState { Read, Created, Failed };
  LoadState LoadPrintPrefRecord(PrintPrefRecord& rec);
  // The file the path leads to through the user's own links; false with lastError() set.
  bool followOwnLinks(std::string& file);
  bool readBlock(std::int16_t block);

  std::string prefFile_;
  std::string codePage_;
  std::string defaultHeader_;
  std::int16_t ShowHeader_ = 0;
  std::string HeaderText_;
  std::int16_t HeaderBold_ = 0, HeaderItalic_ = 0;
  std::string HeaderFont_;
  std::int16_t HeaderSize_ = 0, HeaderLeftAlign_ = 0, HeaderCenterAlign_ = 0, HeaderRightAlign_ = 0;
  std::int16_t ShowFooter_ = 0;
  std::string FooterText_;
  std::int16_t FooterBold_ = 0, FooterItalic_ = 0;
  std::string FooterFont_;
  std::int16_t FooterSize_ = 0, FooterLeftAlign_ = 0, FooterCenterAlign_ = 0, FooterRightAlign_ = 0;
  std::int16_t ShowUnitPrice_ = 0, HidePartNo_ = 0, HideDealer_ = 0;
  std::int16_t block_ = 0;  // remembered block: 0 order, 1 image
  std::int16_t DecodeFontAdjustment_ = 0, DetailFontAdjustment_ = 0;
  bool readFailed_ = false;
  std::string lastError_;
};

}  // namespace talvik
