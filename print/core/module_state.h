#pragma once

// Module-wide values that windows and reports share for the whole run, the services the core reaches the
// desktop through, and the job's own context (command line, settings, decipher outcome).

#include <cstdint>
#include <string>
#include <vector>

#include "print/core/print_types.h"
#include "print/core/report_link.h"
#include "print/core/settings.h"

namespace printing {
class PrinterSystem;
class PageSetupDialog;
}  // namespace printing

namespace talvik {

class WindowSystem;

inline ReportRef CurrentReport;
inline std::int32_t SelectedPriceLevel = 0;
inline std::string ImageNoteText;
inline std::string QuoteCommentText;
inline NamedPrintType ActivePrintType;  // what the windows and reports serve now
inline std::string MailTo, MailFrom, MailCC, MailServer, MailPort, MailUserName, MailPassword;
inline std::int16_t MailAttachmentType = 0;
inline std::string SavedPrinterName;

// Back to the start-of-run values (tests run several jobs in one process).
void resetModuleState();

struct JobServices {
  printing::PrinterSystem* printers = nullptr;
  WindowSystem* windows = nullptr;
  ReportCatalog* reports = nullptr;
  // The page-setup dialog (headless: confirms with the current values).
  printing::PageSetupDialog* pageSetupDialog = nullptr;
};

// The services in use; the program installs the real ones, tests their doubles.
JobServices& services();

struct JobContext {
  // The program's arguments after its own path, and the command line made of them.
  std::vector<std::string> arguments;
  std::string commandLine;
  TalvikSettings settings;
  // Code page the loaded print file's text was read in (the preference file's texts use it too).
  std::string codePage = "WINDOWS-1252";
  // True once the print file deciphered: only then may the run delete it.
  bool printFileDeciphered = false;
  // True once the run left the picture file in place because it is no picture (said once, however often it
  // is asked); the job then ends with a failure.
  bool imageLeftInPlace = false;
};

JobContext& jobContext();
// Sets the arguments and builds the command line: arguments joined by blanks, one holding a blank quoted.
void setProgramArguments(const std::vector<std::string>& args);

}  // namespace talvik
