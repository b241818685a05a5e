// A folder read as a package: its files are the entries.
#include "installer/bootstrapper/package/folder_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/package/package_format.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"

namespace sys = platform::system;

// The folder starts as whatever CFilePath::GetSystemPath(0) returns and stays so until SetFolder
// replaces it.
CFolderPackage::CFolderPackage() : folder_(CFilePath::GetSystemPath(0)) {}
CFolderPackage::~CFolderPackage() = default;

// The path is checked before the lock is taken, so a rejected path leaves folder_ untouched; only
// the assignment runs under the lock.
void CFolderPackage::SetFolder(const std::string& path) {
  CFilePath full(path);
  if (!full.MakeFullPath() || !full.IsDirectory() || !full.IsAvailable())
    throw CFatalException(kErrBadArguments, "folder", "CFolderPackage::SetFolder", sys::kErrorPathNotFound);
  CNamedMutexLock hold(lock_);
  folder_ = full;
}

// The exact name is tried first so the common case needs no directory scan; only a miss falls back
// to comparing lower-cased names.
std::string CFolderPackage::PathOf(const char* name) const {
  const std::string leaf = package::fileNamePart(name);
  CFilePath exact(folder_);
  exact.Append(leaf);
  if (exact.IsRegularFile()) return exact;
  const std::string wanted = package::lowerName(leaf);
  std::string best;
  if (DIR* d = ::opendir(folder_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      // A candidate is kept only if it is smaller in byte order than the current best, so the
      // result does not depend on readdir order. For example, with "Setup.ini" and "SETUP.INI"
      // both present, "SETUP.INI" wins because 'E' (0x45) sorts before 'e' (0x65).
      if (package::lowerName(n) != wanted || (!best.empty() && n >= best)) continue;
      CFilePath candidate(folder_);
      candidate.Append(n);
      if (candidate.IsRegularFile()) best = n;
    }
    ::closedir(d);
  }
  // With no match, the exact path is returned even though it names no regular file, so callers'
  // own existence or stat checks reject it.
  if (best.empty()) return exact;
  CFilePath found(folder_);
  found.Append(best);
  return found;
}

bool CFolderPackage::FileExists(const char* name) {
  if (!name) {
    CLog::GetInstance()->Error("%s: filename cannot be null", "CFolderPackage::FileExists");
    throw CFatalException(kErrBadArguments, "file", "CFolderPackage::FileExists",
                          sys::kErrorInvalidParameter);
  }
  CNamedMutexLock hold(lock_);
  // A name whose last part fails isSafeFileName reads as absent rather than raising an error.
  if (!package::isSafeFileName(package::fileNamePart(name))) return false;
  CFilePath p(PathOf(name));
  return p.IsRegularFile() && p.IsAvailable();
}

uint64_t CFolderPackage::GetFileSize(const char* name) {
  if (!name) {
    CLog::GetInstance()->Error("%s: filename can not be null", "CFolderPackage::GetFileSize");
    throw CFatalException(kErrBadArguments, "file", "CFolderPackage::GetFileSize",
                          sys::kErrorInvalidParameter);
  }
  CNamedMutexLock hold(lock_);
  struct stat st;
  // Zero comes back for an unsafe name, a failed stat or a non-regular file, just as it does for
  // an empty file.
  if (!package::isSafeFileName(package::fileNamePart(name)) || ::stat(PathOf(name).c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return 0;
  return uint64_t(st.st_size);
}

std::vector<std::string> CFolderPackage::ListFilenames() {
  CNamedMutexLock hold(lock_);
  std::vector<std::string> names;
  DIR* d = ::opendir(folder_.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is listed, while subfolders and
    // broken links are not.
    if (::stat((folder_ + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(n);
  }
  ::closedir(d);
  return names;
}

CDelimitedList CFolderPackage::GetAllFilenames() {
  CDelimitedList list;
  for (const std::string& n : ListFilenames()) list.AppendItem(n, ',');
  return list;
}

void CFolderPackage::GetFile(const char* name, int outputFd, PackageProgressCallback callback,
                             void* context) {
  if (!name) {
    CLog::GetInstance()->Error("%s: filename can not be null", "CFolderPackage::GetFile");
    throw CFatalException(kErrBadArguments, "file", "CFolderPackage::GetFile", sys::kErrorInvalidParameter);
  }
  CNamedMutexLock hold(lock_);
  if (!FileExists(name)) {
    CLog::GetInstance()->Error("CFolderPackage::GetFile: File %s does not exist", name);
    throw CFatalException(kErrFileNotInPackage, name, sys::kErrorFileNotFound);
  }
  const uint64_t size = GetFileSize(name);
  // The callback is called once with 0 before any byte is read; returning false cancels the copy
  // before the source is opened.
  if (callback && !callback(context, name, 0, size))
    throw CFatalException(kErrUserCancel, sys::kErrorInvalidFunction);
  const std::string source = PathOf(name);
  const int in = CFilePath(source).OpenForReading();
  if (in < 0) throw CFatalException(kErrOpenFile, source, sys::lastError());
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Each pass reports only that pass's byte count to the callback, not a running total.
  std::vector<char> piece(package::kChunkSize);
  try {
    for (;;) {
      const ssize_t read = sys::readUpTo(in, piece.data(), piece.size());
      if (read < 0) throw CFatalException(kErrRead, source, sys::setLastErrorFromErrno());
      const size_t got = size_t(read);
      if (const int e = sys::writeFully(outputFd, piece.data(), got)) {
        // errno is set so that setLastErrorFromErrno records the error that writeFully returned.
        errno = e;
        throw CFatalException(kErrWrite, name, sys::setLastErrorFromErrno());
      }
      if (callback && !callback(context, name, got, size))
        throw CFatalException(kErrUserCancel, sys::kErrorInvalidFunction);
      // The loop stops at the first short read. A file of exactly two chunks takes three reads,
      // and the last read, of 0 bytes, still reaches the callback.
      if (got < piece.size()) break;
    }
  } catch (...) {
    ::close(in);
    // The source descriptor is closed on every failure, including a cancel from the callback.
    throw;
  }
  ::close(in);
}
