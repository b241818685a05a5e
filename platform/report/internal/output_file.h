#pragma once

// The one way report outputs reach their file. Each is written to a private temporary beside the target,
// ".report-XXXXXX-<name>", renamed over the target once whole: a failed output leaves what was there, and a
// link at the target is replaced, never written through. The temporary is marked live while it exists; a
// run killed part way leaves its temporary behind, and the next output to the same name removes it (only
// this user's private files of exactly that form that no running output holds).

#include <QPdfWriter>
#include <functional>
#include <string>
#include <string_view>

#include "platform/system/file_io.h"

namespace platform::report::internal {

inline constexpr std::string_view kOutputTemporaryPrefix = ".report-";

// True for a temporary name ".report-XXXXXX-<name>" as mkstemps fills it in for an output named `name` (of a
// name too long for that, its end: platform::system::temporaryNameTail).
bool isOutputTemporaryName(std::string_view entry, std::string_view name);

class OutputFile {
 public:
  explicit OutputFile(const std::string& target);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  platform::system::ReplacingFile& file() { return file_; }

 private:
  platform::system::ReplacingFile file_;
};

// PDF painted through QPdfWriter into `file`, whole or not at all. QPdfWriter reports no failed write of its
// own, so it writes to a device over the OutputFile: every byte goes through the file's checked write, and a
// full disk or a file-size limit ends the job with the reason instead of a cut file reported as written.
// `paint` sets the writer up (resolution, title, pages), paints with a QPainter of its own and ends it;
// false with a reason in `why`. False with a reason naming `file` in `error` (if given) on any failure; a
// failed write gives the system's reason ("No space left on device").
using PdfPaint = std::function<bool(QPdfWriter& writer, std::string& why)>;
bool writePdfFile(const std::string& file, const PdfPaint& paint, std::string* error);

// PDF painted as writePdfFile paints it, into a private temporary ".report-XXXXXX-<name>" in the temporary
// folder that is never committed: once the PDF is whole, `use` gets a path that names exactly the open
// temporary (a job handed to another program or library), and the temporary is removed afterwards, whatever
// happened. Nothing is handed on when the paint or a write fails. False with a reason in `error` (if given):
// the failed write's (a full disk, a file-size limit), the paint's or the one `use` gives.
using PdfUse = std::function<bool(const std::string& path, std::string& why)>;
bool usePdfTemporary(const std::string& name, const PdfPaint& paint, const PdfUse& use, std::string* error);

}  // namespace platform::report::internal
