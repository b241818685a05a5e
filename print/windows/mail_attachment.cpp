// The e-mail attachment: its name checked and its private folder.
#include "print/windows/mail_attachment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/system/file_io.h"
#include "print/printfile/safe_files.h"

namespace talvik {

// A name that holds ".." anywhere is refused, so "a..b.pdf" fails while "report.pdf" passes. With
// both slash kinds refused, the name stays a single entry in the attachment folder. Bytes below
// 0x20 and 0x7F are refused; other bytes, non-ASCII ones included, pass.
bool isValidAttachmentName(const std::string& name) {
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kFolderPrefix = "talvik-mail-";

// Only the names create() makes match: the prefix plus six characters that isTemplateFill accepts,
// 18 characters in all. No other entry of the temporary folder is offered to the stale cleanup.
bool isAttachmentFolderName(std::string_view name) {
  return name.size() == kFolderPrefix.size() + 6 && name.substr(0, kFolderPrefix.size()) == kFolderPrefix &&
         platform::system::isTemplateFill(name.substr(kFolderPrefix.size()));
}

}  // namespace

bool AttachmentFolder::create(std::string* why) {
  // Removing first means a second create on the same object drops the earlier folder before it
  // makes a new one.
  remove();
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR counts only when it is an absolute path. Trailing slashes are stripped, so "/tmp/"
  // becomes "/tmp" and the joined path has no double slash.
  std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Every failure removes what was made so far, leaving the object empty with a blank path().
  auto failed = [&](const std::string& what, int err) {
    if (why) *why = what + ": " + std::strerror(err);
    remove();
    return false;
  };
  if (const int err = platform::system::openFolder(base, baseFd_))
    return failed("no private folder can be made in " + base, err);
  platform::system::removeStaleOwnEntries(baseFd_, platform::system::LeftoverKind::Folder,
                                          isAttachmentFolderName);
  int made = -1;
  if (const int err =
          platform::system::makeLiveFolder(baseFd_, std::string(kFolderPrefix), name_, made, live_))
    return failed("no private folder can be made in " + base, err);
  path_ = base + "/" + name_;
  // Reopening "." through the made folder's descriptor keeps a handle to that very folder whatever
  // its name, and remove() later checks the name against it. errno is saved before close can
  // overwrite it.
  folderFd_ = ::openat(made, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int openError = errno;
  ::close(made);
  if (folderFd_ < 0) return failed("the private folder " + path_ + " cannot be opened", openError);
  return true;
}

void AttachmentFolder::remove() {
  if (folderFd_ >= 0) {
    // What the attempt put there (the attachment, the live lock), then the folder, while it is still the
    // one made here.
    if (DIR* d = ::fdopendir(::dup(folderFd_))) {
      // Names are gathered first and unlinked only after the listing is closed, so the directory
      // is not changed while it is read. Flag 0 makes unlinkat remove plain entries, not folders.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
      for (const std::string& n : names) ::unlinkat(folderFd_, n.c_str(), 0);
    }
    struct stat made {};
    struct stat named {};
    // The folder is removed only while the entry under its name, looked at without following a
    // symlink, is the same device and inode as the opened folder. A different entry that now holds
    // that name is left alone.
    if (::fstat(folderFd_, &made) == 0 &&
        ::fstatat(baseFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && made.st_dev == named.st_dev &&
        made.st_ino == named.st_ino)
      ::unlinkat(baseFd_, name_.c_str(), AT_REMOVEDIR);
    ::close(folderFd_);
  }
  live_ = platform::system::FileLock();
  if (baseFd_ >= 0) ::close(baseFd_);
  // With both descriptors set to -1 and the names cleared, a later remove(), including the
  // destructor's, finds nothing to do.
  folderFd_ = baseFd_ = -1;
  path_.clear();
  name_.clear();
}

bool copyOrderFile(const std::string& from, const std::string& target, std::string* why) {
  if (!isSafeTargetPath(from, why)) return false;
  const int in = openRegularFile(from, O_RDONLY);
  if (in < 0) {
    if (why) *why = "the order file " + from + " cannot be read: " + std::strerror(errno);
    return false;
  }
  // O_EXCL with O_NOFOLLOW makes creation fail when the target already exists or is a symlink. The
  // copy is readable only by its owner (0600).
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    if (why) *why = "cannot create " + target + ": " + std::strerror(errno);
    ::close(in);
    return false;
  }
  // The errno of the step that failed, so that the user reads why (a full disk, an I/O error).
  int err = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = platform::system::readUpTo(in, buf, sizeof buf);
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (const int e = platform::system::writeFully(out, buf, static_cast<std::size_t>(n)); e != 0) {
      err = e;
      break;
    }
    // A read shorter than the buffer is taken as the end of the file, so the loop stops without a
    // further read.
    if (static_cast<std::size_t>(n) < sizeof buf) break;
  }
  ::close(in);
  // A failed close of the output counts only when no earlier error was recorded, so the first
  // cause is the one reported.
  if (::close(out) != 0 && err == 0) err = errno;
  const bool ok = err == 0;
  // On any error the partial target is unlinked, so no truncated copy remains.
  if (!ok) {
    ::unlink(target.c_str());
    if (why) *why = "the order file " + from + " could not be copied: " + std::strerror(err);
  }
  return ok;
}

}  // namespace talvik
