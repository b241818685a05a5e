#pragma once

// Recording doubles of the printers, windows, reports and page-setup dialog the job core talks to, for the
// tests of the core and of the windows and reports built on it. Every call is appended to one log in order.

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/printing/paper_sizes.h"
#include "platform/printing/printer_system.h"
#include "platform/report/testing/recording_report.h"
#include "print/core/job_dispatch.h"
#include "print/core/module_state.h"
#include "print/core/window_links.h"

namespace talvik::testing {

using Log = std::vector<std::string>;

class FakePrinters : public platform::printing::PrinterSystem {
 public:
  int count = 1;
  int orientation = 1;
  int paper = 9;
  double borderTopMm = 0, borderLeftMm = 0;
  // mutable so that the const defaultGeometry can count its reads.
  mutable int geometryReads = 0;

  // Setting count to 0 gives a machine with no printers: the default name is then empty.
  std::string defaultPrinterName() const override { return count ? "Office Laser" : ""; }
  int installedPrinterCount() const override { return count; }
  int defaultOrientation() const override { return orientation; }
  int defaultPaperSize() const override { return paper; }
  platform::printing::PrinterGeometry defaultGeometry(int o) const override {
    ++geometryReads;
    // Borders come off both edges. With borderTopMm 5 on a portrait sheet, the printable height
    // shrinks by 10 mm in twips; in landscape the two borders swap axes, so the top border trims
    // the width instead.
    auto g = platform::printing::bareSheetGeometry(paper, o);
    double v = borderTopMm * platform::printing::kTwipsPerMm,
           h = borderLeftMm * platform::printing::kTwipsPerMm;
    if (g.orientation == platform::printing::kLandscape) std::swap(v, h);
    g.printableHeightTwips -= 2 * v;
    g.printableWidthTwips -= 2 * h;
    return g;
  }
};

// The page-setup dialog: records the report and printer it ran on and, when confirming, picks landscape,
// `paper` (A3 unless set) and `printer`.
class FakePageSetupDialog : public platform::printing::PageSetupDialog {
 public:
  explicit FakePageSetupDialog(Log& log) : log_(log) {}
  bool run(platform::printing::PageSetupValues& values, std::uintptr_t owner,
           const platform::printing::PaperFilter& = {}) override {
    std::string on = CurrentReport ? CurrentReport->documentName() : "none";
    bool apply = CurrentReport && CurrentReport->printer().applySettings();
    log_.push_back("pageSetup on " + on + (apply ? " apply" : "") + " owner=" + std::to_string(owner));
    // Read before the confirm branch replaces printerName.
    shownPrinter = values.printerName;
    if (confirm) {
      values.orientation = 2;
      values.paperSize = paper;
      values.printerName = printer;
    }
    // Unconfirmed, the values come back untouched and run returns false, as after a cancel.
    return confirm;
  }
  bool confirm = true;
  int paper = platform::printing::kPaperA3;
  std::string printer = "Chosen Printer";
  // The printer the dialog was opened on.
  std::string shownPrinter;

 private:
  Log& log_;
};

class FakeReports : public ReportCatalog {
 public:
  explicit FakeReports(Log& log) : log_(log) {}
  ReportRef instance(ReportId id, PrintType servedAs) override {
    // served is written on every call, even when an existing instance is returned. The instance is
    // made once per id and kept, whatever type is asked for, until unload.
    served[id] = servedAs;
    auto& r = live_[id];
    if (!r) r = std::make_shared<platform::report::testing::RecordingReport>(std::string(reportIdName(id)));
    return r;
  }
  bool exists(ReportId id) const override { return live_.count(id) != 0; }
  void unload(ReportId id) override {
    // Logged even when no instance exists, so tests see every unload in order.
    log_.push_back("unload " + std::string(reportIdName(id)));
    live_.erase(id);
  }
  ReportRef createBlank() override {
    // Blank reports are not kept in live_, so exists and unload never see them.
    log_.push_back("blank report");
    return std::make_shared<platform::report::testing::RecordingReport>("blank");
  }
  // The print type each report was last asked for.
  std::map<ReportId, PrintType> served;

