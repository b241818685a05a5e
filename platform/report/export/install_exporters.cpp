// The RTF and spreadsheet exporters made known to the report engine.
#include "platform/report/export/file_exports.h"
#include "platform/report/report_object.h"

namespace platform::report {

void installFileExporters() {
  setExporter(ExportFormat::Rtf, [](const Document& d, const std::filesystem::path& f, std::string* e) {
    return writeRtf(d, f, e);
  });
  setExporter(ExportFormat::Spreadsheet, [](const Document& d, const std::filesystem::path& f,
                                            std::string* e) { return writeSpreadsheet(d, f, e); });
}

}  // namespace platform::report
