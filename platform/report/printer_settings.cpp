// A report's printer settings: paper size and orientation.
#include "platform/report/printer_settings.h"

#include <QPageSize>
#include <QSizeF>
#include <cmath>
#include <optional>

#include "platform/printing/paper_sizes.h"
#include "platform/printing/printer_system.h"
#include "platform/report/fonts.h"

namespace platform::report {

namespace {

// A user-defined size is whatever sheet the default printer holds, as the printer reports it.
bool userPaperDimensions(const platform::printing::PrinterSystem& printers, Twips* width, Twips* height) {
  // The system's printers are read through Qt, which wants an application object.
  try {
    ensureGuiApplication();
  } catch (const ReportError&) {
    return false;
  }
  if (printers.defaultPrinterName().empty()) return false;
  platform::printing::PrinterGeometry g = printers.defaultGeometry(platform::printing::kPortrait);
  double w = std::round(g.pageWidthTwips), h = std::round(g.pageHeightTwips);
  if (!(w > 0 && h > 0 && w <= 1.0e7 && h <= 1.0e7)) return false;
  *width = static_cast<Twips>(w);
  *height = static_cast<Twips>(h);
  return true;
}

}  // namespace

bool PrinterSettings::paperDimensions(int code, Twips* width, Twips* height,
                                      const platform::printing::PrinterSystem* printers) {
  if (code == kUserPaperSize) return printers && userPaperDimensions(*printers, width, height);
  // The common codes: the printers' own paper table, to the nearest twip.
  if (std::optional<platform::printing::PaperSize> paper = platform::printing::paperForCode(code)) {
    *width = static_cast<Twips>(std::round(paper->widthMm * platform::printing::kTwipsPerMm));
    *height = static_cast<Twips>(std::round(paper->heightMm * platform::printing::kTwipsPerMm));
    return true;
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

}  // namespace platform::report
