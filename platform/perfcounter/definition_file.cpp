// Counter definition files: their symbols, languages and texts.
#include "platform/perfcounter/internal/definition_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/profile/profile.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/text/text.h"

namespace platform::perfcounter::internal {

namespace {

using namespace platform::system;

// Definition files are small; anything larger is not one.
constexpr off_t kMaxFileSize = 4 << 20;
// Offsets beyond this cannot come from a real header and would waste the index space.
constexpr uint32_t kMaxOffset = 1u << 20;

uint32_t fail(uint32_t status, std::string* why, const std::string& text) {
  if (why) *why = text;
  return status;
}

// Only a regular file is read. O_NONBLOCK: a FIFO planted under the name would otherwise hold the open (and
// the install action) until some writer came; opened this way it is refused like any other non-file.
// `why` says in one line what kept the file from being read.
uint32_t readWholeFile(const std::string& path, std::string* out, std::string* why) {
  auto cannotRead = [&](int err) {
    return fail(errorFromErrno(err), why, "cannot read " + path + ": " + std::strerror(err));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return cannotRead(errno);
  struct stat st;
  uint32_t status = kErrorSuccess;
  if (::fstat(fd, &st) != 0) {
    status = cannotRead(errno);
  } else if (!S_ISREG(st.st_mode)) {
    status = fail(kErrorAccessDenied, why, path + " is not a regular file");
  } else if (st.st_size > kMaxFileSize) {
    status = fail(kErrorInvalidData, why,
                  path + " is too large: " + std::to_string(st.st_size) + " bytes, more than the " +
                      std::to_string(kMaxFileSize) + " bytes a counter file may have");
  } else {
    out->resize(static_cast<size_t>(st.st_size));
    ssize_t n = readUpTo(fd, out->data(), out->size());
    if (n < 0) {
      status = cannotRead(errno);
    } else {
      out->resize(static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return status;
}

// Definition files come as UTF-8 (with or without a byte-order mark) or as UTF-16LE with its mark.
std::string asUtf8(const std::string& raw) {
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
      static_cast<unsigned char>(raw[1]) == 0xFE) {
    return text::utf16leToUtf8(std::string_view(raw).substr(2));
  }
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
  return raw;
}

std::string toSlashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// "#define NAME NUMBER" lines; everything else in the header (guards, comments, other directives) is
// passed over. Names are kept as written; lookups ignore case as the INI keys do.
std::map<std::string, uint32_t> parseSymbols(const std::string& header) {
  std::map<std::string, uint32_t> symbols;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find('\n', pos);
    if (end == std::string::npos) end = header.size();
    std::string line = header.substr(pos, end - pos);
    pos = end + 1;
    for (const char* open : {"//", "/*"}) {
      size_t c = line.find(open);
      if (c != std::string::npos) line.erase(c);
    }
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size() || line[i] != '#') continue;
    ++i;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (line.compare(i, 6, "define") != 0) continue;
    i += 6;
    if (i >= line.size() || !isBlank(line[i])) continue;
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t nameStart = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    std::string name = line.substr(nameStart, i - nameStart);
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t valueEnd = line.size();
    while (valueEnd > i && isBlank(line[valueEnd - 1])) --valueEnd;
    std::string value = line.substr(i, valueEnd - i);
    if (name.empty() || value.empty()) continue;
    char* stop = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(value.c_str(), &stop, 0);
    if (errno != 0 || stop == value.c_str() || value[0] == '-') continue;
    while (*stop == 'u' || *stop == 'U' || *stop == 'l' || *stop == 'L') ++stop;
    if (*stop != '\0' || v > 0xFFFFFFFFul) continue;
    symbols.emplace(text::asciiLower(name), static_cast<uint32_t>(v));
  }
  return symbols;
}

}  // namespace

uint32_t languageId(const std::string& id, std::string* out, std::string* why) {
  if (id.empty()) return fail(kErrorInvalidData, why, "a language id is empty");
  if (id.size() > 4) {
    return fail(kErrorInvalidData, why,
                "language id " + id + " is too long: " + std::to_string(id.size()) +
                    " digits, more than the 4 hexadecimal digits of a language id");
  }
  for (char c : id) {
    if (text::hexValue(c) < 0)
      return fail(kErrorInvalidData, why, "language id " + id + " is not hexadecimal");
  }
  const size_t digits = id.find_first_not_of('0');
  const std::string number = digits == std::string::npos ? std::string() : id.substr(digits);
  *out = std::string(number.size() < 3 ? 3 - number.size() : 0, '0') + number;
  return kErrorSuccess;
}

bool isPlainKeyName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
  }
  return true;
}

