// INI files with the profile functions' rules: sections, entries, reading and writing them.
#include "platform/profile/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/text/text.h"

namespace platform::profile {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A "[name]" line: the name; nothing otherwise.
std::optional<std::string> sectionOf(const std::string& line) {
  std::string t = trim(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  size_t close = t.find(']');
  return trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

bool isComment(const std::string& line) {
  std::string t = trim(line);
  return !t.empty() && t[0] == ';';
}

// A "key=value" line: key and value (unquoted).
bool entryOf(const std::string& line, std::string& key, std::string& value) {
  if (isComment(line) || sectionOf(line)) return false;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = trim(line.substr(0, eq));
  if (key.empty()) return false;
  value = trim(line.substr(eq + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return true;
}

// [first, last) line indexes of the first section with that name (first is the header line); npos when none.
std::pair<size_t, size_t> findSection(const std::vector<std::string>& lines, const std::string& section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    auto s = sectionOf(lines[i]);
    if (!s || !text::equalsIgnoreCase(*s, section)) continue;
    size_t j = i + 1;
    while (j < lines.size() && !sectionOf(lines[j])) ++j;
    return {i, j};
  }
  return {std::string::npos, std::string::npos};
}

// An INI file past this size is no settings file: refused rather than taken into memory (a sparse file of
// a terabyte would end the program).
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// Why the last write of this thread failed, in words.
thread_local std::string t_problem;

uint32_t problem(uint32_t status, const std::string& path, const std::string& why) {
  t_problem = path + ": " + why;
  return status;
}

// The file's bytes. Only a regular file is read: a device would never end and a pipe would block, so
// either reads as a missing file, as does one that cannot be read whole.
std::string readAll(const std::string& path, bool& exists) {
  exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  std::string bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) exists = system::readToEnd(fd, bytes, kMaxFileBytes) == 0;
  ::close(fd);
  return exists ? bytes : std::string();
}

// The file's bytes for a writer, which replaces the file with what it read and changed: a file that is
// there but cannot be read whole (this user may not read it, a folder, a pipe or a device in its place, a
// read that fails part way, a size past any settings file) is never taken for an empty one. 0, with
// `exists` false for a missing file; or the error that keeps the write from going ahead.
uint32_t readForWrite(const std::string& path, std::string& bytes, bool& exists) {
  exists = false;
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return 0;
    return problem(system::errorFromErrno(err), path, std::string("cannot be read: ") + std::strerror(err));
  }
  struct stat st;
  uint32_t status = 0;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    status = problem(system::errorFromErrno(err), path, std::string("cannot be read: ") + std::strerror(err));
  } else if (S_ISDIR(st.st_mode)) {
    status = problem(system::kErrorDirectory, path, "is a folder, not an INI file");
  } else if (!S_ISREG(st.st_mode)) {
    status = problem(system::kErrorAccessDenied, path, "is not a regular file");
  } else if (const int err = system::readToEnd(fd, bytes, kMaxFileBytes); err == EFBIG) {
    status = problem(system::kErrorFileTooLarge, path,
                     "holds " + std::to_string(st.st_size) + " bytes, more than the " +
                         std::to_string(kMaxFileBytes) + " an INI file may have; it is left as it is");
  } else if (err != 0) {
    status = problem(system::errorFromErrno(err), path, std::string("cannot be read: ") + std::strerror(err));
  } else {
    exists = true;
  }
  ::close(fd);
  return status;
}

constexpr char kAccessList[] = "system.posix_acl_access";

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";

// Replaces the file with `data` through a temporary beside it, or not at all: a file rewritten in place
// would be cut by a write that fails half way (a full disk), so a folder where no temporary can be made (one
// this user may not write, no free inodes) refuses the write and the file stays byte for byte.
uint32_t writeAll(const std::string& path, const std::string& data) {
  struct stat st;
  mode_t mode = 0644;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) mode = st.st_mode & 07777;
  if (exists && ::access(path.c_str(), W_OK) != 0) {
    const int err = errno;
    return problem(err == EROFS ? system::kErrorWriteProtect : system::kErrorAccessDenied, path,
                   std::string("this user may not write it: ") + std::strerror(err));
  }
  // A second name would keep the old bytes once this one names a new file: the names are never parted.
  if (exists && st.st_nlink > 1) {
    return problem(system::kErrorAccessDenied, path,
                   "has " + std::to_string(st.st_nlink) +
                       " names (hard links), which replacing it would part; it is left as it is");
  }
  // The access list goes with the file: without it, the group bits of the mode (the list's mask) would
  // give the owning group what the list gave one user.
  std::string accessList;
  if (exists) {
    for (ssize_t size = ::getxattr(path.c_str(), kAccessList, nullptr, 0); size > 0;) {
      accessList.resize(static_cast<std::size_t>(size));
      const ssize_t got = ::getxattr(path.c_str(), kAccessList, accessList.data(), accessList.size());
      if (got >= 0) {
        accessList.resize(static_cast<std::size_t>(got));
        break;
      }
      if (errno != ERANGE) {
        accessList.clear();
        break;
      }
      size = ::getxattr(path.c_str(), kAccessList, nullptr, 0);
    }
  }
  system::ReplacingFile file(path, mode);
  if (file.ok()) file.removeStaleTemporaries();  // those of saves of this file that were killed
  if (file.ok() && exists && ::fchown(file.fd(), st.st_uid, st.st_gid) != 0) {
    // Owner kept only where we may; the mode is what matters to readers.
  }
  if (file.ok() && !accessList.empty() &&
      ::fsetxattr(file.fd(), kAccessList, accessList.data(), accessList.size(), 0) != 0) {
    const int err = errno;
    return problem(system::errorFromErrno(err), path,
                   std::string("is left as it was: its access list cannot be kept: ") + std::strerror(err));
  }
  if (!file.ok() || !file.write(data) || !file.commit()) {
    t_problem = path + " is left as it was: " + file.error();
    return system::errorFromErrno(file.errorNumber());
  }
  return 0;
}

