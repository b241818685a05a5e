#pragma once

// Module-wide values that windows and reports share for the whole run, the services the core reaches the
// desktop through, and the job's own context (its settings).

#include <cstdint>
#include <string>

#include "print/core/print_types.h"
#include "print/core/report_link.h"
#include "print/core/settings.h"

namespace platform::printing {
class PrinterSystem;
class PageSetupDialog;
}  // namespace platform::printing

namespace talvik {

class WindowSystem;

inline ReportRef CurrentReport;
inline std::int32_t SelectedPriceLevel = 0;
inline std::string ImageNoteText;
inline std::string QuoteCommentText;
// The print type the windows and reports serve now: written by the preview when a type is chosen and by
// the start-up before it opens the e-mail window.
inline NamedPrintType ActivePrintType;
inline std::string MailTo, MailFrom, MailCC, MailServer, MailPort, MailUserName, MailPassword;
inline std::int16_t MailAttachmentType = 0;
inline std::string SavedPrinterName;

// Back to the start-of-run values (tests run several jobs in one process).
void resetModuleState();

// The print type the print file names (METADATA PRINTTYPE), read as the dispatch reads it: the one place the
// job's print type is parsed.
NamedPrintType JobPrintType();
// The print type served now: the one the preview chose (ActivePrintType), else the job's.
NamedPrintType ServedPrintType();

struct JobServices {
  platform::printing::PrinterSystem* printers = nullptr;
  WindowSystem* windows = nullptr;
  ReportCatalog* reports = nullptr;
  // The page-setup dialog (headless: confirms with the current values).
  platform::printing::PageSetupDialog* pageSetupDialog = nullptr;
};

// The services in use; the program installs the real ones, tests their doubles.
JobServices& services();

// The job's own context: the settings it runs with. What the print-file reader keeps of the run (arguments,
// code page, what became of the print file and its picture) is in print/printfile/print_file_context.h.
struct JobContext {
  TalvikSettings settings;
};

JobContext& jobContext();

}  // namespace talvik
