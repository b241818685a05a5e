#pragma once

// The start-up module: `Main` (load the print file, then dispatch the job on its print type), `UnloadAll`
// (the end-of-run clean-up), `RunPageSetupDialog`, `CloseStaleWindows` and the preview's error box.

#include <string>
#include <vector>

#include "print/core/print_types.h"
#include "print/core/window_links.h"

namespace talvik {

// The program's two ways to run, as one line.
inline constexpr char kTalvikUsage[] = "usage: talvik -dp <print file> | talvik --encipher IN OUT";

struct MainResult {
  int exitCode = 0;
  // One line saying why, when exitCode is not 0 (empty when the run said it already).
  std::string reason;
  // True when a window (the preview) now carries the run: the caller runs the event loop until it closes.
  bool keepRunning = false;
};

// Runs one print job. `args` are the program's arguments after its own path. The services (printers,
// windows, reports) must be installed first.
MainResult Main(const std::vector<std::string>& args);

// Deciphers the print file into memory and fills the line store; the file is deleted once it deciphered.
// Returns false with a reason when there is no -dp path, the file does not decipher (left in place) or it
// breaks the line store's limits.
bool LoadPrintFile(std::string* reason);

// Unloads every report and window, releases the page setup and the reader, deletes the print and picture
// files. Safe to call repeatedly and from within itself.
void UnloadAll();

bool RunPageSetupDialog(bool hidePreview);
void CloseStaleWindows();
// The preview's error box for an error with this number and description.
void ShowPreviewError(const std::string& text, long errorNumber, const std::string& description);
// The print file's mail settings (recipient, sender, server, port, user, password), for the e-mail window.
MailSettings PrintFileMailSettings();
// Sets ActivePrintType to the print type the print file names (METADATA PRINTTYPE): the one parse of it.
// The dispatch calls it before it serves the job; everything else reads ActivePrintType.
void SetActivePrintTypeFromPrintFile();

}  // namespace talvik
