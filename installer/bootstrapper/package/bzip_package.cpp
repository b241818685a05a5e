// The bzip2 package: opening it (in the program file or beside it), its entries, adding and dropping.
#include "installer/bootstrapper/package/bzip_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "installer/bootstrapper/package/block_pool.h"
#include "installer/bootstrapper/package/bzip_package_internal.h"
#include "installer/bootstrapper/package/package_format.h"
#include "platform/resource/resource_file.h"
#include "platform/system/error_codes.h"
#include "platform/system/scope_guard.h"
#include "platform/text/text.h"

using namespace package;
namespace sys = platform::system;
namespace res = platform::resource;

using namespace bzip_package_internal;

// Copies the template one character at a time and, at each '%', tries the named tokens before the
// printf-style ones; `take` moves `p` only on a match. Each %s, %d or %I64d takes the next text
// from `args` in order, and once the texts run out it adds nothing. A '%' that starts no known
// token is copied as it stands. For example, "read: %d; expected %d" with {"3", "8"} fills its two
// slots in that order, each through ShownValue.
std::string FormatPackageMessage(const char* tmpl, uint32_t systemError, int id, const std::string& fileName,
                                 std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (const char* p = tmpl; *p;) {
    auto take = [&](const char* token) {
      const size_t n = std::strlen(token);
      if (std::strncmp(p, token, n) != 0) return false;
      p += n;
      return true;
    };
    if (*p != '%') {
      out += *p++;
    } else if (take("%error")) {
      // The system error is printed as a signed 32-bit number, so 4294967295 shows as -1.
      out += std::to_string(int32_t(systemError));
    } else if (take("%id")) {
      out += std::to_string(id);
    } else if (take("%filename")) {
      out += ShownValue(fileName);
    } else if (take("%I64d") || take("%d") || take("%s")) {
      if (arg != args.end()) out += ShownValue(*arg++);
    } else {
      out += *p++;
    }
  }
  return out;
}

CBzipPackage::CBzipPackage() = default;

// ClosePackage can throw through Fail when the end-of-package slot cannot be written.
CBzipPackage::~CBzipPackage() {
  try {
    ClosePackage();
  } catch (...) {
    // A destructor cannot report; ClosePackage has logged the failure.
  }
}

// Logs first, then closes any open `sourceFd_`, so the throw leaves no source descriptor behind. A
// non-empty payload goes into the exception together with `systemError`. With an empty payload,
// the exception carries only `sys::lastError()`, and `systemError` appears only in the logged
// text.
void CBzipPackage::Fail(const char* operation, int line, int id, const std::string& payload,
                        uint32_t systemError, const char* messageTemplate,
                        std::initializer_list<std::string> args) {
  const std::string text = std::string(operation) + "#" + std::to_string(line) + ": " +
                           FormatPackageMessage(messageTemplate, systemError, id, payload, args);
  CLog::GetInstance()->WriteShown(kLogError, text);
  if (sourceFd_ >= 0) {
    ::close(sourceFd_);
    sourceFd_ = -1;
  }
  if (!payload.empty()) throw CFatalException(id, payload, systemError);
  throw CFatalException(id, sys::lastError());
}

// Every structural mismatch found during the header walk ends here as kErrorInvalidData.
// `entryFromEnd` counts from 1 for the entry nearest the package end.
void CBzipPackage::Damaged(const std::string& what, uint64_t offset, size_t entryFromEnd) {
  Fail("CBzipPackage::LoadHeaders", __LINE__, kErrFileInvalidData, packagePath_, sys::kErrorInvalidData,
       "Package %filename is damaged: entry %d from the end, offset %I64d: %s",
       {std::to_string(entryFromEnd), std::to_string(offset), what});
}

// Checks only `open_`; the operation name becomes the exception's payload.
void CBzipPackage::RequireOpen(const char* operation) {
  if (open_) return;
  CLog::GetInstance()->Error("%s: Unable to complete package operation, no package has been opened yet",
                             operation);
  throw CFatalException(kErrNoFileOpen, operation, "Package", sys::lastError());
}

