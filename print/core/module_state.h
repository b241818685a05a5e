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
// The job's print type (METADATA PRINTTYPE), set once by the dispatch from its one parse of the print file
// (SetActivePrintTypeFromPrintFile); the windows and reports only read it. What the preview shows after the
// user chose another type is the preview's own (frmPreviewReport::shownPrintType), handed on as a value to
// what it opens.
inline NamedPrintType ActivePrintType;
inline std::string SavedPrinterName;

// Back to the start-of-run values (tests run several jobs in one process).
void resetModuleState();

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
