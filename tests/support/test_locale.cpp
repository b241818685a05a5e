/*
 * Builds locales with localedef into folders owned by the test, to be picked up through LOCPATH.
 * buildLocale writes a minimal definition and a generated character map. It judges success by the
 * category file localedef leaves behind, not by its exit status. The numeric, Latin-1 and ctype
 * builders are thin calls into it. System locales are built from the machine's locale sources, and
 * en_US.UTF-8 is built once per process and shared.
 */
#include "tests/support/test_locale.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tests/support/command_output.h"
#include "tests/support/private_env.h"

namespace testsupport {

namespace {
// Writes the definition and a character map holding the bytes up to lastByte (each the code point of the
// same value) and the extra lines, and runs localedef; the category file tells whether the locale was built.
bool buildLocale(const std::filesystem::path& folder, const std::string& name, const std::string& definition,
                 const std::string& codeSetName, int lastByte, int mbCurMax, const std::string& extraLines,
                 const char* category) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path def = folder / (name + ".def");
  writeFile(def, definition);
  std::string map = "<code_set_name> " + codeSetName + "\n<escape_char> /\n<mb_cur_min> 1\n<mb_cur_max> " +
                    std::to_string(mbCurMax) + "\nCHARMAP\n";
  // Writes one map line per byte, each mapped to the code point of equal value: c = 65 gives
  // "<U0041> /x41".
  for (int c = 0; c <= lastByte; ++c) {
    char line[32];
    std::snprintf(line, sizeof line, "<U%04X> /x%02x\n", c, c);
    map += line;
  }
  const std::filesystem::path charmap = folder / (name + ".charmap");
  // The extra lines go before END CHARMAP so they become part of the same map.
  writeFile(charmap, map + extraLines + "END CHARMAP\n");
  // localedef warns about the categories the definition leaves out; -c writes the locale anyway.
  const std::string cmd = "localedef -c -f '" + charmap.string() + "' -i '" + def.string() + "' '" +
                          (folder / name).string() + "' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  // With -c, localedef can exit nonzero after writing a usable locale, so the category file
  // decides the result.
  return std::filesystem::exists(folder / name / category);
}
}  // namespace

bool buildSystemLocale(const std::filesystem::path& folder, const std::string& name, std::string* why) {
  // Splits at the first dot: "de_DE.UTF-8" gives the source de_DE and the map UTF-8.
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) {
    *why = "no character map in the locale name " + name;
    return false;
  }
  std::filesystem::create_directories(folder);
  const std::filesystem::path log = folder / (name + ".log");
  const std::string cmd = "localedef -i " + shellQuoted(name.substr(0, dot)) + " -f " +
                          shellQuoted(name.substr(dot + 1)) + " " + shellQuoted(folder / name) + " >" +
                          shellQuoted(log) + " 2>&1";
  (void)std::system(cmd.c_str());
  // The LC_NUMERIC file marks a finished build; on failure, why gets localedef's output from the
  // log.
  if (std::filesystem::exists(folder / name / "LC_NUMERIC")) return true;
  *why = "localedef could not build " + name + ": " + readFile(log);
  return false;
}

bool buildNumericLocale(const std::filesystem::path& folder, const std::string& name,
                        const std::string& numeric) {
  return buildLocale(folder, name, "LC_NUMERIC\n" + numeric + "END LC_NUMERIC\n", "TEST-ASCII", 127, 1, "",
                     "LC_NUMERIC");
}

bool buildLatin1Locale(const std::filesystem::path& folder, const std::string& name) {
  return buildLocale(folder, name, "LC_CTYPE\nEND LC_CTYPE\n", "ISO-8859-1", 255, 1, "", "LC_CTYPE");
}

bool buildCtypeLocale(const std::filesystem::path& folder, const std::string& name,
                      const std::string& codeSetName, int mbCurMax, const std::string& charmapLines) {
  return buildLocale(folder, name, "LC_CTYPE\nEND LC_CTYPE\n", codeSetName, 127, mbCurMax, charmapLines,
                     "LC_CTYPE");
}

std::filesystem::path englishLocaleFolder(std::string* why) {
  static std::mutex lock;
  static std::unique_ptr<TempDir> folder;
  static std::string reason;
  std::lock_guard<std::mutex> hold(lock);
  // A cached reason means an earlier build failed, so the build is tried at most once per process;
  // the mutex keeps parallel callers from building twice.
  if (!folder && reason.empty()) {
    auto made = std::make_unique<TempDir>();
    // On failure the fresh TempDir is dropped and only the reason is kept.
    if (buildSystemLocale(made->path(), "en_US.UTF-8", &reason)) folder = std::move(made);
  }
  if (!folder) {
    *why = reason;
    return {};
  }
  return folder->path();
}

}  // namespace testsupport
