// talvik: prints one job of the parts catalogue. `talvik -dp <print file>` runs the job the enciphered print
// file describes; `talvik --encipher IN OUT` enciphers a plain print file (or picture) for the catalogue.

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/decipher/decipher.h"
#include "platform/printing/dialog/page_setup_dialog.h"
#include "platform/printing/printer_system.h"
#include "platform/system/folders.h"
#include "platform/system/gui.h"
#include "platform/system/quiet_sigpipe.h"
#include "print/app/app_services.h"
#include "print/core/job_dispatch.h"
#include "print/core/module_state.h"
#include "print/core/settings.h"
#include "print/printfile/print_file_context.h"
#include "print/windows/frm_doc_setup.h"
#include "print/windows/frm_email.h"
#include "print/windows/frm_note.h"
#include "print/windows/frm_preview_report.h"

namespace {

int encipher(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::fprintf(stderr, "talvik: %s\n", talvik::kTalvikUsage);
    return 2;
  }
  std::string warning, error;
  talvik::TalvikSettings settings = talvik::loadSettings(&warning);
  if (!warning.empty()) std::fprintf(stderr, "talvik: %s\n", warning.c_str());
  if (!platform::decipher::encipherFile(args[1], args[2], settings.keyNumber, &error)) {
    std::fprintf(stderr, "talvik: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of stdout or stderr that went away, or an SMTP or printing peer that hung up, makes a write
  // fail instead of ending the job.
  platform::system::quietWriteSignalsInProgram();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--encipher") return encipher(args);
  // Asked for, the usage is the answer; with nothing to do at all, it says what was missing.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "/?")) {
    std::printf("%s\n", talvik::kTalvikUsage);
    return 0;
  }
  if (std::all_of(args.begin(), args.end(),
                  [](const std::string& a) { return a.find_first_not_of(' ') == std::string::npos; })) {
    std::fprintf(stderr, "talvik: no print job given; %s\n", talvik::kTalvikUsage);
    return 2;
  }

  // Without a display (or with one that cannot be opened) Qt's offscreen platform stands in, and nothing
  // waits on a window nobody can see; the runtime folder is the one the single-instance socket uses.
  const std::unique_ptr<QApplication> app = platform::system::gui::startGuiApplication(argv);

  std::string warning;
  talvik::jobContext().settings = talvik::loadSettings(&warning);
  if (!warning.empty()) std::fprintf(stderr, "talvik: %s\n", warning.c_str());

  auto printers = platform::printing::makePrinterSystem();
  talvik::AppWindowSystem windows;
  auto* preview = dynamic_cast<talvik::frmPreviewReport*>(&windows.preview());
  const talvik::DialogOwner owner = [preview] { return preview ? preview->dialogOwner() : nullptr; };
  auto email = std::make_unique<talvik::frmEmail>();
  email->owner = owner;
  windows.setEmail(std::move(email));
  windows.setDocSetupFactory([owner] {
    auto dlg = std::make_unique<talvik::frmDocSetup>();
    dlg->owner = owner;
    return dlg;
  });
  if (preview)
    preview->onAttachedNote = [preview](talvik::PrintType type) {
      talvik::showAttachedNoteDialog(type, preview->widget());
    };
  talvik::AppReports reports;
  // Without a display this is the headless dialog, which confirms with the current values.
  const std::unique_ptr<platform::printing::PageSetupDialog> pageSetup =
      platform::printing::makePageSetupDialog(*printers);
  talvik::services() = {printers.get(), &windows, &reports, pageSetup.get()};

  talvik::MainResult result = talvik::Main(args);
  int rc = result.exitCode;
  if (result.keepRunning) {
    rc = app->exec();
    // The preview's closing ran UnloadAll already; once more makes sure no job file outlives the run.
    talvik::UnloadAll();
    if (rc == 0 && talvik::printFileContext().imageLeftInPlace) rc = 1;
  }
  talvik::CurrentReport.reset();
  talvik::services() = {};
  if (result.exitCode != 0 && !result.reason.empty())
    std::fprintf(stderr, "talvik: %s\n", result.reason.c_str());
  return rc;
}
