#pragma once

// Test double of a report object for callers of the engine (print job core, windows): records every call
// in order, returns configured results, and produces simple pages so callers can check what they print.

#include <fstream>
#include <string>
#include <vector>

#include "platform/report/report_object.h"

namespace platform::report::testing {

class RecordingReport : public ReportObject {
 public:
  explicit RecordingReport(std::string documentName = "Recording",
                           std::vector<std::string> pageTexts = {"page 1"})
      : documentName_(std::move(documentName)), pageTexts_(std::move(pageTexts)) {
    result_.ok = true;
  }

  // Calls in order: "run", "export pdf /path", "export rtf /path", "export spreadsheet /path",
  // "export text /path".
  const std::vector<std::string>& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }
  int runCount() const { return runCount_; }

  // The result the next runs return (pageCount is filled from the page texts when ok).
  void setRunResult(RunResult r) { result_ = std::move(r); }
  void setPageTexts(std::vector<std::string> texts) { pageTexts_ = std::move(texts); }
  // Exports fail with this reason when non-empty.
  void setExportFailure(std::string reason) { exportFailure_ = std::move(reason); }
  // The printer settings as they were at each run (device name, orientation, paper size).
  const std::vector<PrinterSettings>& printersAtRun() const { return printersAtRun_; }

  RunResult run() override {
    calls_.push_back("run");
    ++runCount_;
    printersAtRun_.push_back(printer_);
    RunResult r = result_;
    doc_ = Document{};
    doc_.name = documentName_;
    if (r.ok) {
      doc_.fonts.push_back(Font{});
      for (const std::string& text : pageTexts_) {
        Page page;
        page.orientation = printer_.orientation();
        page.paperSize = printer_.paperSize();
        page.width = printer_.paperWidth();
        page.height = printer_.paperHeight();
        TextItem t;
        t.box = RectF{1440, 1440, page.width - 2880, 240};
        t.text = text;
        t.lineHeight = 240;
        page.items.emplace_back(t);
        doc_.pages.push_back(std::move(page));
      }
      r.pageCount = static_cast<int>(doc_.pages.size());
    }
    return r;
  }

  const Document& document() const override { return doc_; }
  PrinterSettings& printer() override { return printer_; }
  const std::string& documentName() const override { return documentName_; }

  bool exportTo(ExportFormat format, const std::filesystem::path& file, std::string* error) override {
    static const char* const names[] = {"pdf", "rtf", "spreadsheet", "text"};
    calls_.push_back(std::string("export ") + names[static_cast<int>(format)] + " " + file.string());
    if (!exportFailure_.empty() || doc_.pages.empty()) {
      if (error) *error = exportFailure_.empty() ? "the report has no pages" : exportFailure_;
      return false;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "RecordingReport " << names[static_cast<int>(format)] << "\n";
    for (const std::string& text : pageTexts_) out << text << "\n";
    if (!out) {
      if (error) *error = "cannot write " + file.string();
      return false;
    }
    return true;
  }

 private:
  std::string documentName_;
  std::vector<std::string> pageTexts_;
  std::vector<std::string> calls_;
  std::vector<PrinterSettings> printersAtRun_;
  RunResult result_;
  std::string exportFailure_;
  PrinterSettings printer_;
  Document doc_;
  int runCount_ = 0;
};

}  // namespace platform::report::testing
