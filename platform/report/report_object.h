#pragma once

// A report as its code sees it: layout, events and runs.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/report/display_list.h"
#include "platform/report/printer_settings.h"

namespace platform::report {

// Outcome of one run. A failed run leaves no pages; the error is the one raised through the report's error
// event (its number and description).
struct RunResult {
  bool ok = false;
  bool cancelled = false;  // the report closed itself during the run
  bool restarted = false;  // the run was restarted once after an error (see Report::Restart)
  int errorNumber = 0;
  std::string errorText;
  int pageCount = 0;
};

enum class ExportFormat { Pdf, Rtf, Spreadsheet, Text };

// What the print job core, the viewer and the e-mail path need of any report: run it, its printer, its
// pages, export them. The engine's Report implements it; testing/recording_report.h records calls on it.
class ReportObject {
 public:
  virtual ~ReportObject() = default;

  virtual RunResult run() = 0;
  // The pages of the last successful run (empty before one).
  virtual const Document& document() const = 0;
  virtual PrinterSettings& printer() = 0;
  virtual const std::string& documentName() const = 0;
  // Writes the pages of the last run; false with a reason when there are none or the file fails.
  virtual bool exportTo(ExportFormat format, const std::filesystem::path& file, std::string* error) = 0;
};

// Writers by format. PDF and text are built in; the RTF and spreadsheet writers install themselves here.
using Exporter = std::function<bool(const Document&, const std::filesystem::path&, std::string* error)>;
void setExporter(ExportFormat format, Exporter exporter);
bool exportDocument(const Document& doc, ExportFormat format, const std::filesystem::path& file,
                    std::string* error);

// Where the engine shows an error that the report's error event did not suppress: number, text and the
// report's document name. The default writes one line to stderr; the viewer installs a message box.
using MessageHandler = std::function<void(int number, const std::string& text, const std::string& report)>;
void setMessageHandler(MessageHandler handler);
// The default handler: "report NAME: error N: TEXT" on stderr.
void logEngineMessage(int number, const std::string& text, const std::string& report);

// Engine errors go to `handler` while the object lives, to the handler before it again afterwards: a caller
// that shows a run's error itself keeps the engine from showing it a second time. One thread, nested in
// order.
class ScopedMessageHandler {
 public:
  explicit ScopedMessageHandler(MessageHandler handler);
  ~ScopedMessageHandler();
  ScopedMessageHandler(const ScopedMessageHandler&) = delete;
  ScopedMessageHandler& operator=(const ScopedMessageHandler&) = delete;

 private:
  MessageHandler previous_;
};

}  // namespace platform::report
