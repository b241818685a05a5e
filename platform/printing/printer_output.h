#pragma once

// A QPrinter for output: the named (or default) system printer, or with the test back end a PDF file in its
// folder. Printing a report through it belongs to the report viewer.

#include <QPrinter>
#include <QPrinterInfo>
#include <memory>
#include <string>

namespace platform::printing {

// Empty name: the default printer. Returns nullptr when no such printer exists.
std::unique_ptr<QPrinter> openPrinter(const std::string& name);

// The system's default printer as the print system itself names it (the user's options file, LPDEST or
// PRINTER, else the scheduler's default); null when there is none.
QPrinterInfo defaultPrinterInfo();

}  // namespace platform::printing
