// Writing an export to its file whole or not at all.
#include "platform/report/internal/export_file.h"

#include "platform/report/internal/output_file.h"

namespace platform::report::internal {

// Nothing is opened for a document without pages, and the output is committed only after `fill`
// succeeds; each failure returns false and puts its reason in *error when error is given.
bool writeExportFile(const Document& doc, const std::filesystem::path& file, std::string* error,
                     const ExportFill& fill) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (doc.pages.empty()) return fail("The report has no pages");
  OutputFile output(file.string());
  platform::system::ReplacingFile& out = output.file();
  if (!out.ok()) return fail(out.error());
  std::string why;
  if (!fill(out, why)) return fail(why);
  if (!out.commit()) return fail(out.error());
  return true;
}

}  // namespace platform::report::internal
