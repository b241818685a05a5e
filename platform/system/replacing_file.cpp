// ReplacingFile's write-then-rename, and the names of its temporaries.
#include "platform/system/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "platform/system/descriptor_io.h"
#include "platform/system/folder_walk.h"
#include "platform/system/live_files.h"

namespace platform::system {

namespace {

// The longest name of a folder entry (NAME_MAX): a target's name may have it, its temporary's must fit it.
constexpr std::size_t kLongestName = 255;

bool continuesCharacter(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first `room` bytes of `name` at most, ending between two characters.
std::string_view startOf(std::string_view name, std::size_t room) {
  if (name.size() <= room) return name;
  while (room > 0 && continuesCharacter(name[room])) --room;
  return name.substr(0, room);
}

}  // namespace

std::string_view temporaryNameTail(std::string_view prefix, std::string_view name) {
  const std::size_t fixed = prefix.size() + 7;  // the six letters filled in and the dash
  if (fixed + name.size() <= kLongestName) return name;
  std::size_t from = name.size() - (kLongestName > fixed ? kLongestName - fixed : 0);
  while (from < name.size() && continuesCharacter(name[from])) ++from;
  return name.substr(from);
}

std::string temporaryName(std::string_view prefix, std::string_view name, std::string_view fill) {
  // A name as long as a folder takes leaves no room for the temporary's additions: it is cut to fit.
  if (prefix.empty()) return "." + std::string(startOf(name, kLongestName - 8)) + "." + std::string(fill);
  return std::string(prefix) + std::string(fill) + "-" + std::string(temporaryNameTail(prefix, name));
}

bool isTemporaryName(std::string_view entry, std::string_view prefix, std::string_view name) {
  if (prefix.empty()) {
    // ".<name>.XXXXXX": only for a given name, since every hidden name with a dot may look like one.
    const std::string_view start = startOf(name, kLongestName - 8);
    return !name.empty() && entry.size() == start.size() + 8 && entry[0] == '.' &&
           entry.substr(1, start.size()) == start && entry[start.size() + 1] == '.' &&
           isTemplateFill(entry.substr(start.size() + 2));
  }
  const std::size_t fixed = prefix.size() + 7;
  if (entry.size() <= fixed || entry.substr(0, prefix.size()) != prefix ||
      !isTemplateFill(entry.substr(prefix.size(), 6)) || entry[prefix.size() + 6] != '-')
    return false;
  return name.empty() || entry.substr(fixed) == temporaryNameTail(prefix, name);
}

mode_t ReplacingFile::defaultMode() {
  // Read from /proc: umask() would change the mask for every thread while it is read.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 0600;  // unknown mask: keep the file private
}

ReplacingFile::ReplacingFile(std::string target, mode_t mode, const std::string& temporaryPrefix)
    : target_(std::move(target)) {
  const std::size_t slash = target_.find_last_of('/');
  name_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..") {
    error_ = "No file name given";
    errno_ = EINVAL;
    return;
  }
  const std::string folder = containingFolder(target_);
  const std::string beside = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  std::string refused, name;
  if (const int err = openFolderOf(target_, folderFd_, name, &refused)) {
    if (!refused.empty()) {
      errno_ = err;
      refusedLink_ = true;
      error_ = "Cannot write " + target_ + ": " + foreignLinkReason(refused);
    } else {
      fail("Cannot create a file in " + folder, err);
    }
    return;
  }
  // The same form as mkostemps, made inside the open folder: O_EXCL, never through a link, private.
  fd_ = makeFileWithFill(
      folderFd_, [&](std::string_view fill) { return temporaryName(temporaryPrefix, name_, fill); }, O_RDWR,
      kWorkingFileMode, tempName_);
  int err = fd_ < 0 ? errno : 0;
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) != 0) err = errno;
  if (err) {
    if (fd_ >= 0) {
      ::unlinkat(folderFd_, tempName_.c_str(), 0);
      ::close(fd_);
      fd_ = -1;
    }
    fail("Cannot create a file in " + folder, err);
    return;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  created_ = true;
  // Live from now until it is put in place or removed: no sweep of killed writers' temporaries takes it.
  // Should the mark not take, the file is still safe for the settle time.
  (void)markLive(fd_);
  prefix_ = temporaryPrefix;
  temp_ = beside + tempName_;
  mode_ = mode;
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (created_ && !committed_) {
    // Only the file made here: a name swapped for another file since is left alone.
    struct stat st;
    if (::fstatat(folderFd_, tempName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_)
      ::unlinkat(folderFd_, tempName_.c_str(), 0);
  }
  if (folderFd_ >= 0) ::close(folderFd_);
}

std::string ReplacingFile::descriptorPath() const {
  return fd_ < 0 ? std::string() : platform::system::descriptorPath(fd_);
}

bool ReplacingFile::fail(const std::string& what, int err) {
  if (errno_ == 0) {
    errno_ = err;
    error_ = what;
    if (err != 0) error_ += std::string(": ") + std::strerror(err);
  }
  return false;
}

bool ReplacingFile::write(std::string_view data) {
  if (fd_ < 0) return fail("Cannot write " + target_, EBADF);
  // A write past the process's file-size limit would raise SIGXFSZ, which ends a process that does not
  // ignore it and leaves the temporary behind: such a write fails here, as it would with the signal ignored.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at >= 0) {
    if (int e = fileSizeLimitError(static_cast<std::uint64_t>(at) + data.size()))
      return fail("Cannot write " + target_, e);
  }
  if (int e = writeFully(fd_, data.data(), data.size())) return fail("Cannot write " + target_, e);
  return true;
}