// Writers in any process take turns on the file's folder: a write reads, changes and replaces the whole
// file, so two at once would each replace it with a copy missing the other's change. Readers need no lock
// (the file is replaced by a rename). A folder that cannot be opened leaves the write to fail on its own.
system::FileLock lockFolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  system::FileLock lock(folder, O_RDONLY | O_DIRECTORY);
  lock.lock(system::FileLock::Kind::Exclusive);
  return lock;
}

}  // namespace

Document Document::parse(const std::string& bytes) {
  Document d;
  // As the Windows profile functions do, a file that starts with a byte-order mark is read in its
  // encoding, UTF-16LE or UTF-8, and written back in it.
  std::string_view raw = bytes;
  std::string text;
  if (raw.substr(0, kUtf16LeMark.size()) == kUtf16LeMark) {
    d.encoding_ = Encoding::Utf16Le;
    text = text::utf16leToUtf8(raw.substr(kUtf16LeMark.size()));
  } else if (raw.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
    d.encoding_ = Encoding::Utf8Bom;
    text = raw.substr(kUtf8Mark.size());
  } else {
    text = bytes;
  }
  d.eol_ = text.find("\r\n") != std::string::npos || text.empty() ? "\r\n" : "\n";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    d.lines_.push_back(line);
    start = end + 1;
  }
  return d;
}

std::string Document::serialize() const {
  std::string out;
  for (const auto& l : lines_) out += l + eol_;
  switch (encoding_) {
    case Encoding::Utf16Le:
      return std::string(kUtf16LeMark) + text::utf8ToUtf16le(out);
    case Encoding::Utf8Bom:
      return std::string(kUtf8Mark) + out;
    case Encoding::Utf8:
      break;
  }
  return out;
}

