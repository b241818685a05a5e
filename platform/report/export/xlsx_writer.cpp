// The spreadsheet export through libxlsxwriter.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "platform/report/export/file_exports.h"
#include "platform/report/internal/cell_grid.h"
#include "platform/report/internal/export_file.h"
#include "platform/system/file_io.h"
#include "platform/system/quiet_sigpipe.h"
#include "platform/system/scope_guard.h"
#include "platform/text/text.h"

namespace platform::report {

namespace {

// Excel's limits: characters in a cell, rows of a sheet, sheet-name length.
constexpr std::size_t kMaxCellChars = 32767;
constexpr int kMaxRows = 1048576;
constexpr int kMaxColumns = 16384;
constexpr std::size_t kMaxSheetName = 31;
// A character of the default font is about 7 pixels, 105 twips at 96 dpi.
constexpr double kTwipsPerCharacter = 105.0;
// Far beyond any report's workbook; the bound keeps a runaway file out of memory.
constexpr std::size_t kMaxWorkbookBytes = std::size_t{1} << 31;

// XML 1.0 allows no control characters but tab and line feed; a cell holds at most kMaxCellChars
// characters (cut on a UTF-8 boundary).
std::string cellText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') continue;
    out += c;
  }
  out.resize(platform::text::firstCodePoints(out, kMaxCellChars).size());
  return out;
}

std::string sheetName(const std::string& documentName) {
  std::string name;
  for (char c : documentName) {
    if (std::string_view("[]:*?/\\").find(c) != std::string_view::npos) continue;
    if (static_cast<unsigned char>(c) < 0x20) continue;
    name += c;
  }
  while (!name.empty() && name.front() == '\'') name.erase(name.begin());
  while (!name.empty() && name.back() == '\'') name.pop_back();
  name.resize(platform::text::cutToBytes(name, kMaxSheetName).size());
  return name.empty() ? "Report" : name;
}

class Workbook {
 public:
  // The library's own temporaries (one a part of the workbook) go to `tmpdir`.
  Workbook(const std::string& path, std::string tmpdir, const Document& doc)
      : doc_(doc), tmpdir_(std::move(tmpdir)) {
    errno = 0;
    lxw_workbook_options options{};
    options.tmpdir = tmpdir_.data();
    workbook_ = workbook_new_opt(path.c_str(), &options);
    createError_ = workbook_ ? 0 : errno;
  }
  ~Workbook() {
    if (workbook_) workbook_close(workbook_);
  }

  // Writes the sheet and closes the workbook; false with a reason.
  bool write(std::string* error) {
    if (!workbook_)
      return fail(error, createError_ != 0 ? std::strerror(createError_) : "cannot create the workbook");
    lxw_doc_properties props{};
    std::string title = doc_.name;
    props.title = title.data();
    workbook_set_properties(workbook_, &props);
    std::string name = sheetName(doc_.name);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook_, name.c_str());
    if (!sheet) sheet = workbook_add_worksheet(workbook_, nullptr);
    if (!sheet) return fail(error, "cannot add a worksheet");

