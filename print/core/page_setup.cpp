// A job's page setup: its printer, paper and margins.
#include "print/core/page_setup.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "platform/printing/printer_system.h"
#include "platform/report/printer_settings.h"
#include "platform/report/report_page_setup.h"
#include "print/core/module_state.h"
#include "print/core/window_links.h"
#include "print/printfile/print_text.h"

namespace talvik {

namespace {

std::unique_ptr<clsPageSetup>& slot() {
  static std::unique_ptr<clsPageSetup> p;
  return p;
}

platform::printing::PrinterSystem& printers() {
  if (!services().printers) throw std::logic_error("no printer system installed");
  return *services().printers;
}

constexpr double kMmPerInch = 25.4;

// Printer sizes arrive through unit conversions; snapping to a millionth of a millimetre keeps an exact half
// millimetre a half, so the rounding rules decide it and not conversion noise.
double snap(double mm) {
  return std::round(mm * 1e6) / 1e6;
}

}  // namespace

clsPageSetup& pageSetup() {
  if (!slot()) slot() = std::make_unique<clsPageSetup>();
  return *slot();
}
bool pageSetupExists() {
  return slot() != nullptr;
}
void releasePageSetup() {
  slot().reset();
}

clsPageSetup::clsPageSetup() {
  orientation_ = static_cast<std::int16_t>(printers().defaultOrientation());
  papersize_ = static_cast<std::int16_t>(printers().defaultPaperSize());
}

// Half the difference between sheet and printable area, measured in the page setup's orientation on a local
// copy of the default printer's settings.
std::int32_t clsPageSetup::verticalBorderMm() const {
  auto g = printers().defaultGeometry(orientation_ == 1 ? 1 : 2);
  double borderInches = (g.pageHeightTwips - g.printableHeightTwips) / 1440.0 / 2;
  return static_cast<std::int32_t>(roundHalfEven(snap(borderInches * kMmPerInch)));
}

double clsPageSetup::horizontalBorderMm() const {
  auto g = printers().defaultGeometry(orientation_ == 1 ? 1 : 2);
  return snap((g.pageWidthTwips - g.printableWidthTwips) / 1440.0 / 2 * kMmPerInch);
}

std::int32_t clsPageSetup::Top() const {
  return top_ + verticalBorderMm();
}
std::int32_t clsPageSetup::Bottom() const {
  return bottom_ + verticalBorderMm();
}
std::int32_t clsPageSetup::Left() const {
  return static_cast<std::int32_t>(roundHalfEven(left_ + horizontalBorderMm()));
}
std::int32_t clsPageSetup::Right() const {
  return static_cast<std::int32_t>(roundHalfEven(right_ + horizontalBorderMm()));
}

bool clsPageSetup::ShowPagesetup() {
  if (!CurrentReport) throw std::logic_error("no current report for the page-setup dialog");
  if (!services().pageSetupDialog) throw std::logic_error("no page-setup dialog installed");
  platform::report::PrinterSettings& printer = CurrentReport->printer();
  printer.setApplySettings(true);
  std::uintptr_t owner = services().windows ? services().windows->preview().windowHandle() : 0;
  platform::printing::PageSetupValues chosen;
  if (!platform::report::runReportPageSetup(printer, *services().pageSetupDialog, printers(), owner, &chosen))
    return false;
  // The page setup records the paper chosen even when the report's engine has no sheet for it.
  orientation_ = printer.orientation();
  papersize_ = chosen.paperSize;
  return true;
}

}  // namespace talvik
