// A print job's dispatch: its print type's report, preview, printer, export or dialog.
#include "print/core/job_dispatch.h"

#include <sys/stat.h>

#include <exception>
#include <string>

#include "platform/decipher/decipher.h"
#include "platform/printing/printer_system.h"
#include "platform/text/text.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/core/print_types.h"
#include "print/core/window_links.h"
#include "print/printfile/data_source.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file.h"
#include "print/printfile/print_file_context.h"
#include "print/printfile/print_text.h"
#include "print/printfile/safe_files.h"

namespace talvik {

namespace {

// Unloads every report and window (UnloadAll) when the route that made it ends, unless the route hands that
// to the preview window (dismiss). Not while an exception passes: Main's handler unloads then.
class UnloadAllOnExit {
 public:
  // The guard starts armed; the count of exceptions already in flight is taken here, so a guard
  // made inside a catch block or during unwinding still unloads on its own normal exit.
  UnloadAllOnExit() = default;
  ~UnloadAllOnExit() {
    // Unloads only when no exception has started since the guard was made. A higher count means
    // one is passing, and Main's catch calls UnloadAll instead.
    if (armed_ && std::uncaught_exceptions() == exceptions_) UnloadAll();
  }
  UnloadAllOnExit(const UnloadAllOnExit&) = delete;
  UnloadAllOnExit& operator=(const UnloadAllOnExit&) = delete;
  void dismiss() { armed_ = false; }