// Checks that the package is open before checking that it is writable, so a closed package reports
// kErrNoFileOpen rather than a read-only error.
void CBzipPackage::RequireWritable(const char* operation) {
  RequireOpen(operation);
  if (writable_) return;
  CLog::GetInstance()->Error(
      "%s: Unable to complete package operation, the package is opened in read-only mode", operation);
  throw CFatalException(kErrAccess, packagePath_, kErrorFileReadOnly);
}

// The size comes from fstat on the descriptor, not from the path, so it describes the file
// actually opened.
uint64_t CBzipPackage::FileSizeOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const uint32_t e = errnoError(errno);
    Fail("CBzipPackage::SetFilePointerEOF", __LINE__, kErrRead, packagePath_, e,
         "Unable to seek in file, error %error");
  }
  return uint64_t(st.st_size);
}

// Loops until `size` bytes have arrived and retries on EINTR. For example, asking for 44 bytes at
// offset 100 of a 120-byte file reads 20 bytes, then gets 0 from pread; it returns kErrorHandleEof
// with `done` = 20.
uint32_t CBzipPackage::ReadAt(int fd, void* buffer, size_t size, uint64_t position, size_t& done) {
  auto* p = static_cast<uint8_t*>(buffer);
  done = 0;
  while (done < size) {
    const ssize_t r = ::pread(fd, p + done, size - done, off_t(position + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoError(errno);
    if (r == 0) return sys::kErrorHandleEof;
    done += size_t(r);
  }
  return 0;
}

void CBzipPackage::ReadFailed(const std::string& payload, uint32_t systemError, size_t done, size_t size) {
  Fail("CBzipPackage::ReadFromFile", __LINE__, kErrRead, payload, systemError,
       "Failed to read from the file, error %error; bytes read: %d; expected %d",
       {std::to_string(done), std::to_string(size)});
}

// Any shortfall, including end of file, becomes a fatal error that reports the bytes read and the
// bytes expected.
void CBzipPackage::ReadFromFile(int fd, void* buffer, size_t size, uint64_t position,
                                const std::string& payload) {
  size_t done = 0;
  if (const uint32_t e = ReadAt(fd, buffer, size, position, done)) ReadFailed(payload, e, done, size);
}

void CBzipPackage::WriteToFile(int fd, const void* buffer, size_t size, uint64_t position,
                               const std::string& payload) {
  auto* p = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t r = ::pwrite(fd, p + done, size - done, off_t(position + done));
    if (r < 0 && errno == EINTR) continue;
    // If pwrite returns 0, this is reported as disk full instead of looping forever on a write
    // that makes no progress.
    if (r <= 0) {
      const uint32_t e = r < 0 ? errnoError(errno) : sys::kErrorDiskFull;
      Fail("CBzipPackage::WriteToFile", __LINE__, kErrWrite, payload, e,
           "Failed to write to file %filename, error %error; bytes written: %d; expected: %d",
           {std::to_string(done), std::to_string(size)});
    }
    done += size_t(r);
  }
}

// The file is both opened by and shown as the same path.
void CBzipPackage::OpenPackage(const std::string& path, int mode) {
  OpenPackage(path, mode, path);
}

// Every check runs before any state changes, so a refused open leaves an already open package
// untouched. After that come, in order: closing the old package, taking the lock named after the
// file, finding the package's bounds, opening the file and walking the headers.
void CBzipPackage::OpenPackage(const std::string& path, int mode, const std::string& shownAs) {
  LockHold hold(lock_);
  CFilePath file(path);
  if (mode != kReadWrite && !file.Exists())
    Fail("CBzipPackage::OpenPackage", __LINE__, kErrFileNotInPackage, shownAs, sys::kErrorFileNotFound,
         "Package file %filename does not exist, unable to open in %s mode",
         {mode == kReadOnly ? "read-only" : "read/write"});
  // A device, pipe or folder is no package: reading one would never end or would block.
  if (file.Exists() && !file.IsRegularFile())
    Fail("CBzipPackage::OpenPackage", __LINE__, kErrFileNotInPackage, shownAs, sys::kErrorFileInvalid,
         "Package file %filename is not a regular file");
  if (mode != kReadOnly && file.Exists() && !file.IsWritable())
    Fail("CBzipPackage::OpenPackage", __LINE__, kErrAccess, shownAs, kErrorFileReadOnly,
         "Unable to open package file %filename in read/write mode, file is marked read-only");

  if (open_) ClosePackage();
  // Objects on a package of the same file name, in any process, take turns.
  lock_.Release();
  // The hold is taken off the old lock before that lock is closed and recreated, and put back only
  // after the new named lock has been waited on (with no time limit).
  hold.Retarget(nullptr);
  lock_.Close();
  lock_.Create(nullptr, false, ("BzipPackage_" + fileNamePart(shownAs)).c_str());
  lock_.Wait(-1);
  hold.Retarget(&lock_);

  packagePath_ = shownAs;
  openPath_ = path;
  GetRCPackagePositionUpdate(mode != kReadOnly);

  // Taken before the open, because O_CREAT may create the file; it is used only for the creation
  // log line.
  const bool existed = file.Exists();
  // Only kReadWrite adds O_CREAT, so kReadWriteExisting fails on a file that has disappeared.
  const int flags = mode == kReadOnly ? O_RDONLY : mode == kReadWrite ? (O_RDWR | O_CREAT) : O_RDWR;
  fd_ = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  struct stat opened;
  if (fd_ >= 0 && (::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode))) {
    // Replaced by something else since it was checked.
    ::close(fd_);
    fd_ = -1;
    // Sets errno so that the failure below has an error to report.
    errno = EINVAL;
  }
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  if (fd_ < 0) {
    const uint32_t e = errnoError(errno);
    Fail("CBzipPackage::OpenPackage", __LINE__, kErrOpenFile, shownAs, e,
         "Failed to open package file %filename in %s mode, due to error %error",
         {mode == kReadOnly ? "read-only" : "read/write"});
  }
  if (!existed)
    CLog::GetInstance()->Write(kLogNotice, "%s: Successfully created package file %s",
                               "CBzipPackage::OpenPackage", shownAs.c_str());
  // With no slot, the package ends at the end of the file: for a plain file, and for a program
  // without a resource section. With a slot, the end has already been read from it.
  if (slotPosition_ == 0 && !noPackage_) packageEnd_ = FileSizeOf(fd_);
  writable_ = mode != kReadOnly;
  open_ = true;
  headersLoaded_ = false;
  // If LoadHeaders finds damage, the guard closes the descriptor and leaves the object closed and
  // empty, not half-open.
  sys::ScopeGuard dropFile([this] { DropFile(); });
  LoadHeaders();
  dropFile.dismiss();
  CLog::GetInstance()->Write(kLogNotice, "%s: Successfully opened package %s", "CBzipPackage::OpenPackage",
                             shownAs.c_str());
}

