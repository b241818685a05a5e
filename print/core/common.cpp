/*
 * Runs one print job: LoadPrintFile deciphers the print file into the data source,
 * CloseStaleWindows asks an earlier run to close its windows, and dispatch picks a road by the
 * print type (compared upper-cased) and, for the preview types, by the preview mode. The roads
 * cover preview, e-mail, direct print to a printer or PDF file, silent report print, the setup
 * dialogs and page setup. Unless a shown preview keeps the program running, Main afterwards
 * removes the print and picture files. windows() and printers() dereference services() unchecked,
 * so services() must be filled before Main runs.
 */
#include "print/core/common.h"

#include <sys/stat.h>

#include <exception>

#include "platform/decipher/decipher.h"
#include "platform/printing/printer_system.h"
#include "print/core/file_processor.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/core/print_file.h"
#include "print/core/print_text.h"
#include "print/core/reason_text.h"
#include "print/core/safe_files.h"
#include "print/core/window_links.h"

namespace talvik {

namespace {

// For these types the preview mode picks the road: 1 shows the preview, 2 mails it, 0 prints it
// directly.
const char* const kPreviewTypes[] = {"IMAGE", "ORDER",         "PRICELIST",    "SUPERWINDOW", "VIDBOX",
                                     "GROUP", "SEARCHRESULTS", "VINPRICELIST", "BROADCAST"};

bool isPreviewType(const std::string& upper) {
  for (const char* t : kPreviewTypes) {
    if (upper == t) return true;
  }
  return false;
}

WindowSystem& windows() {
  return *services().windows;
}
printing::PrinterSystem& printers() {
  return *services().printers;
}

// Swallows any exception so that each cleanup step runs even when an earlier one threw.
template <typename F>
void quietly(F&& step) {
  try {
    step();
  } catch (...) {
  }
}

// The page-setup dialog and the direct print that follow start from the default printer's
// orientation and paper size.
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
  // Nanoseconds since the epoch, e.g. 12 s and 5 ns give 12000000005, so a rewrite of the same
  // size within one second still counts as a change.
  long long mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  // An empty path and a file that cannot be stat'ed both give the all-zero stamp with exists
  // false.
  if (path.empty() || stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// The reason goes to stderr: outside text in it shows its control characters escaped.
MainResult failure(const std::string& reason) {
  // Exit code 1, and keepRunning false, so Main removes the job files.
  return {1, printableReason(reason), false};
}

// Every road out of Main leaves neither the print file nor the picture file behind.
void removeJobFiles() {
  // Each deletion is wrapped on its own, so a failure to delete the print file still lets the
  // picture file go.
  quietly([] { fileProcessor().DeletePrintFile(); });
  quietly([] { fileProcessor().DeleteImageFile(); });
  releaseFileProcessor();
}

MainResult previewRoad(const std::string& printType, std::int16_t mode) {
  PreviewWindow& preview = windows().preview();
  clsFileProcessor& fp = fileProcessor();
  switch (mode) {
    case 1:
      preview.show();
      // keepRunning true makes Main keep the job files, and main enters the event loop, unloading
      // everything after it ends.
      return {0, {}, true};
    case 2:
      preview.EmailDirect();
      ActivePrintType = printType;
      copyMailSettings();
      windows().email().showModal();
      preview.unload();
      return {};
    case 0: {
      copyPrinterIntoPageSetup();
      const std::string pdf = fp.PDFFile();
      std::string why;
      if (!pdf.empty() && !isSafeTargetPath(pdf, &why)) {
        UnloadAll();
        return failure("refusing to write the PDF file: " + why);
      }
      // The dialog appears only when no PDF is wanted and the print file asks for it; cancelling
      // ends the job with exit code 0 and nothing printed.
      if (pdf.empty() && fp.DisplayPageSetup() && !RunPageSetupDialog(true)) {
        UnloadAll();
        return {};
      }
      // A PDF that existed before with the same device, inode, size and time afterwards is
      // reported as not written.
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
    default:
      UnloadAll();
      return failure("print preview mode " + std::to_string(mode) + " is not known; nothing done");
  }
}

MainResult silentPrintRoad(ReportId id) {
  CurrentReport = services().reports->instance(id);
  if (!CurrentReport) {
    UnloadAll();
    return failure(std::string(reportIdName(id)) + " is not available in this build");
  }
  // Cancelling page setup ends the job with exit code 0 and no report run.
  if (!RunPageSetupDialog(true)) {
    UnloadAll();
    return {};
  }
  PreviewWindow& preview = windows().preview();
  preview.setVisible(false);
  preview.setViewerReport(CurrentReport);
  // Events are processed between the steps so that what each step queued is handled before the
  // next one starts.
  windows().processEvents();
  preview.runViewerReport();
  windows().processEvents();
  preview.printViewerReport(false);
  windows().processEvents();
  UnloadAll();
  return {};
}

MainResult directPrintRoad(ReportId id) {
  // The PDF target is checked before any report is created, so a refused path leaves nothing to
  // unload but the job itself.
  copyPrinterIntoPageSetup();
  const std::string pdf = fileProcessor().PDFFile();
  std::string why;
  if (!pdf.empty() && !isSafeTargetPath(pdf, &why)) {
    UnloadAll();
    return failure("refusing to write the PDF file: " + why);
  }
  CurrentReport = services().reports->instance(id);
  if (!CurrentReport) {
    UnloadAll();
    return failure(std::string(reportIdName(id)) + " is not available in this build");
  }
  const FileStamp before = stampOf(pdf);
  bool printed = false;
  // printed stays false when page setup is cancelled, which skips the PDF check below.
  if (RunPageSetupDialog(true)) {
    windows().preview().PrintDirect();
    windows().preview().unload();
    printed = true;
  }
  UnloadAll();
  if (printed && !pdf.empty()) {
    const FileStamp after = stampOf(pdf);
    if (!after.exists || after == before) return failure("the PDF file " + pdf + " was not written");
  }
  return {};
}

// Jobs that cannot run without showing a window to the user.
bool needsVisibleWindow(const std::string& upper, std::int16_t mode) {
  // Mode 0 prints directly and needs no window; modes 1 and 2 show the preview or the e-mail
  // dialog.
  if (isPreviewType(upper)) return mode == 1 || mode == 2;
  return upper == "SETUPORDER" || upper == "SETUPIMAGE" || upper == "EMAIL";
}

MainResult dispatch() {
  clsFileProcessor& fp = fileProcessor();
  const std::string printType = fp.PrintType();
  const std::string upper = upperCased(printType);
  const std::int16_t mode = fp.PrintPreview();

  // A job that only exports to PDFFILE lays its pages out without a printer.
  const bool directType = upper == "COMMENTS" || upper == "RPOS";
  // pdfOnly is true for a preview type in mode 0, or COMMENTS or RPOS, when a PDFFILE is named;
  // such jobs, like EMAIL, skip the installed-printer check.
  const bool pdfOnly = ((isPreviewType(upper) && mode == 0) || directType) && !fp.PDFFile().empty();
  if (upper != "EMAIL" && !pdfOnly && printers().installedPrinterCount() == 0) {
    windows().messageBox(fp.PrinterError(), "Veltrane", MessageIcon::Warning);
    UnloadAll();
    return failure("no printer is installed");
  }
  // Checked before any road starts, so no headless run waits on a dialog nobody can see.
  if (!windows().canShowWindows() && needsVisibleWindow(upper, mode)) {
    UnloadAll();
    return failure("print type " + printType + " needs a window and there is no display");
  }

  if (isPreviewType(upper)) return previewRoad(printType, mode);
  if (upper == "SETUPORDER" || upper == "SETUPIMAGE") {
    auto dlg = windows().newDocSetup();
    dlg->setEndOnUnload(true);
    // 0 for SETUPORDER, 1 for SETUPIMAGE.
    dlg->setPrintType(upper == "SETUPORDER" ? 0 : 1);
    dlg->showModal();
    UnloadAll();
    return {};
  }
  if (upper == "SETUPINFO") return silentPrintRoad(ReportId::rptSetupInfo);
  if (upper == "COMMENTS") return directPrintRoad(ReportId::rptComments);
  if (upper == "COMMUNICATION") return silentPrintRoad(ReportId::rptComms);
  if (upper == "TESSIL") return silentPrintRoad(ReportId::rptTessil);
  if (upper == "PAGESETUP") {
    CurrentReport = services().reports->createBlank();
    if (CurrentReport) RunPageSetupDialog(true);
    UnloadAll();
    return {};
  }
  if (upper == "NOTES") return silentPrintRoad(ReportId::rptNotes);
  if (upper == "RPOS") return directPrintRoad(ReportId::rptRPOS);
  if (upper == "EMAIL") {
    ActivePrintType = printType;
    copyMailSettings();
    windows().email().showModal();
    UnloadAll();
    return {};
  }
  // An empty print type gets its own reason rather than a name that prints as nothing.
  UnloadAll();
  return failure(printType.empty() ? "the print file names no print type; nothing done"
                                   : "print type " + printType + " is not known; nothing done");
}

}  // namespace

void copyMailSettings() {
  clsFileProcessor& fp = fileProcessor();
  MailTo = fp.ToEmail();
  MailFrom = fp.EmailAddress();
  MailServer = fp.EmailServer();
  MailPort = fp.EmailServerPort();
  MailUserName = fp.EmailUserName();
  MailPassword = fp.EmailPassword();
}

// Both flags are reset first, so a load that fails leaves them false.
bool LoadPrintFile(std::string* reason) {
  JobContext& job = jobContext();
  job.printFileDeciphered = false;
  job.imageRefusalReported = false;
  dataSource().clear();
  std::string sw = "-dp";
  const std::string path = fileProcessor().GetPrintFile(sw);
  if (path.empty()) {
    if (reason) *reason = "no print file given (talvik -dp <print file>)";
    return false;
  }
  decipher::Result r = decipher::decipherFile(path, job.settings.keyNumber);
  if (!r.ok) {
    if (reason) *reason = "print file refused: " + r.error;
    return false;
  }
  job.printFileDeciphered = true;
  try {
    storePrintFileText(std::move(r.data), job.settings.codePage, !job.settings.codePageSet);
  } catch (const std::exception& e) {
    fileProcessor().DeletePrintFile();
    if (reason) *reason = std::string("print file ") + path + " not read: " + e.what();
    return false;
  }
  // The plain print file goes as soon as its text is stored; when storing threw, it was deleted
  // above before the reason was set.
  fileProcessor().DeletePrintFile();
  return true;
}

MainResult Main(const std::vector<std::string>& args) {
  setProgramArguments(args);
  bool blank = true;
  // Only blank arguments: the result is exit code 0 and no print file is looked for.
  for (const auto& a : args) blank = blank && trimBlanks(a).empty();
  if (blank) return {};
  std::string reason;
  if (!LoadPrintFile(&reason)) return failure(reason);
  MainResult result;
  try {
    CloseStaleWindows();
    // The default printer's name is recorded before any road can change the printer.
    SavedPrinterName = printers().defaultPrinterName();
    result = dispatch();
  } catch (const std::exception& e) {
    // Cleanup after a failure is quiet so that its own error never replaces the job's reason.
    quietly([] { UnloadAll(); });
    result = failure(std::string("print job failed: ") + e.what());
  }
  if (!result.keepRunning) removeJobFiles();
  return result;
}

void UnloadAll() {
  if (ReportCatalog* reports = services().reports) {
    // Every report id from 0 to kReportIdCount - 1 is tried, each in its own wrapper, so one
    // failing unload does not stop the rest.
    for (int i = 0; i < kReportIdCount; ++i) {
      auto id = static_cast<ReportId>(i);
      quietly([&] {
        if (reports->exists(id)) reports->unload(id);
      });
    }
  }
  if (WindowSystem* ws = services().windows) quietly([&] { ws->closeAllWindows(); });
  quietly([] { releasePageSetup(); });
  quietly([] { fileProcessor().DeletePrintFile(); });
  quietly([] { fileProcessor().DeleteImageFile(); });
  // The file processor is released last, after the files it names have been deleted.
  quietly([] { releaseFileProcessor(); });
}

bool RunPageSetupDialog(bool hidePreview) {
  // true hides the preview while the dialog is up; false shows it.
  windows().preview().setVisible(!hidePreview);
  return pageSetup().ShowPagesetup();
}

void CloseStaleWindows() {
  std::vector<std::string> titles;
  std::string formName = fileProcessor().FormName();
  if (!formName.empty()) titles.push_back(formName);
  // Besides the job's form, the page and print setup dialogs of an earlier run are closed too.
  titles.emplace_back("Page Setup");
  titles.emplace_back("Print Setup");
  windows().closeStaleWindows(titles);
}

void ShowPreviewError(const std::string& text, long errorNumber, const std::string& description) {
  // Carriage returns break the box's lines, e.g. "No data\r\rError No: 5\r\rbad field".
  windows().messageBox(text + "\r\rError No: " + std::to_string(errorNumber) + "\r\r" + description,
                       "Print Preview Error", MessageIcon::Critical);
}

}  // namespace talvik
