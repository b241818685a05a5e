// The paper-code table: codes, names and sizes.
#include "platform/printing/paper_sizes.h"

#include <cmath>

namespace platform::printing {

namespace {
constexpr double kInch = 25.4;
}

// The table is built on the first call and shared after that. Entries are in code order and each
// size is portrait, except Ledger, which is stored 17 × 11 inches.
const std::vector<PaperSize>& paperSizes() {
  static const std::vector<PaperSize> table = {
      {1, "Letter", 8.5 * kInch, 11 * kInch},
      {2, "Letter Small", 8.5 * kInch, 11 * kInch},
      {3, "Tabloid", 11 * kInch, 17 * kInch},
      {4, "Ledger", 17 * kInch, 11 * kInch},
      {5, "Legal", 8.5 * kInch, 14 * kInch},
      {6, "Statement", 5.5 * kInch, 8.5 * kInch},
      {7, "Executive", 7.25 * kInch, 10.5 * kInch},
      {8, "A3", 297, 420},
      {9, "A4", 210, 297},
      {10, "A4 Small", 210, 297},
      {11, "A5", 148, 210},
      {12, "B4 (JIS)", 257, 364},
      {13, "B5 (JIS)", 182, 257},
      {14, "Folio", 8.5 * kInch, 13 * kInch},
      {15, "Quarto", 215, 275},
      {16, "10x14", 10 * kInch, 14 * kInch},
      {17, "11x17", 11 * kInch, 17 * kInch},
      {18, "Note", 8.5 * kInch, 11 * kInch},
      {19, "Envelope #9", 3.875 * kInch, 8.875 * kInch},
      {20, "Envelope #10", 4.125 * kInch, 9.5 * kInch},
      {27, "Envelope DL", 110, 220},
      {28, "Envelope C5", 162, 229},
      {29, "Envelope C3", 324, 458},
      {30, "Envelope C4", 229, 324},
      {31, "Envelope C6", 114, 162},
      {34, "Envelope B5", 176, 250},
      {37, "Envelope Monarch", 3.875 * kInch, 7.5 * kInch},
      {66, "A2", 420, 594},
      {70, "A6", 105, 148},
  };
  return table;
}

// A linear search. A code not in the table, kPaperUser included, gives nullopt.
std::optional<PaperSize> paperForCode(int code) {
  for (const auto& p : paperSizes()) {
    if (p.code == code) return p;
  }
  return std::nullopt;
}

int paperCodeForSize(double widthMm, double heightMm) {
  // Short side is compared with short side and long with long, each within 1 mm, and the first
  // entry in table order wins. For example, 297 × 210 gives 9 (A4, not A4 Small), and 216 × 279
  // gives 1 (Letter, not Letter Small or Note).
  double w = std::min(widthMm, heightMm), h = std::max(widthMm, heightMm);
  for (const auto& p : paperSizes()) {
    double pw = std::min(p.widthMm, p.heightMm), ph = std::max(p.widthMm, p.heightMm);
    if (std::fabs(pw - w) <= 1.0 && std::fabs(ph - h) <= 1.0) return p.code;
  }
  return kPaperUser;
}

}  // namespace platform::printing