// Resets the bounds, then sorts the file into one of these cases: a plain file (start 0); a
// program without a resource section (start unknown); a program with a slot (bounds read from it);
// a program without a slot (no package, or a new slot when `create` is set).
void CBzipPackage::GetRCPackagePositionUpdate(bool create) {
  static const char* kOp = "CBzipPackage::GetRCPackagePosition";
  slotPosition_ = packageEnd_ = 0;
  packageStart_ = 0;
  noPackage_ = false;
  // The kind goes by the name the user gave, or by the bytes.
  const std::string extension = platform::text::asciiLower(CFilePath(packagePath_).GetExtension());
  // A non-ELF file named "exe" or "dll" still goes on to the resource reader and fails with
  // kErrLoadModule if it cannot be read.
  if (extension != "exe" && extension != "dll" && !res::isElfFile(openPath_)) return;
  const auto openOrFail = [&](int flags, const char* modeText, int line) {
    const int fd = ::open(openPath_.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
      const uint32_t e = errnoError(errno);
      Fail(kOp, line, kErrOpenFile, packagePath_, e,
           "Failed to open package file %filename in %s mode, due to error %error", {modeText});
    }
    return fd;
  };

  res::ResourceFile resources;
  const uint32_t rc = resources.open(openPath_);
  // This fallback applies only when not creating; when creating, a bad format is fatal.
  if (rc == res::kErrorBadExeFormat && res::isElfFile(openPath_) && !create) {
    // A program without our resource section: the package, if any, ends at the end of the file and its
    // start is not known.
    packageStart_ = kUnknownStart;
    return;
  }
  if (rc) {
    sys::setLastError(rc);
    CLog::GetInstance()->Error("%s: Failed to load %s as a resource image, error %u", kOp,
                               packagePath_.c_str(), rc);
    throw CFatalException(kErrLoadModule, packagePath_, rc);
  }
  const res::Resource* record = resources.find(res::kTypeRcData, res::resourceName(99));
  // A missing record, or one shorter than 8 bytes, counts as no slot.
  slotPosition_ = record && record->data.size() >= 8 ? getU64(record->data.data()) : 0;

  if (slotPosition_ != 0) {
    const int fd = openOrFail(O_RDONLY, "readonly", __LINE__);
    uint8_t slot[8];
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0 && ::pread(fd, slot, 8, off_t(slotPosition_)) == 8;
    ::close(fd);
    const uint64_t fileSize = ok ? uint64_t(st.st_size) : 0;
    packageEnd_ = ok ? getU64(slot) : 0;
    packageStart_ = slotPosition_ + 8;
    // A slot that cannot be read, or an end outside the file, means the program was cut or damaged.
    if (!ok || packageEnd_ < packageStart_ || packageEnd_ > fileSize)
      Fail(kOp, __LINE__, kErrFileInvalidData, packagePath_, sys::kErrorInvalidData,
           "Package %filename is damaged: end-of-package slot at %I64d holds %I64d, file size %I64d",
           {std::to_string(slotPosition_), std::to_string(packageEnd_), std::to_string(fileSize)});
    return;
  }
  if (!create) {
    noPackage_ = true;
    return;
  }

  // Record the slot right after the image and append it; the resource lives in a fixed-size section,
  // so the update leaves the file's size, and with it the recorded position, unchanged.
  const int rfd = openOrFail(O_RDONLY, "readonly", __LINE__);
  const uint64_t imageSize = FileSizeOf(rfd);
  ::close(rfd);
  std::vector<uint8_t> value(8);
  putU64(value.data(), imageSize);
  resources.update(res::kTypeRcData, res::resourceName(99), res::kLanguageNeutralDefault, value);
  if (const uint32_t e = resources.commit()) {
    sys::setLastError(e);
    CLog::GetInstance()->Error("%s: Failed to write the end-of-package resource of %s, error %u", kOp,
                               packagePath_.c_str(), e);
    throw CFatalException(kErrWrite, packagePath_, e);
  }
  CLog::GetInstance()->Info("CBzipPackage::GetRCPackagePositionUpdate EOP Position Resource");
  slotPosition_ = imageSize;
  packageStart_ = packageEnd_ = imageSize + 8;
  const int wfd = openOrFail(O_RDWR, "read/write", __LINE__);
  uint8_t slot[8];
  putU64(slot, packageEnd_);
  // Closes the descriptor even when WriteToFile throws.
  sys::ScopeGuard closeSlotFile([wfd] { ::close(wfd); });
  WriteToFile(wfd, slot, 8, slotPosition_, packagePath_);
}