 private:
  bool armed_ = true;
  int exceptions_ = std::uncaught_exceptions();
};

// Both accessors dereference the service pointers unchecked, so every route needs a window system
// and a printer system in place. UnloadAll and the save-error box test services().windows for
// null; these callers do not.
WindowSystem& windows() {
  return *services().windows;
}
platform::printing::PrinterSystem& printers() {
  return *services().printers;
}

// Swallows every exception, so a cleanup sequence goes on to its next step when one step throws.
template <typename F>
void quietly(F&& step) {
  try {
    step();
  } catch (...) {
  }
}

// Makes the page setup follow the default printer's orientation and paper size before a direct
// print or PDF export lays out pages.
void copyPrinterIntoPageSetup() {
  pageSetup().setOrientation(static_cast<std::int16_t>(printers().defaultOrientation()));
  pageSetup().setPapersize(static_cast<std::int16_t>(printers().defaultPaperSize()));
}

// Enough of a file's identity to tell whether it was written since.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// A path that is empty or cannot be stat'ed gives the default stamp with exists false. The time is
// in nanoseconds: 5 s and 250 ns give 5000000250.
FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// The reason goes to stderr: outside text in it shows its control characters escaped.
MainResult failure(const std::string& reason) {
  // Exit code 1, with the reason escaped so control characters from the print file or the system
  // cannot act on the terminal.
  return {1, platform::text::escapeControls(reason, platform::text::EscapeStyle::Quoted), false};
}

// Every route out of Main leaves neither the print file nor the picture file behind.
void removeJobFiles() {
  // Each deletion is tried on its own, so a throwing print-file delete still leaves the picture
  // file to be deleted. The processor is released only after both.
  quietly([] { fileProcessor().DeletePrintFile(); });
  quietly([] { fileProcessor().DeleteImageFile(); });
  releaseFileProcessor();
}

MainResult previewRoute(const NamedPrintType& printType, std::int16_t mode) {
  PreviewWindow& preview = windows().preview();
  clsFileProcessor& fp = fileProcessor();
  UnloadAllOnExit unload;
  // Show returns the third field true, which makes Main keep the job files for the open preview;
  // Main removes them only when that field is false.
  switch (static_cast<PreviewMode>(mode)) {
    case PreviewMode::Show:
      unload.dismiss();  // the preview's closing unloads
      preview.show();
      return {0, {}, true};
    case PreviewMode::EmailIt:
      unload.dismiss();
      preview.EmailDirect();
      windows().email().showModal(PrintFileMailSettings(), printType);
      preview.unload();
      return {};
    case PreviewMode::Direct: {
      copyPrinterIntoPageSetup();
      const std::string pdf = fp.PDFFile();
      std::string why;
      if (!pdf.empty() && !isSafeTargetPath(pdf, &why))
        return failure("refusing to write the PDF file: " + why);
      // With no PDF named and the print file asking for the dialog, a cancel ends the job with
      // exit code 0. The guard is still armed then, so all is unloaded.
      if (pdf.empty() && fp.DisplayPageSetup() && !RunPageSetupDialog(true)) return {};
      unload.dismiss();
      // The PDF file is stamped before printing. Unchanged dev, inode, size and mtime afterwards,
      // or no file at all, is reported as a failed export.
      const FileStamp before = stampOf(pdf);
      preview.PrintDirect();
      preview.unload();
      // The direct print passes over its own failures: an export that left no new file is reported.
      if (!pdf.empty()) {
        const FileStamp after = stampOf(pdf);
        if (!after.exists || after == before) return failure("the PDF file " + pdf + " was not written");
      }
      return {};
    }
  }
  return failure("print preview mode " + std::to_string(mode) + " is not known; nothing done");
}

MainResult silentPrintRoute(const PrintTypeRow& row) {
  // The row must carry a report; it is dereferenced without a test.
  const ReportId id = *row.report;
  UnloadAllOnExit unload;
  CurrentReport = services().reports->instance(id, row.type);
  if (!CurrentReport) return failure(std::string(reportIdName(id)) + " is not available in this build");
  // A cancelled page setup ends the job with exit code 0 and prints nothing; the guard unloads.
  if (!RunPageSetupDialog(true)) return {};
  PreviewWindow& preview = windows().preview();
  preview.setVisible(false);
  preview.setViewerReport(CurrentReport);
  // The window system handles its pending events between setting, running and printing the hidden
  // report, so each step sees the previous one done.
  windows().processEvents();
  preview.runViewerReport();
  windows().processEvents();
  preview.printViewerReport(false);
  windows().processEvents();
  return {};
}

MainResult directPrintRoute(const PrintTypeRow& row) {
  const ReportId id = *row.report;
  std::string pdf;
  FileStamp before;
  bool printed = false;
  {
    UnloadAllOnExit unload;
    copyPrinterIntoPageSetup();
    pdf = fileProcessor().PDFFile();
    std::string why;
    if (!pdf.empty() && !isSafeTargetPath(pdf, &why))
      return failure("refusing to write the PDF file: " + why);
    CurrentReport = services().reports->instance(id, row.type);
    if (!CurrentReport) return failure(std::string(reportIdName(id)) + " is not available in this build");
    before = stampOf(pdf);
    if (RunPageSetupDialog(true)) {
      windows().preview().PrintDirect();
      windows().preview().unload();
      printed = true;
    }
  }  // all is unloaded before the PDF file is looked at
  // printed stays false when the page setup is cancelled, so a cancel is not reported as a PDF
  // that was not written.
  if (printed && !pdf.empty()) {
    const FileStamp after = stampOf(pdf);
    if (!after.exists || after == before) return failure("the PDF file " + pdf + " was not written");
  }
  return {};
}

// Jobs that cannot run without showing a window to the user.
bool needsVisibleWindow(const PrintTypeRow& row, std::int16_t mode) {
  // Preview in Direct mode prints or exports without a window; only Show and EmailIt need a
  // display.
  if (row.route == PrintRoute::Preview) {
    return mode == static_cast<std::int16_t>(PreviewMode::Show) ||
           mode == static_cast<std::int16_t>(PreviewMode::EmailIt);
  }
  return row.needsWindow;
}

MainResult docSetupRoute(PrintType type) {
  auto dlg = windows().newDocSetup();
  UnloadAllOnExit unload;  // made after the window, so all is unloaded while it still exists
  dlg->setEndOnUnload(true);
  // 0 and 1 are the block numbers clsDocSetup uses: 0 the order block, 1 the image block.
  dlg->setPrintType(type == PrintType::SetupOrder ? 0 : 1);
  dlg->showModal();
  return {};
}

MainResult pageSetupRoute() {
  UnloadAllOnExit unload;
  // The page setup dialog gets a blank report as CurrentReport; if none can be made, no dialog is
  // shown and the exit code is still 0.
  CurrentReport = services().reports->createBlank();
  if (CurrentReport) RunPageSetupDialog(true);
  return {};
}

MainResult emailRoute(const NamedPrintType& printType) {
  UnloadAllOnExit unload;
  windows().email().showModal(PrintFileMailSettings(), printType);
  return {};
}

MainResult dispatch() {
  clsFileProcessor& fp = fileProcessor();
  // The one place the job's print type is set: every window and report reads it from here on.
  SetActivePrintTypeFromPrintFile();
  const NamedPrintType printType = ActivePrintType;
  const PrintTypeRow* row = printType.row();
  const std::int16_t mode = fp.PrintPreview();

  // This guard covers only the checks below, which fail before any route starts.
  UnloadAllOnExit unload;
  // A job that only exports to PDFFILE lays its pages out without a printer.
  const bool exportsOnly =
      row && ((row->route == PrintRoute::Preview && mode == static_cast<std::int16_t>(PreviewMode::Direct)) ||
              row->route == PrintRoute::DirectPrint);
  const bool pdfOnly = exportsOnly && !fp.PDFFile().empty();
  // The printer check comes before the display and print-type checks. A job with an unknown print
  // type on a computer without printers therefore reports the missing printer.
  if ((!row || row->route != PrintRoute::Email) && !pdfOnly && printers().installedPrinterCount() == 0) {
    // A print file without its own text still tells the user what is missing.
    const std::string text = fp.PrinterError().empty()
                                 ? "No printer is installed on this computer: install one and print again"
                                 : fp.PrinterError();
    windows().messageBox(text, "Veltrane", MessageIcon::Warning);
    return failure("no printer is installed");
  }
  if (row && !windows().canShowWindows() && needsVisibleWindow(*row, mode)) {
    return failure("print type " + printType.name() + " needs a window and there is no display");
  }
  if (!row) {
    return failure(printType.empty() ? "the print file names no print type; nothing done"
                                     : "print type " + printType.name() + " is not known; nothing done");
  }
  // Each route makes its own guard, so this one must not unload again when it goes out of scope.
  unload.dismiss();  // each route unloads as it ends
  switch (row->route) {
    case PrintRoute::Preview:
      return previewRoute(printType, mode);
    case PrintRoute::DocSetup:
      return docSetupRoute(row->type);
    case PrintRoute::SilentPrint:
      return silentPrintRoute(*row);
    case PrintRoute::DirectPrint:
      return directPrintRoute(*row);
    case PrintRoute::PageSetup:
      return pageSetupRoute();
    case PrintRoute::Email:
      return emailRoute(printType);
  }
  return {};
}

}  // namespace

MailSettings PrintFileMailSettings() {
  clsFileProcessor& fp = fileProcessor();
  // The six mail fields are taken from the print file in the order MailSettings lists them.
  return {fp.ToEmail(),         fp.EmailAddress(),  fp.EmailServer(),
          fp.EmailServerPort(), fp.EmailUserName(), fp.EmailPassword()};
}

void SetActivePrintTypeFromPrintFile() {
  ActivePrintType = NamedPrintType::named(fileProcessor().PrintType());
}

bool LoadPrintFile(std::string* reason) {
  const TalvikSettings& settings = jobContext().settings;
  PrintFileContext& job = printFileContext();
  // Every per-job field is reset first, so nothing from an earlier load carries into this job.
  job.printFileDeciphered = false;
  job.imageLeftInPlace = false;
  job.pictureAnswer.reset();
  job.warningsGiven.clear();
  job.keyNumber = settings.keyNumber;
  dataSource().clear();
  std::string sw = "-dp";
  const std::string path = fileProcessor().GetPrintFile(sw);
  if (path.empty()) {
    if (reason) *reason = std::string("no print file given; ") + kTalvikUsage;
    return false;
  }
  // Decipherment is capped at the data source's text limit. A refused file returns here and is not
  // deleted.
  platform::decipher::Result r =
      platform::decipher::decipherFile(path, job.keyNumber, DataSource::kMaxTextBytes);
  if (!r.ok) {
    if (reason) *reason = "print file refused: " + r.error;
    return false;
  }
  job.printFileDeciphered = true;
  try {
    storePrintFileText(std::move(r.data), settings.codePage, !settings.codePageSet);
  } catch (const std::exception& e) {
    fileProcessor().DeletePrintFile();
    if (reason) *reason = std::string("print file ") + path + " not read: " + e.what();
    return false;
  }
  // The print file is deleted once its text is stored. The failure path above deletes it too.
  fileProcessor().DeletePrintFile();
  return true;
}

MainResult Main(const std::vector<std::string>& args) {
  setProgramArguments(args);
  bool blank = true;
  // No arguments, or only blank ones, ends with the default result and loads nothing.
  for (const auto& a : args) blank = blank && trimBlanks(a).empty();
  if (blank) return {};
  std::string reason;
  if (!LoadPrintFile(&reason)) return failure(reason);
  MainResult result;
  try {
    CloseStaleWindows();
    SavedPrinterName = printers().defaultPrinterName();
    result = dispatch();
  } catch (const std::exception& e) {
    quietly([] { UnloadAll(); });
    result = failure(std::string("print job failed: ") + e.what());
  }
  // Only the preview Show route keeps running, and its job files stay for the preview.
  if (!result.keepRunning) removeJobFiles();
  // A picture file left in place was said on stderr already; the job still did not end as it should.
  if (result.exitCode == 0 && printFileContext().imageLeftInPlace) result.exitCode = 1;
  return result;
}

void UnloadAll() {
  if (ReportCatalog* reports = services().reports) {
    // Every report id from 0 to kReportIdCount - 1 is tried; one that fails to unload does not
    // stop the rest.
    for (int i = 0; i < kReportIdCount; ++i) {
      auto id = static_cast<ReportId>(i);
      quietly([&] {
        if (reports->exists(id)) reports->unload(id);
      });
    }
  }
  if (WindowSystem* ws = services().windows) quietly([&] { ws->closeAllWindows(); });
  // The page setup and the processor are released after the reports and windows. The file
  // deletions come before releaseFileProcessor, which drops the processor they use.
  quietly([] { releasePageSetup(); });
  quietly([] { fileProcessor().DeletePrintFile(); });
  quietly([] { fileProcessor().DeleteImageFile(); });
  quietly([] { releaseFileProcessor(); });
}

bool RunPageSetupDialog(bool hidePreview) {
  // Passing true hides the preview while the dialog is up. The callers treat a false result as a
  // cancel and stop without printing.
  windows().preview().setVisible(!hidePreview);
  return pageSetup().ShowPagesetup();
}

void CloseStaleWindows() {
  std::vector<std::string> titles;
  std::string formName = fileProcessor().FormName();
  // Besides the job's own form, any window titled Page Setup or Print Setup is closed.
  if (!formName.empty()) titles.push_back(formName);
  titles.emplace_back("Page Setup");
  titles.emplace_back("Print Setup");
  windows().closeStaleWindows(titles);
}

void ShowPreviewError(const std::string& text, long errorNumber, const std::string& description) {
  // Blank lines made of \r\r separate the text, the error number and the description in the box.
  windows().messageBox(text + "\r\rError No: " + std::to_string(errorNumber) + "\r\r" + description,
                       "Print Preview Error", MessageIcon::Critical);
}

}  // namespace talvik
