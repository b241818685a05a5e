#include "platform/report/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system/file_io.h"

namespace report::detail {

namespace {

// The process's file-creation mask, read without changing it (umask() would, for every thread at once).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 077;  // unknown: keep the file private
}

}  // namespace

ReplacingFile::ReplacingFile(std::filesystem::path target) : target_(std::move(target)) {
  if (target_.filename().empty()) {
    error_ = "No file name given";
    return;
  }
  std::filesystem::path folder = target_.parent_path();
  if (folder.empty()) folder = ".";
  std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkstemp opens with O_EXCL and mode 0600.
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) {
    fail("Cannot create a file in " + folder.string());
    return;
  }
  created_ = true;
  temp_ = buf.data();
  // The finished file gets the mode a newly created file would have (mkstemp makes it 0600); should
  // that fail, the file stays private, which is no reason to give up the export.
  (void)::fchmod(fd_, 0666 & ~currentUmask());
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (created_ && !committed_) ::unlink(temp_.c_str());
}

bool ReplacingFile::fail(const std::string& what) {
  int err = errno;
  error_ = what;
  if (err != 0) error_ += std::string(": ") + std::strerror(err);
  return false;
}

bool ReplacingFile::write(std::string_view data) {
  if (fd_ < 0) return fail("Cannot write " + target_.string());
  if (int e = platform::system::writeFully(fd_, data.data(), data.size())) {
    errno = e;
    return fail("Cannot write " + target_.string());
  }
  return true;
}

bool ReplacingFile::closeForReopen() {
  if (fd_ < 0) return created_;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 || fail("Cannot write " + target_.string());
}

bool ReplacingFile::commit() {
  if (!created_) return false;
  if (fd_ >= 0) {
    if (::fsync(fd_) != 0) return fail("Cannot write " + target_.string());
    if (!closeForReopen()) return false;
  }

  // rename replaces whatever is at the target (a link included) instead of writing through it.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail("Cannot write " + target_.string());
  committed_ = true;
  return true;
}

}  // namespace report::detail