// Walks backwards from the package end. The last header-sized bytes before `end` form the entry's
// header. Its entryLength leads back to the name's 4-byte UTF-16 unit count, and the previous
// entry ends where this one's name starts. In lenient mode the walk starts from offset 0 and stops
// quietly at too little room or a bad digest. Damage reported by checkHeaderFields,
// checkEntryLayout or decodeName is fatal in both modes.
void CBzipPackage::LoadHeaders() {
  LockHold hold(lock_);
  // A second call does nothing until something clears `headersLoaded_`.
  if (headersLoaded_) return;
  entries_.clear();
  if (noPackage_) {
    headersLoaded_ = true;
    return;
  }
  const bool lenient = packageStart_ == kUnknownStart;
  const uint64_t start = lenient ? 0 : packageStart_;
  uint64_t end = packageEnd_;
  size_t index = 0;
  std::map<std::string, inmemory_file_header_t> found;
  while (end > start) {
    ++index;
    if (end - start < kHeaderSize) {
      if (lenient) break;
      Damaged("only " + std::to_string(end - start) + " bytes before the package start", end, index);
    }
    const uint64_t position = end - kHeaderSize;
    CLog::GetInstance()->Write(kLogNotice, "CBzipPackage::LoadHeaders 2 : %llu",
                               (unsigned long long)position);
    uint8_t bytes[kHeaderSize];
    ReadFromFile(fd_, bytes, kHeaderSize, position, packagePath_);
    const auto header = decodeHeader(bytes);
    if (!header) {
      CLog::GetInstance()->Info(
          "CBzipPackage::LoadHeaders: Header at location %llu in file '%s' is not a valid header",
          (unsigned long long)position, packagePath_.c_str());
      if (lenient) break;
      Damaged("header digest does not match", position, index);
    }
    if (std::string why = checkHeaderFields(*header, position, start); !why.empty())
      Damaged(why, position, index);
    const uint64_t nameStart = position - header->entryLength;
    uint8_t count[4];
    ReadFromFile(fd_, count, 4, nameStart, packagePath_);
    const uint32_t units = getU32(count);
    if (std::string why = checkEntryLayout(*header, units); !why.empty()) Damaged(why, nameStart, index);
    std::vector<uint8_t> nameBytes(size_t(units) * 2);
    ReadFromFile(fd_, nameBytes.data(), nameBytes.size(), nameStart + 4, packagePath_);
    const auto name = decodeName(nameBytes.data(), units);
    if (!name) Damaged("name is not valid UTF-16", nameStart, index);

    inmemory_file_header_t e;
    e.name = lowerName(*name);
    e.fileSize = header->fileSize;
    e.flags = header->flags;
    e.nameStart = nameStart;
    // For example, a 5-unit name at `nameStart` 200 has its count at 200–203, its name at 204–213
    // and its data from 214.
    e.dataStart = nameStart + 4 + nameBytes.size();
    e.headerPosition = position;
    e.chunkSize = header->chunkSize;
    // Walking backwards, a later-found entry lies nearer the start and wins.
    found[e.name] = e;
    end = nameStart;
  }
  entries_ = std::move(found);
  headersLoaded_ = true;
}

