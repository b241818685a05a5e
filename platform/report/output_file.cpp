// Report outputs written whole through a private temporary, and the PDF device over it.
#include "platform/report/internal/output_file.h"

#include <QIODevice>
#include <QPdfWriter>

#include "platform/system/folders.h"

namespace platform::report::internal {

namespace sys = platform::system;

namespace {

// The writes of QPdfWriter, gathered and handed to the file's checked write in large pieces. After the
// first failure nothing more is written: the file is refused at commit in any case.
class OutputDevice : public QIODevice {
 public:
  explicit OutputDevice(sys::ReplacingFile& out) : out_(out) {
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
  }

  // Writes what is gathered; false once any write has failed.
  bool finish() { return pass() && out_.errorNumber() == 0; }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    if (out_.errorNumber() != 0) return -1;
    pending_.append(data, static_cast<std::size_t>(size));
    if (pending_.size() >= kPiece && !pass()) return -1;
    return size;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 16;

  bool pass() {
    if (pending_.empty()) return out_.errorNumber() == 0;
    const bool ok = out_.write(pending_);
    pending_.clear();
    return ok;
  }

  sys::ReplacingFile& out_;
  std::string pending_;
};

}  // namespace

bool isOutputTemporaryName(std::string_view entry, std::string_view name) {
  return sys::isTemporaryName(entry, kOutputTemporaryPrefix, name);
}

OutputFile::OutputFile(const std::string& target)
    : file_(target, sys::ReplacingFile::defaultMode(), std::string(kOutputTemporaryPrefix)) {
  // Swept once this output's own folder has been reached, and never the temporary just made: it is live.
  if (file_.ok()) file_.removeStaleTemporaries();
}

namespace {

// Paints the PDF into the output's temporary; false with the reason in `error`.
bool paintPdf(OutputFile& output, const std::string& file, const PdfPaint& paint, std::string& error) {
  sys::ReplacingFile& out = output.file();
  if (!out.ok()) {
    error = out.error();
    return false;
  }
  std::string why;
  bool painted;
  {
    OutputDevice device(out);
    QPdfWriter writer(&device);
    painted = paint(writer, why);
    // A failed write is the cause of whatever else went wrong: its reason goes first.
    if (!device.finish()) {
      error = out.error();
      return false;
    }
  }
  if (!painted) error = why.empty() ? "Cannot write " + file : why;
  return painted;
}

}  // namespace

bool writePdfFile(const std::string& file, const PdfPaint& paint, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  OutputFile output(file);
  std::string why;
  if (!paintPdf(output, file, paint, why)) return fail(why);
  if (!output.file().commit()) return fail(output.file().error());
  return true;
}

bool usePdfTemporary(const std::string& name, const PdfPaint& paint, const PdfUse& use, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Never committed: the output's destruction removes the temporary.
  OutputFile output(sys::temporaryDirectory() + "/" + name);
  std::string why;
  if (!paintPdf(output, output.file().temporaryPath(), paint, why)) return fail(why);
  if (!use(output.file().descriptorPath(), why)) return fail(why);
  return true;
}

}  // namespace platform::report::internal