std::optional<std::string> Document::get(const std::string& section, const std::string& key) const {
  auto [first, last] = findSection(lines_, section);
  if (first == std::string::npos) return std::nullopt;
  std::string k, v;
  for (size_t i = first + 1; i < last; ++i) {
    if (entryOf(lines_[i], k, v) && text::equalsIgnoreCase(k, key)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Document::keys(const std::string& section) const {
  std::vector<std::string> out;
  auto [first, last] = findSection(lines_, section);
  if (first == std::string::npos) return out;
  std::string k, v;
  for (size_t i = first + 1; i < last; ++i) {
    if (entryOf(lines_[i], k, v)) out.push_back(k);
  }
  return out;
}

std::vector<Entry> Document::entries(const std::string& section) const {
  std::vector<Entry> out;
  auto [first, last] = findSection(lines_, section);
  if (first == std::string::npos) return out;
  // Each key's first line, by its case-folded name: one pass however many keys the section holds.
  std::unordered_map<std::string, size_t> firstOf;
  out.reserve(last - first);
  firstOf.reserve(last - first);
  std::string k, v;
  for (size_t i = first + 1; i < last; ++i) {
    if (!entryOf(lines_[i], k, v)) continue;
    const auto [at, isFirst] = firstOf.emplace(text::asciiLower(k), out.size());
    out.push_back({k, isFirst ? v : out[at->second].value});
  }
  return out;
}

std::vector<std::string> Document::sections() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (auto s = sectionOf(l)) out.push_back(*s);
  }
  return out;
}

void Document::set(const std::string& section, const std::string& key,
                   const std::optional<std::string>& value) {
  auto [first, last] = findSection(lines_, section);
  if (first == std::string::npos) {
    if (!value) return;
    if (!lines_.empty() && !trim(lines_.back()).empty()) lines_.push_back("");
    lines_.push_back("[" + section + "]");
    lines_.push_back(key + "=" + *value);
    return;
  }
  std::string k, v;
  for (size_t i = first + 1; i < last; ++i) {
    if (entryOf(lines_[i], k, v) && text::equalsIgnoreCase(k, key)) {
      if (value) {
        lines_[i] = k + "=" + *value;
      } else {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
  }
  if (!value) return;
  // After the section's last non-blank line, so blank lines between sections stay where they are.
  size_t at = last;
  while (at > first + 1 && trim(lines_[at - 1]).empty()) --at;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), key + "=" + *value);
}

void Document::removeSection(const std::string& section) {
  auto [first, last] = findSection(lines_, section);
  if (first == std::string::npos) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first),
               lines_.begin() + static_cast<std::ptrdiff_t>(last));
}

std::string getString(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& defaultValue) {
  bool exists = false;
  std::string text = readAll(path, exists);
  if (exists) {
    if (auto v = Document::parse(text).get(section, key)) return *v;
  }
  std::string d = defaultValue;
  while (!d.empty() && d.back() == ' ') d.pop_back();
  return d;
}

std::vector<std::string> getKeys(const std::string& path, const std::string& section) {
  bool exists = false;
  std::string text = readAll(path, exists);
  return Document::parse(text).keys(section);
}

std::vector<Entry> getEntries(const std::string& path, const std::string& section) {
  bool exists = false;
  std::string text = readAll(path, exists);
  return Document::parse(text).entries(section);
}

std::vector<std::string> getSections(const std::string& path) {
  bool exists = false;
  std::string text = readAll(path, exists);
  return Document::parse(text).sections();
}

const std::string& lastWriteProblem() {
  return t_problem;
}

namespace {

// Reads, changes and replaces the file a link at `path` leads to (the link stays a link), under the lock of
// that file's folder.
uint32_t change(const std::string& path, bool createMissing, const std::function<void(Document&)>& edit) {
  t_problem.clear();
  std::string file, refused;
  if (const int err = system::followLinks(path, file, &refused, true)) {
    if (!refused.empty())
      return problem(system::errorFromErrno(err), path,
                     "is not written: " + (err == EPERM ? system::othersLinkReason(refused)
                                                        : system::foreignLinkReason(refused)));
    return problem(system::errorFromErrno(err), path,
                   err == ELOOP ? "is a link in a circle or a chain too long to follow"
                                : std::string("cannot be followed: ") + std::strerror(err));
  }
  system::FileLock lock = lockFolderOf(file);
  bool exists = false;
  std::string text;
  if (uint32_t e = readForWrite(file, text, exists)) return e;
  if (!exists && !createMissing) return 0;
  Document d = Document::parse(text);
  edit(d);
  std::string data = d.serialize();
  // Nothing changed: nothing to write, even on a full disk.
  if (exists && data == text) return 0;
  // A file past the size readers take would read as missing and refuse every later write.
  if (data.size() > kMaxFileBytes) {
    return problem(system::kErrorFileTooLarge, file,
                   "would hold " + std::to_string(data.size()) + " bytes, more than the " +
                       std::to_string(kMaxFileBytes) + " an INI file may have; it is left as it is");
  }
  return writeAll(file, data);
}

}  // namespace

uint32_t writeString(const std::string& path, const std::string& section, const std::string& key,
                     const std::optional<std::string>& value) {
  // A line break would end the line early and start another entry or section of the writer's choosing.
  auto breaks = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  if (breaks(section) || breaks(key) || (value && breaks(*value))) {
    t_problem.clear();
    return system::kErrorInvalidParameter;
  }
  return change(path, true, [&](Document& d) { d.set(section, key, value); });
}

uint32_t deleteSection(const std::string& path, const std::string& section) {
  return change(path, false, [&](Document& d) { d.removeSection(section); });
}

}  // namespace platform::profile