void CBzipPackage::DropFile() {
  ::close(fd_);
  fd_ = -1;
  open_ = writable_ = false;
  entries_.clear();
}

// A writable program package first writes its current end into the slot, so entries added or
// erased during this session are found next time. If that write fails, the guard leaves the file
// closed.
void CBzipPackage::ClosePackage() {
  LockHold hold(lock_);
  if (fd_ >= 0) {
    if (writable_ && slotPosition_ != 0) {
      uint8_t slot[8];
      putU64(slot, packageEnd_);
      sys::ScopeGuard dropFile([this] { DropFile(); });
      WriteToFile(fd_, slot, 8, slotPosition_, packagePath_);
      dropFile.dismiss();
    }
    ::close(fd_);
    fd_ = -1;
    CLog::GetInstance()->Write(kLogNotice, "%s: Successfully closed package %s", "CBzipPackage::ClosePackage",
                               packagePath_.c_str());
  }
  open_ = writable_ = false;
  entries_.clear();
  headersLoaded_ = false;
  packagePath_.clear();
  openPath_.clear();
  slotPosition_ = packageEnd_ = packageStart_ = 0;
  noPackage_ = false;
  lock_.Release();
  hold.Retarget(nullptr);
  lock_.Close();
  // Replaces the lock named after the file with an unnamed one, so other objects waiting on that
  // file's name can go on.
  lock_.Create(nullptr, false, nullptr);
}

void CBzipPackage::SetCompress(bool compress) {
  LockHold hold(lock_);
  compress_ = compress;
}

void CBzipPackage::RemoveFile(const char* name) {
  // A null name is ignored.
  if (!name) return;
  RemoveFiles({name});
}