bool ReplacingFile::closeForReopen() {
  if (fd_ < 0) return created_;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 || fail("Cannot write " + target_, errno);
}

bool ReplacingFile::commit() {
  if (!created_ || errno_ != 0) return false;
  if (fd_ < 0) {
    // Closed for another writer, who wrote through the path: its data reach the disk before the rename.
    // (Whether it is still the file made here is checked below, before the rename.)
    fd_ = ::openat(folderFd_, tempName_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return fail("Cannot write " + target_, errno);
    (void)markLive(fd_);
  }
  if (::fsync(fd_) != 0) return fail("Cannot write " + target_, errno);
  // The temporary stays private until it is complete. Should the mode not take, the file stays private: no
  // reason to give up the write.
  (void)::fchmod(fd_, mode_);
  // Only the file made here is put in place: a name swapped for a link or another file meanwhile (another
  // user who may write the folder) is not. The descriptor, and with it the live mark, stays open until the
  // rename, so no sweep takes the temporary in between.
  struct stat named;
  if (::fstatat(folderFd_, tempName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("Cannot write " + target_, errno);
  if (named.st_dev != device_ || named.st_ino != inode_) {
    errno_ = ESTALE;
    error_ = "Cannot write " + target_ + ": its temporary " + temp_ + " was replaced by another file";
    return false;
  }
  // rename replaces whatever is at the target (a link included) instead of writing through it.
  if (::renameat(folderFd_, tempName_.c_str(), folderFd_, name_.c_str()) != 0)
    return fail("Cannot write " + target_, errno);
  committed_ = true;
  // Its data reached the disk above: closing it now cannot lose them.
  ::close(fd_);
  fd_ = -1;
  // The rename reaches the disk with the folder. The new file is in place by now, so a folder that cannot
  // be synced is no reason to report the write as failed.
  const int dir = ::openat(folderFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

int ReplacingFile::removeStaleTemporaries() const {
  if (folderFd_ < 0) return 0;
  return removeStaleOwnEntries(folderFd_, LeftoverKind::File, [this](std::string_view entry) {
    return isTemporaryName(entry, prefix_, name_);
  });
}

int replaceFileContents(const std::string& path, std::string_view data, mode_t mode) {
  ReplacingFile file(path, mode);
  if (file.ok()) file.removeStaleTemporaries();  // those of this file's writers that were killed
  if (file.ok() && file.write(data)) file.commit();
  return file.errorNumber();
}

}  // namespace platform::system
