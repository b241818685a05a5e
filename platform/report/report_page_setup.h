#pragma once

// The page-setup dialog on a report's printer settings.

#include <cstdint>

#include "platform/printing/printer_system.h"
#include "platform/report/printer_settings.h"

namespace platform::report {

// Shows `dialog` for a report's printer: its device (the default printer when it names none), orientation
// and paper, offering only papers the report engine lays out. A confirmed choice is written back (the
// device only when the user picked another printer); a cancelled one changes nothing. A user-defined paper
// is the sheet of the default printer of `printers`, which the report's printer then keeps; a paper the
// engine has no sheet for leaves the report's paper as it was. `chosen`, when given, gets the values the
// user confirmed (the paper code among them even when the report could not take it).
bool runReportPageSetup(PrinterSettings& printer, platform::printing::PageSetupDialog& dialog,
                        const platform::printing::PrinterSystem& printers, std::uintptr_t ownerWindow,
                        platform::printing::PageSetupValues* chosen = nullptr);

}  // namespace platform::report
