// The printing preferences: the stored record, its fields and the preferences file.
#include "print/core/doc_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/system/code_page.h"
#include "platform/system/file_io.h"
#include "platform/system/scope_guard.h"
#include "print/core/module_state.h"
#include "print/core/window_links.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file_context.h"
#include "print/printfile/print_text.h"
#include "print/printfile/safe_files.h"

namespace talvik {

namespace {

constexpr const char* kSaveErrorText = "Unable To Save Changes To Print Preference File";
// Far past any preference file (one record); a larger file is no such file, and is not read into memory.
constexpr std::size_t kMaxPrefFileBytes = 1 << 20;

// Stores the alignment code of three option flags (left 0, right 1, centre 2); with none set the stored code
// stays.
void storeAlignment(PrintPrefRecord& rec, std::size_t at, std::int16_t left, std::int16_t center,
                    std::int16_t right) {
  if (left) {
    rec.setInt16At(at, 0);
  } else if (center) {
    rec.setInt16At(at, 2);
  } else if (right) {
    rec.setInt16At(at, 1);
  }
}

// The box names the file and, on a line of its own, why the save failed.
void showSaveError(const std::string& path, const std::string& why) {
  std::string text = std::string(kSaveErrorText) + " (" + path + ")";
  if (!why.empty()) text += "\r\n" + why;
  if (WindowSystem* ws = services().windows) {
    ws->messageBox(text, "Veltrane", MessageIcon::Critical);
  } else {
    std::fprintf(stderr, "talvik: %s\n", text.c_str());
  }
}

// Writes the record over the start of the file itself, for a file the user may write in a folder the user
// may not (no temporary can be made beside it): the file keeps its owner, mode and links, and bytes past the
// record stay. The file's length is made whole before the record goes in, so a disk that fills or a
// file-size limit fails the save before a byte of the old record changes. Empty, or why it failed.
std::string writeRecordInPlace(const std::string& file, const PrintPrefRecord& rec) {
  const int fd = openRegularFile(file, O_WRONLY);
  auto failure = [&](int err) { return "cannot write " + file + " in place: " + std::strerror(err); };
  if (fd < 0) return failure(errno);
  platform::system::ScopeGuard closeOnReturn([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);
  const auto size = static_cast<off_t>(rec.bytes.size());
  if (st.st_size < size) {
    if (const int e = platform::system::fileSizeLimitError(rec.bytes.size())) return failure(e);
    if (const int e = ::posix_fallocate(fd, 0, size)) {
      // Only what this save added goes again; the record as it stood is untouched.
      struct stat now {};
      if (::fstat(fd, &now) == 0 && now.st_size > st.st_size) {
        [[maybe_unused]] const int rc = ::ftruncate(fd, st.st_size);
      }
      return failure(e);
    }
  }
  errno = EIO;
  if (!platform::system::pwriteFully(fd, rec.bytes.data(), rec.bytes.size(), 0) || ::fdatasync(fd) != 0)
    return failure(errno);
  closeOnReturn.dismiss();
  if (::close(fd) != 0) return failure(errno);
  return {};
}

}  // namespace

std::int16_t PrintPrefRecord::int16At(std::size_t o) const {
  return static_cast<std::int16_t>(bytes.at(o) | (bytes.at(o + 1) << 8));
}

void PrintPrefRecord::setInt16At(std::size_t o, std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  bytes.at(o) = static_cast<unsigned char>(u & 0xFF);
  bytes.at(o + 1) = static_cast<unsigned char>(u >> 8);
}

std::string PrintPrefRecord::textAt(std::size_t o, std::size_t width, const std::string& codePage) const {
  std::string raw(reinterpret_cast<const char*>(bytes.data() + o), width);
  return trimmed(platform::system::toUtf8(raw, codePage));
}

void PrintPrefRecord::setTextAt(std::size_t o, std::size_t width, const std::string& utf8,
                                const std::string& codePage) {
  std::string fixed = platform::system::toFixedWidth(utf8, codePage, width);
  std::memcpy(bytes.data() + o, fixed.data(), width);
}

PrintPrefRecord PrintPrefRecord::defaults(const std::string& imageHeaderText, const std::string& codePage) {
  PrintPrefRecord r;
  for (std::size_t block : {kOrderBlock, kImageBlock}) {
    r.setTextAt(block + kHeaderText, kTextWidth, "", codePage);
    r.setTextAt(block + kFooterText, kTextWidth, "", codePage);
    r.setTextAt(block + kHeaderFont, kFontWidth, "Arial", codePage);
    r.setTextAt(block + kFooterFont, kFontWidth, "Arial", codePage);
    r.setInt16At(block + kFooterBold, 1);
  }
  r.setInt16At(kOrderBlock + kHeaderSize, 18);
  r.setInt16At(kOrderBlock + kFooterItalic, 1);
  r.setInt16At(kOrderBlock + kFooterSize, 9);
  r.setInt16At(kImageBlock + kShowHeader, 1);
  r.setTextAt(kImageBlock + kHeaderText, kTextWidth, trimmed(imageHeaderText), codePage);
  r.setInt16At(kImageBlock + kHeaderBold, 1);
  r.setInt16At(kImageBlock + kHeaderSize, 10);
  r.setInt16At(kImageBlock + kFooterSize, 12);
  r.setInt16At(kReserved, 1);
  return r;
}

clsDocSetup::clsDocSetup()
    : clsDocSetup(fileProcessor().PrintPrefFile(), printFileContext().codePage,
                  fileProcessor().DefaultHeader()) {}

clsDocSetup::clsDocSetup(std::string prefFile, std::string codePage, std::string defaultHeader)
    : prefFile_(std::move(prefFile)),
      codePage_(std::move(codePage)),
      defaultHeader_(std::move(defaultHeader)) {}

clsDocSetup::LoadState clsDocSetup::LoadPrintPrefRecord(PrintPrefRecord& rec) {
  rec = PrintPrefRecord::defaults(defaultHeader_, codePage_);
  lastError_.clear();
  if (prefFile_.empty()) {
    lastError_ = "the print file names no preference file";
    return LoadState::Failed;
  }
  std::string file;
  if (!followOwnLinks(file)) return LoadState::Failed;
  if (!isSafeTargetPath(file, &lastError_)) return LoadState::Failed;
  int fd = openRegularFile(file, O_RDONLY);
  if (fd < 0 && errno == ENOENT) {
    // Made like every save: whole beside it, then put in place, so a full disk leaves no cut record.
    platform::system::ReplacingFile made(file, 0600);
    if (made.ok()) made.removeStaleTemporaries();  // those of saves of this file that were killed
    if (!made.ok() || !made.write({reinterpret_cast<const char*>(rec.bytes.data()), rec.bytes.size()}) ||
        !made.commit()) {
      lastError_ = made.error();
      return LoadState::Failed;
    }
    return LoadState::Created;
  }
  if (fd < 0) {
    lastError_ = "cannot open " + file + ": " + std::strerror(errno);
    return LoadState::Failed;
  }
  // A shorter file keeps the defaults for the fields past its end.
  if (platform::system::readUpTo(fd, rec.bytes.data(), rec.bytes.size()) < 0) {
    lastError_ = "cannot read " + file + ": " + std::strerror(errno);
    ::close(fd);
    rec = PrintPrefRecord::defaults(defaultHeader_, codePage_);
    return LoadState::Failed;
  }
  ::close(fd);
  return LoadState::Read;
}

bool clsDocSetup::followOwnLinks(std::string& file) {
  // The user's own preferences file may be reached through the user's own link (or the administrator's),
  // as the INI files are: read and written where the link leads. Another user's link never is.
  std::string refused;
  if (const int err = platform::system::followLinks(prefFile_, file, &refused, true)) {
    lastError_ = !refused.empty() ? (err == EPERM ? platform::system::othersLinkReason(refused)
                                                  : platform::system::foreignLinkReason(refused))
                 : err == ELOOP   ? prefFile_ + " is a link in a circle or a chain too long to follow"
                                  : prefFile_ + " cannot be followed: " + std::strerror(err);
    return false;
  }
  return true;
}

bool clsDocSetup::readBlock(std::int16_t block) {
  block_ = block;
  PrintPrefRecord rec;
  LoadState state = LoadPrintPrefRecord(rec);
  readFailed_ = state == LoadState::Failed;
  using R = PrintPrefRecord;
  ShowUnitPrice_ = rec.int16At(R::kShowUnitPrice);
  HidePartNo_ = rec.int16At(R::kHidePartNo);
  HideDealer_ = rec.int16At(R::kHideDealer);
  DetailFontAdjustment_ = rec.int16At(R::kDetailFontAdjustment);
  DecodeFontAdjustment_ = rec.int16At(R::kDecodeFontAdjustment);
  const std::size_t b = block == 1 ? R::kImageBlock : R::kOrderBlock;
  ShowHeader_ = rec.int16At(b + R::kShowHeader);
  HeaderText_ = rec.textAt(b + R::kHeaderText, R::kTextWidth, codePage_);
  HeaderFont_ = rec.textAt(b + R::kHeaderFont, R::kFontWidth, codePage_);
  HeaderBold_ = rec.int16At(b + R::kHeaderBold);
  HeaderItalic_ = rec.int16At(b + R::kHeaderItalic);
  HeaderSize_ = rec.int16At(b + R::kHeaderSize);
  std::int16_t align = rec.int16At(b + R::kHeaderAlign);
  HeaderLeftAlign_ = align == 0 ? -1 : 0;
  HeaderRightAlign_ = align == 1 ? -1 : 0;
  HeaderCenterAlign_ = align == 2 ? -1 : 0;
  ShowFooter_ = rec.int16At(b + R::kShowFooter);
  FooterText_ = rec.textAt(b + R::kFooterText, R::kTextWidth, codePage_);
  FooterFont_ = rec.textAt(b + R::kFooterFont, R::kFontWidth, codePage_);
  FooterBold_ = rec.int16At(b + R::kFooterBold);
  FooterItalic_ = rec.int16At(b + R::kFooterItalic);
  FooterSize_ = rec.int16At(b + R::kFooterSize);
  align = rec.int16At(b + R::kFooterAlign);
  FooterLeftAlign_ = align == 0 ? -1 : 0;
  FooterRightAlign_ = align == 1 ? -1 : 0;
  FooterCenterAlign_ = align == 2 ? -1 : 0;
  // The window and the reports show the defaults then; only a save refuses (readFailed_).
  return true;
}

bool clsDocSetup::ReadOrderPrintPref() {
  return readBlock(0);
}
bool clsDocSetup::ReadImagePrintPref() {
  return readBlock(1);
}

bool clsDocSetup::SavePrintPref() {
  const std::string shownPath = prefFile_.empty() ? std::string("no preference file named") : prefFile_;
  if (readFailed_) {
    showSaveError(shownPath, lastError_);
    return false;
  }
  PrintPrefRecord rec;
  std::string file;
  if (LoadPrintPrefRecord(rec) == LoadState::Failed || !followOwnLinks(file)) {
    showSaveError(shownPath, lastError_);
    return false;
  }
  using R = PrintPrefRecord;
  rec.setInt16At(R::kShowUnitPrice, ShowUnitPrice_);
  rec.setInt16At(R::kHidePartNo, HidePartNo_);
  rec.setInt16At(R::kHideDealer, HideDealer_);
  const std::size_t b = block_ == 1 ? R::kImageBlock : R::kOrderBlock;
  rec.setInt16At(b + R::kShowHeader, ShowHeader_);
  rec.setTextAt(b + R::kHeaderText, R::kTextWidth, HeaderText_, codePage_);
  rec.setInt16At(b + R::kHeaderBold, HeaderBold_);
  rec.setInt16At(b + R::kHeaderItalic, HeaderItalic_);
  rec.setTextAt(b + R::kHeaderFont, R::kFontWidth, HeaderFont_, codePage_);
  rec.setInt16At(b + R::kHeaderSize, HeaderSize_);
  storeAlignment(rec, b + R::kHeaderAlign, HeaderLeftAlign_, HeaderCenterAlign_, HeaderRightAlign_);
  rec.setInt16At(b + R::kShowFooter, ShowFooter_);
  rec.setTextAt(b + R::kFooterText, R::kTextWidth, FooterText_, codePage_);
  rec.setInt16At(b + R::kFooterBold, FooterBold_);
  rec.setInt16At(b + R::kFooterItalic, FooterItalic_);
  rec.setTextAt(b + R::kFooterFont, R::kFontWidth, FooterFont_, codePage_);
  rec.setInt16At(b + R::kFooterSize, FooterSize_);
  storeAlignment(rec, b + R::kFooterAlign, FooterLeftAlign_, FooterCenterAlign_, FooterRightAlign_);
  rec.setInt16At(R::kDetailFontAdjustment, DetailFontAdjustment_);
  rec.setInt16At(R::kDecodeFontAdjustment, DecodeFontAdjustment_);

  // The record is written whole beside the file and replaces it: a save that fails part way (a full disk)
  // leaves the file as it was. Bytes past the record and the file's mode stay as they were.
  std::string contents;
  mode_t mode = 0600;
  {
    const int fd = openRegularFile(file, O_RDONLY);
    struct stat st {};
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
      if (::fstat(fd, &st) == 0) mode = st.st_mode & 07777;
      err = platform::system::readToEnd(fd, contents, kMaxPrefFileBytes);
      ::close(fd);
    }
    if (err != 0) {
      lastError_ = "cannot read " + file + ": " + std::strerror(err);
      showSaveError(shownPath, lastError_);
      return false;
    }
  }
  if (contents.size() < rec.bytes.size()) contents.resize(rec.bytes.size());
  std::memcpy(contents.data(), rec.bytes.data(), rec.bytes.size());
  bool saved = false;
  bool folderRefused = false;
  {
    // Scoped: a temporary that stands is gone before any box is shown.
    platform::system::ReplacingFile out(file, mode);
    if (out.ok()) out.removeStaleTemporaries();  // those of saves of this file that were killed
    saved = out.ok() && out.write(contents) && out.commit();
    if (!saved) lastError_ = out.error();
    folderRefused =
        !out.ok() && !out.refusedLink() && (out.errorNumber() == EACCES || out.errorNumber() == EPERM);
  }
  // A shared file the user may write, in a folder the user may not: written in place instead.
  if (folderRefused) {
    const std::string why = writeRecordInPlace(file, rec);
    saved = why.empty();
    if (!saved) lastError_ += "; " + why;
  }
  if (!saved) {
    showSaveError(shownPath, lastError_);
    return false;
  }
  return true;
}

}  // namespace talvik
