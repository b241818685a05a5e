// Settings files of the programs (<program>.conf): key and value lines, read once.
#include "platform/system/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/system/folders.h"

namespace platform::system {

namespace {

// A trailing carriage return is dropped too, so lines of a file with CRLF endings parse like the
// others.
std::string_view trimBlanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Reading stops once this much is held; since the last read may add up to 4096 bytes, the text can
// pass the limit by less than that, and the rest of the file is never read.
constexpr std::size_t kMaxSettingsBytes = 65536;

// A key shown in a warning: a name such as a mistyped key is, never a text that may be a value written
// where a key belongs.
bool isPlainKey(const std::string& key) {
  // A key that is too long or has other characters is left out of the warning, so a value written
  // where a key belongs never shows up in it.
  if (key.empty() || key.size() > 32) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

}  // namespace

std::string settingsFilePath(const std::string& program) {
  return xdgConfigHome() + "/" + program + "/" + program + ".conf";
}

void loadSettingsFile(const std::string& path, const std::map<std::string, SettingHandler>& handlers,
                      std::string* warning) {
  std::string ignoredWarning;
  // A null `warning` sends the messages to a local string that is dropped.
  std::string& out = warning ? *warning : ignoredWarning;
  out.clear();
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open of a
  // FIFO from hanging; the fstat test below then refuses anything that is not a regular file. A
  // missing file leaves no warning.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) out = "settings file " + path + " cannot be read: " + std::strerror(errno);
    return;
  }
  struct stat st {};
  // The file must be owned by the effective user and have no group or other permission bits.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    out = "settings file " + path + " ignored: it must be a file of yours with mode 0600";
    return;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  // A failed read ends the loop just as the end of the file does, keeping what was read so far.
  while (text.size() < kMaxSettingsBytes && (n = ::read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  // Each line not used, with why, so that whoever wrote it can mend it.
  std::vector<std::pair<int, std::string>> unused;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string_view l = trimBlanks(line);
    // Blank and comment lines are skipped but still counted, so the line numbers in the warning
    // match the file.
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    // Only the first "=" splits the line, so a value may hold "=" itself.
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) {
      unused.emplace_back(lineNo, "it has no \"=\" between a key and its value");
      continue;
    }
    const std::string key(trimBlanks(l.substr(0, eq)));
    auto handler = handlers.find(key);
    if (handler == handlers.end()) {
      std::string known;
      // The keys are listed in the map's order, which is sorted.
      for (const auto& [name, unusedHandler] : handlers) known += (known.empty() ? "" : ", ") + name;
      unused.emplace_back(lineNo, (isPlainKey(key) ? "'" + key + "' is no key" : "its key is none") +
                                      " of this file (the keys are " + known + ")");
    } else if (!handler->second(std::string(trimBlanks(l.substr(eq + 1))))) {
      unused.emplace_back(lineNo, "its value is not one that " + key + " takes");
    }
  }
  if (!unused.empty()) {
    out = "settings file " + path + ": line" + (unused.size() > 1 ? "s " : " ");
    for (std::size_t i = 0; i < unused.size(); ++i) out += (i ? ", " : "") + std::to_string(unused[i].first);
    out += " not used:";
    for (std::size_t i = 0; i < unused.size(); ++i)
      out += (i ? "; line " : " line ") + std::to_string(unused[i].first) + ": " + unused[i].second;
  }
}

bool parseSettingInteger(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes decimal, "0x" hexadecimal and a leading "0" as octal, so "010" is 8; strtoll also
  // skips leading blanks.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  // errno was cleared above so that ERANGE marks an overflow; trailing text is refused, and on any
  // failure *out is left as it was.
  if (*end != '\0' || errno != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace platform::system
