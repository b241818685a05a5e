// talvik: prints one job of the parts catalogue. `talvik -dp <print file>` runs the job the enciphered print
// file describes; `talvik --encipher IN OUT` enciphers a plain print file (or picture) for the catalogue.

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decipher/decipher.h"
#include "platform/printing/dialog/page_setup_dialog.h"
#include "platform/printing/printer_system.h"
#include "platform/system/folders.h"
#include "platform/system/gui.h"
#include "platform/system/quiet_sigpipe.h"
#include "platform/text/text.h"
#include "print/app/app_services.h"
#include "print/core/job_dispatch.h"
#include "print/core/module_state.h"
#include "print/core/settings.h"
#include "print/printfile/print_file_context.h"
#include "print/printfile/print_text.h"
#include "print/windows/frm_doc_setup.h"
#include "print/windows/frm_email.h"
#include "print/windows/frm_note.h"
#include "print/windows/frm_preview_report.h"

namespace {

// A command line talvik cannot take: the line naming what is wrong, with the usage.
int usageError(const std::string& what) {
  std::fprintf(stderr, "talvik: %s; %s\n", what.c_str(), talvik::kTalvikUsage);
  return 2;
}

// Outside text (a path, an argument, a line of the settings file) inside a line of ours on stderr: nothing in
// it reaches the terminal as a control.
std::string shown(const std::string& text) {
  return platform::text::escapeControls(text, platform::text::EscapeStyle::Quoted);
}

// An argument from the command line, named in a line of ours so that it reads back exactly: a quote inside
// it is escaped too, so the name ends where its closing quote stands.
std::string named(const std::string& arg) {
  std::string out = "\"";
  for (const char c : shown(arg)) out += c == '"' ? std::string("\\x22") : std::string(1, c);
  return out + "\"";
}

bool blank(const std::string& arg) {
  return talvik::trimBlanks(arg).empty();
}

bool isHelp(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "/?";
}

// What is wrong with the job's command line, empty when it is `-dp <print file>` (the switch in any case, as
// the print file's reader finds it). A blank argument is nothing, as on the catalogue's command line, where
// arguments are joined by blanks; only the switch's value is taken whatever it is. A token that starts with
// "-" and is no option is named an unknown option; any other token left over, "/tmp" too, a stray argument.
std::string jobArgumentProblem(const std::vector<std::string>& args) {
  bool seenSwitch = false;
  std::string file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view token = talvik::trimBlanks(args[i]);
    if (token.empty()) continue;
    if (platform::text::asciiUpper(token) == "-DP") {
      if (seenSwitch) return "-dp given twice";
      seenSwitch = true;
      if (i + 1 < args.size()) file = talvik::trimmed(args[++i]);
      continue;
    }
    if (token.size() > 1 && token[0] == '-' && !isHelp(token) && token != "--encipher")
      return "unknown option " + named(args[i]);
    return "unexpected argument " + named(args[i]);
  }
  if (file.empty()) return "no print file given";
  return {};
}

int encipher(const std::vector<std::string>& args) {
  if (args.size() > 3) return usageError("unexpected argument " + named(args[3]));
  if (args.size() != 3) {
    std::fprintf(stderr, "talvik: %s\n", talvik::kTalvikUsage);
    return 2;
  }
  std::string warning, error;
  talvik::TalvikSettings settings = talvik::loadSettings(&warning);
  if (!warning.empty()) std::fprintf(stderr, "talvik: %s\n", shown(warning).c_str());
  if (!platform::decipher::encipherFile(args[1], args[2], settings.keyNumber, &error)) {
    std::fprintf(stderr, "talvik: %s\n", shown(error).c_str());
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
  // Asked for, the usage is the answer; with nothing to do at all, it says what was missing; anything else
  // it cannot take is named before any window or printer is touched.
  // Blank arguments count as none here as on the job's line, before the help option as after it.
  const auto first = std::find_if_not(args.begin(), args.end(), blank);
  if (first != args.end() && isHelp(talvik::trimBlanks(*first))) {
    for (auto it = first + 1; it != args.end(); ++it) {
      if (!blank(*it)) return usageError("unexpected argument " + named(*it));
    }
    std::printf("%s\n", talvik::kTalvikUsage);
    return 0;
  }
  if (std::all_of(args.begin(), args.end(), blank)) return usageError("no print job given");
  if (const std::string problem = jobArgumentProblem(args); !problem.empty()) return usageError(problem);

  // Without a display (or with one that cannot be opened) Qt's offscreen platform stands in, and nothing
  // waits on a window nobody can see; the runtime folder is the one the single-instance socket uses.
  const std::unique_ptr<QApplication> app = platform::system::gui::startGuiApplication(argv);

  std::string warning;
  talvik::jobContext().settings = talvik::loadSettings(&warning);
  if (!warning.empty()) std::fprintf(stderr, "talvik: %s\n", shown(warning).c_str());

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