uint32_t readDefinition(const std::string& path, Definition* out, std::string* why) {
  const std::string iniPath = toSlashes(path);
  std::string raw;
  if (uint32_t e = readWholeFile(iniPath, &raw, why)) return e;
  const profile::Document ini = profile::Document::parse(asUtf8(raw));

  Definition def;
  def.application = ini.get("info", "drivername").value_or("");
  const std::string symbolFile = toSlashes(ini.get("info", "symbolfile").value_or(""));
  if (!isPlainKeyName(def.application)) return fail(kErrorInvalidData, why, "no usable [info] drivername");
  if (symbolFile.empty()) return fail(kErrorInvalidData, why, "no [info] symbolfile");

  // The header sits beside the definition file unless it is named with an absolute path.
  std::string headerPath = symbolFile;
  if (headerPath[0] != '/') {
    size_t slash = iniPath.rfind('/');
    if (slash != std::string::npos) headerPath = iniPath.substr(0, slash + 1) + headerPath;
  }
  std::string header;
  if (uint32_t e = readWholeFile(headerPath, &header, why)) return e;
  const std::map<std::string, uint32_t> symbols = parseSymbols(asUtf8(header));

  // A language listed again is the same language, however many leading zeros it is written with ("9",
  // "009" and "0009" are one id, stored as "009") and in whichever letter case (ids ignore case, as key
  // names do: the first spelling stands); its texts are stored once.
  std::map<std::string, size_t> languageOf;
  for (const std::string& listed : ini.keys("languages")) {
    std::string id;
    if (uint32_t e = languageId(listed, &id, why)) return e;
    if (languageOf.emplace(text::asciiLower(id), def.languages.size()).second) def.languages.push_back(id);
  }
  if (def.languages.empty()) return fail(kErrorInvalidData, why, "no [languages]");

  // One pass over the section: a lookup per key would read the section again for each of its keys.
  std::set<std::string> seen;
  const std::vector<profile::Entry> entries = ini.entries("text");
  def.texts.reserve(entries.size());
  for (const profile::Entry& entry : entries) {
    const std::string& key = entry.key;
    // SYMBOL_LANGUAGE_NAME or SYMBOL_LANGUAGE_HELP; the symbol may hold "_" itself.
    const std::string lower = text::asciiLower(key);
    if (!seen.insert(lower).second) continue;  // the first of repeated keys wins
    bool help = lower.size() > 5 && lower.compare(lower.size() - 5, 5, "_help") == 0;
    bool name = lower.size() > 5 && lower.compare(lower.size() - 5, 5, "_name") == 0;
    if (!help && !name)
      return fail(kErrorInvalidData, why, "text key " + key + " ends in neither _NAME nor _HELP");
    const std::string rest = key.substr(0, key.size() - 5);
    size_t underscore = rest.rfind('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == rest.size()) {
      return fail(kErrorInvalidData, why, "text key " + key + " names no symbol and language");
    }
    std::string language;
    const std::string symbol = rest.substr(0, underscore);
    if (languageId(rest.substr(underscore + 1), &language, nullptr) != kErrorSuccess) continue;  // not listed
    const auto listed = languageOf.find(text::asciiLower(language));
    if (listed == languageOf.end()) continue;  // only the languages the file lists are loaded
    auto s = symbols.find(text::asciiLower(symbol));
    if (s == symbols.end())
      return fail(kErrorInvalidData, why, "symbol " + symbol + " is not in " + headerPath);
    if (s->second % 2 != 0 || s->second > kMaxOffset) {
      return fail(kErrorInvalidData, why, "symbol " + symbol + " has an odd or oversized offset");
    }
    CounterText t;
    t.language = def.languages[listed->second];
    t.offset = s->second;
    t.help = help;
    t.text = entry.value;
    if (t.offset > def.maxOffset) def.maxOffset = t.offset;
    def.texts.push_back(std::move(t));
  }
  if (def.texts.empty()) return fail(kErrorInvalidData, why, "no [text] entry for a listed language");
  *out = std::move(def);
  return kErrorSuccess;
}

}  // namespace platform::perfcounter::internal
