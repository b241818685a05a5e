#pragma once

// File exports of a report's pages beside the built-in PDF and text writers: RTF (each text placed in a
// frame at its page position, one page break between pages) and a spreadsheet (an OOXML workbook whose
// cells follow the texts' positions). Both read the display list alone.

#include <filesystem>
#include <string>

#include "platform/report/display_list.h"

namespace platform::report {

// Both write a temporary file beside `file` and rename it over `file`, so a failed export leaves no
// half-written file and a link at the target is replaced, never followed. False with a reason on failure.
bool writeRtf(const Document& doc, const std::filesystem::path& file, std::string* error = nullptr);
bool writeSpreadsheet(const Document& doc, const std::filesystem::path& file, std::string* error = nullptr);

// The RTF text of a document (what writeRtf writes).
std::string documentRtf(const Document& doc);

// Installs both writers as the report engine's RTF and spreadsheet exporters (ExportFormat::Rtf and
// ExportFormat::Spreadsheet). Idempotent; the viewer calls it, and so may any program that exports
// without one.
void installFileExporters();

}  // namespace platform::report
