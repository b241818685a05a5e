// The page-setup dialog run for a report.
#include "platform/report/report_page_setup.h"

#include <string>

namespace platform::report {

bool runReportPageSetup(PrinterSettings& printer, platform::printing::PageSetupDialog& dialog,
                        const platform::printing::PrinterSystem& printers, std::uintptr_t ownerWindow,
                        platform::printing::PageSetupValues* chosen) {
  platform::printing::PageSetupValues values;
  // An empty device name means the report follows the default printer. shownPrinter remembers the
  // name offered, so only a printer change the user makes is stored.
  values.printerName = printer.deviceName().empty() ? printers.defaultPrinterName() : printer.deviceName();
  values.orientation = printer.orientation();
  values.paperSize = printer.paperSize();
  const std::string shownPrinter = values.printerName;
  const platform::printing::PaperFilter laidOut = [](int code) {
    Twips w = 0, h = 0;
    return PrinterSettings::paperDimensions(code, &w, &h);
  };
  // Cancelling leaves the settings untouched. The filter passes no printers, so it never admits
  // the user-defined size.
  if (!dialog.run(values, ownerWindow, laidOut)) return false;
  if (chosen) *chosen = values;
  Twips w = 0, h = 0;
  // The code must be known with these printers. setPrinters comes first so setPaperSize can
  // resolve the user-defined size.
  if (values.paperSize != printer.paperSize() &&
      PrinterSettings::paperDimensions(values.paperSize, &w, &h, &printers)) {
    printer.setPrinters(&printers);
    printer.setPaperSize(values.paperSize);
  }
  printer.setOrientation(values.orientation);
  if (values.printerName != shownPrinter) printer.setDeviceName(values.printerName);
  return true;
}

}  // namespace platform::report
