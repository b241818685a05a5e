#include "print/core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "print/core/code_page.h"
#include "print/core/print_text.h"

#ifndef TALVIK_KEY_NUMBER
#define TALVIK_KEY_NUMBER 0
#endif

namespace talvik {

TalvikSettings defaultSettings() {
  TalvikSettings s;
  s.keyNumber = static_cast<std::int32_t>(TALVIK_KEY_NUMBER);
  s.codePage = kDefaultCodePage;
  return s;
}

std::filesystem::path settingsFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/") / ".config";
  }
  return base / "talvik" / "talvik.conf";
}

TalvikSettings loadSettingsFrom(const std::filesystem::path& file, std::string* warning) {
  TalvikSettings s = defaultSettings();
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && warning)
      *warning = "settings file " + file.string() + " cannot be read: " + std::strerror(errno);
    return s;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    if (warning)
      *warning = "settings file " + file.string() + " ignored: it must be a file of yours with mode 0600";
    return s;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string_view l = trimBlanks(line);
    if (!l.empty() && l.back() == '\r') l = trimBlanks(l.substr(0, l.size() - 1));
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    auto eq = l.find('=');
    std::string key = eq == std::string_view::npos ? std::string() : trimmed(l.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : trimmed(l.substr(eq + 1));
    bool ok = false;
    if (key == "key_number") {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(value.c_str(), &end, 0);
      ok = !value.empty() && *end == '\0' && errno == 0 && v >= INT32_MIN && v <= INT32_MAX;
      if (ok) s.keyNumber = static_cast<std::int32_t>(v);
    } else if (key == "code_page") {
      try {
        (void)toUtf8("", value);
        ok = !value.empty();
      } catch (const std::exception&) {
      }
      if (ok) {
        s.codePage = value;
        s.codePageSet = true;
      }
    }
    if (!ok && warning)
      *warning = "settings file " + file.string() + ": line " + std::to_string(lineNo) + " not used";
  }
  return s;
}

TalvikSettings loadSettings(std::string* warning) {
  return loadSettingsFrom(settingsFilePath(), warning);
}

}  // namespace talvik
