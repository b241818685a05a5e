// Run-once entries: the autostart entry of the desktop session that resumes a run after a reboot.
#include "platform/system/run_once.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/system/folders.h"
#include "platform/text/text.h"

namespace platform::system {

namespace {

// An argument that holds any of these characters, or is empty, goes in double quotes in the Exec
// line.
constexpr char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";

bool needsQuotes(const std::string& argument) {
  return argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
}

std::string autostartFolder() {
  const std::string config = xdgConfigHome();
  return config.empty() ? std::string() : config + "/autostart";
}

// An entry already at the path counts as made, and its mode is left as it is.
bool makeFolder(const std::string& path) {
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

// Each byte is mapped on its own, so "My App 2" gives "my-app-2.desktop", and every byte of a
// non-ASCII character becomes "-". Names that differ only in case or punctuation share one file.
std::string runOnceEntryPath(const std::string& name) {
  const std::string folder = autostartFolder();
  if (folder.empty()) return {};
  std::string file;
  for (char c : name) {
    const char lower = platform::text::asciiLower(c);
    if ((lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9')) {
      file += lower;
    } else {
      file += '-';
    }
  }
  return folder + "/" + file + ".desktop";
}

std::string desktopExecLine(const std::vector<std::string>& argv) {
  std::string quoted;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& argument = argv[i];
    for (unsigned char c : argument) {
      // Tab and newline are control bytes too and are refused here; bytes from 0x80 up pass
      // unchanged.
      if (c < 0x20 || c == 0x7F) return {};
    }
    if (i > 0) quoted += ' ';
    // The program is always quoted, as the resume command has always been written.
    const bool quote = i == 0 || needsQuotes(argument);
    if (quote) quoted += '"';
    for (char c : argument) {
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
      // "%" is doubled inside quotes and out, so "50%" becomes "50%%".
      if (c == '%') quoted += '%';
      quoted += c;
    }
    if (quote) quoted += '"';
  }
  // The value is a string of the entry first: its backslashes are escaped once more.
  std::string line;
  // Traced: the argument a"b is quoted as "a\"b", and this step makes it "a\\"b".
  for (char c : quoted) {
    if (c == '\\') line += '\\';
    line += c;
  }
  return line;
}

bool writeRunOnceEntry(const std::string& name, const std::vector<std::string>& argv) {
  const std::string path = runOnceEntryPath(name);
  const std::string exec = desktopExecLine(argv);
  // A line break in the name would end the Name= line and start a line of its own in the entry.
  if (path.empty() || exec.empty() || name.find_first_of("\r\n") != std::string::npos) {
    setLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  // The folder above autostart is made first, then autostart itself, both 0700 when missing;
  // nothing higher up is made.
  if (!makeFolder(folder.substr(0, folder.rfind('/'))) || !makeFolder(folder)) {
    setLastErrorFromErrno();
    return false;
  }
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      name +
      "\n"
      "Exec=" +
      exec +
      "\n"
      "Terminal=false\n"
      "NoDisplay=true\n";
  // replaceFileContents gives an errno, which is turned into the last error here.
  if (const int err = replaceFileContents(path, text, 0600)) {
    setLastError(errorFromErrno(err));
    return false;
  }
  return true;
}

bool removeRunOnceEntry(const std::string& name) {
  const std::string path = runOnceEntryPath(name);
  // With no config folder there is no entry, so it counts as gone.
  if (path.empty()) return true;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  setLastErrorFromErrno();
  return false;
}

}  // namespace platform::system
