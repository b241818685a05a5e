#pragma once

// Printing a run report's pages on a printer without a print dialog.

#include <QPrinter>
#include <string>

#include "platform/report/display_list.h"

namespace platform::report {

// Prints every page of `doc` on the named printer (empty: the default printer), opened through
// openPrinter(), so the test back end turns the job into a PDF file. Each page goes out on its own paper
// size and orientation and is drawn from the paper's corner, as the report laid it out. A job for a real
// printer is written whole as a PDF first (a private temporary, removed afterwards) and handed to the print
// system with the first page's sheet and orientation, the printer's copies and the report's name as title.
// False with a reason when there is no such printer, the document has no pages, the job cannot be written
// whole (a full disk, a file-size limit) or the print system refuses it (its own reason).
bool printReport(const Document& doc, const std::string& printerName, std::string* error = nullptr);

// The same on a printer the caller has set up (for instance through a print dialog).
bool printReport(const Document& doc, QPrinter& printer, std::string* error = nullptr);

}  // namespace platform::report