 private:
  Log& log_;
  std::map<ReportId, std::shared_ptr<platform::report::testing::RecordingReport>> live_;
};

class FakePreview : public PreviewWindow {
 public:
  explicit FakePreview(Log& log) : log_(log) {}
  void show() override { rec("preview.show"); }
  void setVisible(bool v) override { rec(std::string("preview.visible=") + (v ? "1" : "0")); }
  // Asking for the handle marks the window loaded without a log line and without the rptOrder load
  // step.
  std::uintptr_t windowHandle() override {
    loaded = true;
    return 42;
  }
  void PrintDirect() override {
    rec("preview.PrintDirect");
    if (!pdfToWrite.empty())
      std::ofstream(pdfToWrite, std::ios::binary | std::ios::trunc) << "%PDF-1.4 " << ++writes;
  }
  void EmailDirect() override { rec("preview.EmailDirect"); }
  void rerunReport() override { rec("preview.rerunReport"); }
  void setViewerReport(ReportRef r) override { rec("viewer.report=" + (r ? r->documentName() : "none")); }
  void runViewerReport() override { rec("viewer.run"); }
  void printViewerReport(bool dialog) override {
    rec(std::string("viewer.print(") + (dialog ? "1" : "0") + ")");
  }
  std::string pricingText() const override { return shownPricing; }
  const QImage& picture() const override { return image; }
  const std::string& pictureError() const override { return imageError; }
  void unload() override {
    // closing makes the repeat call from UnloadAll return at once; a window that is not loaded
    // ignores the call.
    if (!loaded || closing) return;
    closing = true;
    log_.push_back("preview.unload");
    if (CurrentReport) CurrentReport->printer().setDeviceName(SavedPrinterName);
    UnloadAll();  // the window's closing runs UnloadAll, which closes the window again
    loaded = false;
    closing = false;
  }
  bool loaded = false;
  std::string shownPricing;
  QImage image;
  std::string imageError;
  bool closing = false;
  // When set, PrintDirect writes a file there (the export a real preview does for PDFFILE).
  std::string pdfToWrite;
  int writes = 0;

 private:
  // Loading selects the print type and runs its report when none is current.
  void rec(const std::string& s) {
    // Only the first recorded call on an unloaded window asks for rptOrder as an Order report, and
    // only when no report is current and a catalogue is installed.
    if (!loaded && !CurrentReport && services().reports) {
      CurrentReport = services().reports->instance(ReportId::rptOrder, PrintType::Order);
      log_.push_back("preview.load runs rptOrder");
    }
    loaded = true;
    log_.push_back(s);
  }
  Log& log_;
};

class FakeDocSetup : public DocSetupDialog {
 public:
  explicit FakeDocSetup(Log& log) : log_(log) {}
  void setEndOnUnload(bool on) override {
    log_.push_back(std::string("docsetup.endOnUnload=") + (on ? "1" : "0"));
  }
  void setPrintType(std::int32_t t) override { log_.push_back("docsetup.printType=" + std::to_string(t)); }
  void showModal() override { log_.push_back("docsetup.showModal"); }
  bool cancelled() const override { return cancel; }
  bool cancel = false;

 private:
  Log& log_;
};

class FakeEmail : public EmailDialog {
 public:
  explicit FakeEmail(Log& log) : log_(log) {}
  void showModal(const MailSettings& settings, const NamedPrintType& printType) override {
    log_.push_back("email.showModal to=" + settings.to + " port=" + settings.port +
                   " type=" + printType.name());
  }

 private:
  Log& log_;
};

class FakeWindows : public WindowSystem {
 public:
  explicit FakeWindows(Log& log) : preview_(log), email_(log), log_(log) {}
  bool canShowWindows() const override { return display; }
  PreviewWindow& preview() override { return preview_; }
  std::unique_ptr<DocSetupDialog> newDocSetup() override { return std::make_unique<FakeDocSetup>(log_); }
  EmailDialog& email() override { return email_; }
  void processEvents() override { log_.push_back("events"); }
  void closeAllWindows() override {
    // Counted before the preview unloads, so calls that find the preview already closing still
    // count.
    ++closeAllCalls;
    preview_.unload();
  }
  void messageBox(const std::string& text, const std::string& title, MessageIcon) override {
    log_.push_back("box[" + title + "] " + text);
  }
  void closeStaleWindows(const std::vector<std::string>& titles) override {
    std::string s = "closeStale";
    for (const auto& t : titles) s += " '" + t + "'";
    log_.push_back(s);
  }
  bool display = true;
  int closeAllCalls = 0;
  FakePreview preview_;

 private:
  FakeEmail email_;
  Log& log_;
};

// Installs a fresh set of doubles for one test and removes them afterwards.
struct Doubles {
  // Declared first, the log is built before the doubles that keep a reference to it and is
  // destroyed after them.
  Log log;
  FakePrinters printers;
  FakeWindows windows{log};
  FakeReports reports{log};
  FakePageSetupDialog pageSetupDialog{log};
  Doubles() {
    resetModuleState();
    services() = {&printers, &windows, &reports, &pageSetupDialog};
  }
  ~Doubles() {
    // CurrentReport is dropped before the services go, so no report from this test stays current
    // in the next.
    CurrentReport.reset();
    services() = {};
  }
};

}  // namespace talvik::testing
