#pragma once

// The one way the file exports reach their target: a document without pages is refused before any file is
// made, and the export is written through an OutputFile (internal/output_file.h): whole or not at all.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/report/display_list.h"
#include "platform/system/file_io.h"

namespace platform::report::internal {

// `fill` writes the temporary through `out` (its checked write or its descriptor, never by its path: the
// temporary's name may be another file by then) and returns false with a reason in `why`. False with a
// reason in `error` (if given) on any failure.
using ExportFill = std::function<bool(platform::system::ReplacingFile& out, std::string& why)>;
bool writeExportFile(const Document& doc, const std::filesystem::path& file, std::string* error,
                     const ExportFill& fill);

}  // namespace platform::report::internal
