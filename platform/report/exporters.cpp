// The exporters known to the engine and the handler of its messages.
#include <cstdio>
#include <map>
#include <utility>

#include "platform/report/outputs.h"
#include "platform/report/report_object.h"

namespace platform::report {

namespace {

// The table is built on first use and already holds the PDF and text writers; setExporter replaces
// them or adds other formats.
std::map<ExportFormat, Exporter>& exporters() {
  static std::map<ExportFormat, Exporter> table = {
      {ExportFormat::Pdf,
       [](const Document& d, const std::filesystem::path& f, std::string* e) { return writePdf(d, f, e); }},
      {ExportFormat::Text,
       [](const Document& d, const std::filesystem::path& f, std::string* e) { return writeText(d, f, e); }}};
  return table;
}

// Engine messages go to logEngineMessage until setMessageHandler or a ScopedMessageHandler
// replaces it; an empty handler makes showEngineMessage drop messages.
MessageHandler& messageHandler() {
  static MessageHandler handler = logEngineMessage;
  return handler;
}

}  // namespace

void setExporter(ExportFormat format, Exporter exporter) {
  // operator[] inserts or overwrites, so installing the same format twice leaves only the later
  // exporter.
  exporters()[format] = std::move(exporter);
}

bool exportDocument(const Document& doc, ExportFormat format, const std::filesystem::path& file,
                    std::string* error) {
  auto it = exporters().find(format);
  // An installed but empty exporter is treated the same as a missing one.
  if (it == exporters().end() || !it->second) {
    if (error) *error = "No writer is installed for this export format";
    return false;
  }
  return it->second(doc, file, error);
}

void setMessageHandler(MessageHandler handler) {
  messageHandler() = std::move(handler);
}

void logEngineMessage(int number, const std::string& text, const std::string& report) {
  std::fprintf(stderr, "report %s: error %d: %s\n", report.c_str(), number, text.c_str());
}

// The new handler is swapped in and the old one kept; the destructor restores it, so nested scopes
// unwind in reverse order.
ScopedMessageHandler::ScopedMessageHandler(MessageHandler handler)
    : previous_(std::exchange(messageHandler(), std::move(handler))) {}

ScopedMessageHandler::~ScopedMessageHandler() {
  messageHandler() = std::move(previous_);
}

void showEngineMessage(int number, const std::string& text, const std::string& report) {
  if (messageHandler()) messageHandler()(number, text, report);
}

}  // namespace platform::report
