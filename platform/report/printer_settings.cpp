#include "printer_settings.h"

#include <QPageSize>
#include <QSizeF>
#include <cmath>

#include "fonts.h"
#include "printer_system.h"

namespace report {

namespace {

// A user-defined size is whatever sheet the default printer holds, as the printer reports it.
bool userPaperDimensions(Twips* width, Twips* height) {
  try {
    ensureGuiApplication();
  } catch (const ReportError&) {
    return false;
  }
  std::unique_ptr<printing::PrinterSystem> printers = printing::makePrinterSystem();
  if (printers->defaultPrinterName().empty()) return false;
  printing::PrinterGeometry g = printers->defaultGeometry(printing::kPortrait);
  double w = std::round(g.pageWidthTwips), h = std::round(g.pageHeightTwips);
  if (!(w > 0 && h > 0 && w <= 1.0e7 && h <= 1.0e7)) return false;
  *width = static_cast<Twips>(w);
  *height = static_cast<Twips>(h);
  return true;
}

}  // namespace

bool PrinterSettings::paperDimensions(int code, Twips* width, Twips* height) {
  if (code == kUserPaperSize) return userPaperDimensions(width, height);
  struct Paper {
    int code;
    Twips w, h;
  };
  // Twips of the portrait sheet (1 mm = 56.6929 twips, rounded).
  static constexpr Paper kPapers[] = {
      {1, 12240, 15840},  {2, 12240, 15840},  {3, 15840, 24480},  {4, 24480, 15840},  {5, 12240, 20160},
      {6, 7920, 12240},   {7, 10440, 15120},  {8, 16838, 23811},  {9, 11906, 16838},  {10, 11906, 16838},
      {11, 8391, 11906},  {12, 14570, 20636}, {13, 10318, 14570}, {14, 12240, 18720}, {15, 12189, 15591},
      {16, 14400, 20160}, {17, 15840, 24480}, {18, 12240, 15840}, {19, 5580, 12780},  {20, 5940, 13680},
      {27, 6236, 12472},  {28, 9184, 12983},  {29, 18369, 25965}, {30, 12983, 18369}, {31, 6463, 9184},
      {34, 9978, 14173},  {37, 5580, 10800},  {66, 23811, 33676}, {70, 5953, 8391}};
  for (const Paper& p : kPapers) {
    if (p.code == code) {
      *width = p.w;
      *height = p.h;
      return true;
    }
  }
  // A printer's default paper may carry any Windows code; Qt knows the sheets of most. Only a sheet whose
  // own code this is counts (Qt maps some rotated codes onto the upright sheet).
  if (code <= 0) return false;
  QPageSize size(QPageSize::id(code));
  if (!size.isValid() || size.id() == QPageSize::Custom || size.windowsId() != code) return false;
  QSizeF s = size.definitionSize();
  double perUnit = 0;
  switch (size.definitionUnits()) {
    case QPageSize::Millimeter:
      perUnit = 1440.0 / 25.4;
      break;
    case QPageSize::Inch:
      perUnit = 1440.0;
      break;
    case QPageSize::Point:
      perUnit = 20.0;
      break;
    default:
      s = size.size(QPageSize::Point);
      perUnit = 20.0;
      break;
  }
  double w = std::round(s.width() * perUnit), h = std::round(s.height() * perUnit);
  if (!(w > 0 && h > 0)) return false;
  *width = static_cast<Twips>(w);
  *height = static_cast<Twips>(h);
  return true;
}

}  // namespace report