void CBzipPackage::RemoveFiles(const std::vector<std::string>& names) {
  LockHold hold(lock_);
  RequireWritable("CBzipPackage::RemoveFile");
  std::vector<inmemory_file_header_t> erased;
  for (const std::string& name : names) {
    // Names are looked up lower-cased. A name given twice finds nothing the second time because it
    // was already erased.
    auto it = entries_.find(lowered(name.c_str()));
    if (it == entries_.end()) continue;
    CLog::GetInstance()->Info("CBzipPackage::RemoveFile: Removing '%s' from the package",
                              it->second.name.c_str());
    erased.push_back(it->second);
    entries_.erase(it);
  }
  if (!erased.empty()) EraseFiles(std::move(erased));
}

// Each entry spans from its `nameStart` to the end of its header. Moving stretches in increasing
// order to lower offsets means every byte is read before anything overwrites it. For example,
// erasing [100,200) and [300,350) from a 500-byte file moves 200–299 down to 100, then 350–499
// down to 200, and truncates to 350. Bytes after the package end move as well, because the upper
// bound is the file size.
void CBzipPackage::EraseFiles(std::vector<inmemory_file_header_t> entries) {
  // Each kept stretch between erased entries moves down once, by what was erased before it, in pieces of
  // one chunk.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.nameStart < b.nameStart; });
  const uint64_t fileSize = FileSizeOf(fd_);
  std::vector<uint8_t> piece;
  uint64_t removed = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    removed += entries[i].headerPosition + kHeaderSize - entries[i].nameStart;
    const uint64_t from = entries[i].headerPosition + kHeaderSize;
    const uint64_t until = i + 1 < entries.size() ? entries[i + 1].nameStart : fileSize;
    // The buffer is allocated only when some stretch actually has to move.
    if (from < until && piece.empty()) piece.resize(kChunkSize);
    for (uint64_t pos = from; pos < until;) {
      const size_t n = size_t(std::min<uint64_t>(kChunkSize, until - pos));
      ReadFromFile(fd_, piece.data(), n, pos, packagePath_);
      WriteToFile(fd_, piece.data(), n, pos - removed, packagePath_);
      pos += n;
    }
  }
  if (::ftruncate(fd_, off_t(fileSize - removed)) != 0) {
    const uint32_t e = errnoError(errno);
    Fail("CBzipPackage::EraseFile", __LINE__, kErrWrite, packagePath_, e,
         "Failed to set the EOF marker after erasing %s, package most likely will be corrupt",
         {entries.front().name});
  }
  // The recorded end drops by the same amount, so the header walk below starts from the new last
  // entry.
  packageEnd_ -= removed;
  entries_.clear();
  headersLoaded_ = false;
  // Every moved entry's offsets have changed, so the headers are walked again from scratch.
  LoadHeaders();
}

std::vector<std::string> CBzipPackage::ListFilenames() {
  LockHold hold(lock_);
  RequireOpen("CBzipPackage::GetAllFilenames");
  std::vector<std::string> names;
  // Names come in map order: sorted and lower-cased.
  for (const auto& [name, e] : entries_) names.push_back(name);
  return names;
}

CDelimitedList CBzipPackage::GetAllFilenames() {
  CDelimitedList list;
  for (const std::string& name : ListFilenames()) list.AppendItem(name, ',');
  return list;
}

// A name that is not in the package gives 0, the same as an entry that is empty.
uint64_t CBzipPackage::GetFileSize(const char* name) {
  LockHold hold(lock_);
  RequireOpen("CBzipPackage::GetFileSize");
  auto it = entries_.find(lowered(name));
  return it == entries_.end() ? 0 : it->second.fileSize;
}

bool CBzipPackage::FileExists(const char* name) {
  LockHold hold(lock_);
  RequireOpen("CBzipPackage::FileExists");
  return entries_.count(lowered(name)) != 0;
}

// Does not require an open package; a closed one gives an empty list, because closing clears
// `entries_`.
std::vector<CBzipPackage::inmemory_file_header_t> CBzipPackage::GetEntries() {
  LockHold hold(lock_);
  std::vector<inmemory_file_header_t> out;
  for (const auto& [name, e] : entries_) out.push_back(e);
  return out;
}
