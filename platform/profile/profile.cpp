// INI files with the profile functions' rules: sections, entries, reading and writing them.
#include "platform/profile/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The file's bytes. Only a regular file is read: a device would never end and a pipe would block, so
// either reads as a missing file.
std::string readAll(const std::string& path, bool& exists) {
  exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  std::string bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    exists = true;
    char buffer[65536];
    for (;;) {
      const ssize_t n = system::readUpTo(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, size_t(n));
    }
  }
  ::close(fd);
  return bytes;
}

// The file's bytes for a writer, which replaces the file with what it read and changed: a file that is
// there but cannot be read whole (this user may not read it, a folder, a pipe or a device in its place, a
// read that fails part way) is never taken for an empty one. 0, with `exists` false for a missing file; or
// the error that keeps the write from going ahead.
uint32_t readForWrite(const std::string& path, std::string& bytes, bool& exists) {
  exists = false;
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : system::errorFromErrno(errno);
  struct stat st;
  uint32_t status = 0;
  if (::fstat(fd, &st) != 0) {
    status = system::errorFromErrno(errno);
  } else if (S_ISDIR(st.st_mode)) {
    status = system::kErrorDirectory;
  } else if (!S_ISREG(st.st_mode)) {
    status = system::kErrorAccessDenied;
  } else {
    exists = true;
    char buffer[65536];
    for (;;) {
      const ssize_t n = system::readUpTo(fd, buffer, sizeof buffer);
      if (n < 0) status = system::errorFromErrno(errno);
      if (n <= 0) break;
      bytes.append(buffer, size_t(n));
    }
  }
  ::close(fd);
  return status;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";

// A folder we may not add to, holding a file we may write: the file is rewritten in place.
uint32_t rewriteInPlace(const std::string& path, const std::string& data, bool exists, mode_t mode) {
  // The file is cut before it is written: a write the size limit would stop must not begin.
  if (int e = system::fileSizeLimitError(data.size())) return system::errorFromErrno(e);
  const int flags = O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (exists ? 0 : O_CREAT | O_EXCL);
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return system::errorFromErrno(errno);
  int e = system::writeFully(fd, data.data(), data.size());
  if (!e && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && !e) e = errno;
  return e ? system::errorFromErrno(e) : 0;
}

uint32_t writeAll(const std::string& path, const std::string& data) {
  struct stat st;
  mode_t mode = 0644;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) mode = st.st_mode & 07777;
  if (exists && ::access(path.c_str(), W_OK) != 0) return system::kErrorAccessDenied;
  system::ReplacingFile file(path, mode);
  if (!file.ok()) return rewriteInPlace(path, data, exists, mode);
  if (exists && ::fchown(file.fd(), st.st_uid, st.st_gid) != 0) {
    // Owner kept only where we may; the mode is what matters to readers.
  }
  if (!file.write(data) || !file.commit()) return system::errorFromErrno(file.errorNumber());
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

uint32_t writeString(const std::string& path, const std::string& section, const std::string& key,
                     const std::optional<std::string>& value) {
  // A line break would end the line early and start another entry or section of the writer's choosing.
  auto breaks = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  if (breaks(section) || breaks(key) || (value && breaks(*value))) return system::kErrorInvalidParameter;
  system::FileLock lock = lockFolderOf(path);
  bool exists = false;
  std::string text;
  if (uint32_t e = readForWrite(path, text, exists)) return e;
  Document d = Document::parse(text);
  d.set(section, key, value);
  return writeAll(path, d.serialize());
}

uint32_t deleteSection(const std::string& path, const std::string& section) {
  system::FileLock lock = lockFolderOf(path);
  bool exists = false;
  std::string text;
  if (uint32_t e = readForWrite(path, text, exists)) return e;
  if (!exists) return 0;
  Document d = Document::parse(text);
  d.removeSection(section);
  return writeAll(path, d.serialize());
}

}  // namespace platform::profile
