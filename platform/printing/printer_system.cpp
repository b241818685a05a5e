// What every printer system shares: the page-setup dialog without a window and a bare sheet's geometry.
#include "platform/printing/printer_system.h"

#include <cstdio>
#include <utility>

#include "platform/printing/paper_sizes.h"

namespace platform::printing {

// The owner and the filter are ignored. Only a line on stderr records the values taken.
bool HeadlessPageSetupDialog::run(PageSetupValues& values, std::uintptr_t, const PaperFilter&) {
  std::fprintf(stderr, "talvik: no display; page setup taken as confirmed (orientation %d, paper %d)\n",
               values.orientation, values.paperSize);
  return true;
}

// An unknown code gives A4, so paperSize may differ from the one asked for. A4 portrait is 210 ×
// 1440 / 25.4 ≈ 11906 twips wide. Landscape swaps the sides, and the printable area always equals
// the page.
PrinterGeometry bareSheetGeometry(int paperSize, int orientation) {
  auto paper = paperForCode(paperSize);
  if (!paper) paper = paperForCode(kPaperA4);
  PrinterGeometry g;
  g.orientation = orientation == kPortrait ? kPortrait : kLandscape;
  g.paperSize = paper->code;
  double w = paper->widthMm * kTwipsPerMm, h = paper->heightMm * kTwipsPerMm;
  if (g.orientation == kLandscape) std::swap(w, h);
  g.pageWidthTwips = g.printableWidthTwips = w;
  g.pageHeightTwips = g.printableHeightTwips = h;
  return g;
}

}  // namespace platform::printing
