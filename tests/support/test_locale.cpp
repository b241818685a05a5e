#include "tests/support/test_locale.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/private_env.h"

namespace testsupport {

bool buildNumericLocale(const std::filesystem::path& folder, const std::string& name,
                        const std::string& numeric) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path def = folder / (name + ".def");
  writeFile(def, "LC_NUMERIC\n" + numeric + "END LC_NUMERIC\n");
  std::string map = "<code_set_name> TEST-ASCII\n<escape_char> /\n<mb_cur_min> 1\n<mb_cur_max> 1\nCHARMAP\n";
  for (int c = 0; c < 128; ++c) {
    char line[32];
    std::snprintf(line, sizeof line, "<U%04X> /x%02x\n", c, c);
    map += line;
  }
  const std::filesystem::path charmap = folder / (name + ".charmap");
  writeFile(charmap, map + "END CHARMAP\n");
  // localedef warns about the categories the definition leaves out; -c writes the locale anyway.
  const std::string cmd = "localedef -c -f '" + charmap.string() + "' -i '" + def.string() + "' '" +
                          (folder / name).string() + "' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  return std::filesystem::exists(folder / name / "LC_NUMERIC");
}

}  // namespace testsupport