    internal::CellGrid grid = internal::buildCellGrid(doc_);
    if (static_cast<int>(grid.rowHeights.size()) > kMaxRows)
      return fail(error, "the report has more lines than a worksheet holds");
    if (static_cast<int>(grid.columnWidths.size()) > kMaxColumns)
      return fail(error, "the report has more columns than a worksheet holds");
    for (std::size_t c = 0; c < grid.columnWidths.size(); ++c) {
      auto col = static_cast<lxw_col_t>(c);
      worksheet_set_column(sheet, col, col, std::max(1.0, grid.columnWidths[c] / kTwipsPerCharacter),
                           nullptr);
    }
    for (std::size_t r = 0; r < grid.rowHeights.size(); ++r) {
      if (grid.rowHeights[r] > 0)
        worksheet_set_row(sheet, static_cast<lxw_row_t>(r), std::min(409.0, grid.rowHeights[r] / 20.0),
                          nullptr);
    }
    for (const internal::GridCell& cell : grid.cells) {
      std::string text = cellText(cell.text);
      lxw_error rc = worksheet_write_string(sheet, static_cast<lxw_row_t>(cell.row),
                                            static_cast<lxw_col_t>(cell.column), text.c_str(), format(cell));
      if (rc != LXW_NO_ERROR) return fail(error, std::string("cannot write a cell: ") + lxw_strerror(rc));
    }
    errno = 0;
    lxw_error rc = workbook_close(workbook_);
    const int closeError = errno;
    workbook_ = nullptr;
    // The library's own words for a failed file operation are its error's name: the system's reason says
    // what happened where there is one.
    if (rc != LXW_NO_ERROR)
      return fail(error, closeError != 0 ? std::strerror(closeError) : lxw_strerror(rc));
    return true;
  }

 private:
  static bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }

  lxw_format* format(const internal::GridCell& cell) {
    const TextItem& t = *cell.item;
    bool multiline = cell.text.find('\n') != std::string::npos;
    auto key = std::make_tuple(t.font, t.color, static_cast<int>(t.alignment), multiline);
    auto it = formats_.find(key);
    if (it != formats_.end()) return it->second;
    const Font& font = doc_.fonts.at(t.font);
    lxw_format* f = workbook_add_format(workbook_);
    format_set_font_name(f, font.name.c_str());
    format_set_font_size(f, font.size > 0 ? font.size : 8.0);
    if (font.bold) format_set_bold(f);
    if (font.italic) format_set_italic(f);
    if (font.underline) format_set_underline(f, LXW_UNDERLINE_SINGLE);
    // Report colours are 0x00BBGGRR; the workbook's are 0xRRGGBB.
    lxw_color_t rgb = ((t.color & 0xFF) << 16) | (t.color & 0xFF00) | ((t.color >> 16) & 0xFF);
    if (rgb != 0) format_set_font_color(f, rgb);
    format_set_align(f, t.alignment == Alignment::Right    ? LXW_ALIGN_RIGHT
                        : t.alignment == Alignment::Center ? LXW_ALIGN_CENTER
                                                           : LXW_ALIGN_LEFT);
    format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
    if (multiline) format_set_text_wrap(f);
    formats_.emplace(key, f);
    return f;
  }

  const Document& doc_;
  std::string tmpdir_;
  lxw_workbook* workbook_ = nullptr;
  int createError_ = 0;
  std::map<std::tuple<std::uint16_t, Colour, int, bool>, lxw_format*> formats_;
};

}  // namespace

bool writeSpreadsheet(const Document& doc, const std::filesystem::path& file, std::string* error) {
  auto fill = [&](platform::system::ReplacingFile& out, std::string& why) {
    // The library opens its output by name and says little more than "ZIP_ERRNO" (and that on stderr) when
    // a write fails. It writes to a file in memory instead, which the checked write then copies to the
    // temporary: a full disk is reported with the target's name and the system's reason, and the
    // temporary is never reopened by a name that may lead elsewhere by then.
    const int memory = ::memfd_create("workbook", MFD_CLOEXEC);
    if (memory < 0) {
      why = "Cannot write " + file.string() + ": " + std::strerror(errno);
      return false;
    }
    const platform::system::ScopeGuard closeMemory([memory] { ::close(memory); });
    {
      // The library writes the parts of the workbook to temporaries of its own first and checks none of
      // those writes: one cut by the file-size limit would leave a cut part in a workbook said to be whole.
      // Such a write raises SIGXFSZ for this thread, the one sign of it; kept pending here, it is taken as
      // the failure it is. The temporaries go to the target's folder (for an e-mail attachment, the
      // attempt's private folder), reached as the writers reach it and named by its descriptor.
      int folder = -1;
      std::string name;
      if (const int e = platform::system::openFolderOf(file.string(), folder, name)) {
        why = "Cannot write " + file.string() + ": " + std::strerror(e);
        return false;
      }
      const platform::system::ScopeGuard closeFolder([folder] { ::close(folder); });
      platform::system::WriteSignalBlock fileSizeSignal(SIGXFSZ);
      Workbook book("/proc/self/fd/" + std::to_string(memory), "/proc/self/fd/" + std::to_string(folder),
                    doc);
      const bool written = book.write(&why);
      if (fileSizeSignal.raised()) {
        why = "Cannot write " + file.string() + ": " + std::strerror(EFBIG);
        return false;
      }
      if (!written) {
        why = "Cannot write " + file.string() + ": " + why;
        return false;
      }
    }
    std::string bytes;
    if (::lseek(memory, 0, SEEK_SET) != 0) {
      why = "Cannot write " + file.string() + ": " + std::strerror(errno);
      return false;
    }
    if (int e = platform::system::readToEnd(memory, bytes, kMaxWorkbookBytes)) {
      why = "Cannot write " + file.string() + ": " + std::strerror(e);
      return false;
    }
    if (out.write(bytes)) return true;
    why = out.error();
    return false;
  };
  return internal::writeExportFile(doc, file, error, fill);
}

}  // namespace platform::report
