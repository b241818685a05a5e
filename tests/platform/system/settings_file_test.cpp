/*
 * Tests loading a settings file through per-key handlers: readWithKeys registers handlers for
 * host, secret and count, and gathers what they accept plus the one warning text loadSettingsFile
 * writes. Files refused for their mode, owner or type yield no values and a warning that shows
 * none of them.
 */
#include "platform/system/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "tests/support/private_env.h"

namespace platform::system {
namespace {

// One load's result: the accepted values by key, and the warning, empty when nothing was reported.
struct Read {
  std::map<std::string, std::string> values;
  std::string warning;
};

Read readWithKeys(const std::string& path) {
  Read r;
  std::map<std::string, SettingHandler> handlers;
  for (const char* key : {"host", "secret", "count"}) {
    // Each handler owns a copy of its key; returning false rejects the line, which the warning
    // then lists by its number.
    handlers[key] = [&r, k = std::string(key)](const std::string& v) {
      if (k == "count") {
        long long n;
        if (!parseSettingInteger(v, 1, 10, &n)) return false;
      }
      r.values[k] = v;
      return true;
    };
  }
  loadSettingsFile(path, handlers, &r.warning);
  return r;
}

TEST(SettingsFile, PathUnderTheConfigFolder) {
  EXPECT_EQ(settingsFilePath("bremsa"), std::string(std::getenv("XDG_CONFIG_HOME")) + "/bremsa/bremsa.conf");
}

TEST(SettingsFile, OwnerOnlyFileIsReadLineByLine) {
  testsupport::TempDir dir;
  const std::string path = dir / "a.conf";
  testsupport::writeFile(path,
                         "# comment\n; also a comment\n\n  host =  example.test:8443 \r\nsecret=p=w\n"
                         "count = 11\nunknown = 1\nno equals sign\ncount=0x5\n");
  ::chmod(path.c_str(), 0600);
  Read r = readWithKeys(path);
  // Spaces around key and value and the trailing CR are trimmed.
  EXPECT_EQ(r.values["host"], "example.test:8443");
  EXPECT_EQ(r.values["secret"], "p=w") << "only the first = separates";
  EXPECT_EQ(r.values["count"], "0x5");
  // The whole text: the path holds random characters, so a value searched for anywhere in it could be found
  // in the path by chance.
  EXPECT_EQ(r.warning, "settings file " + path +
                           ": lines 6, 7, 8 not used: line 6: its value is not one that count takes; line 7: "
                           "'unknown' is no key of this file (the keys are count, host, secret); line 8: it "
                           "has no \"=\" between a key and its value")
      << "no value is repeated";
}

TEST(SettingsFile, FilesThatAreNotPrivateAreIgnoredWithoutShowingValues) {
  testsupport::TempDir dir;
  const std::string path = dir / "a.conf";
  testsupport::writeFile(path, "secret=hunter2\n");
  // Each mode other than 0600 is refused, including owner and group read without owner write.
  for (mode_t mode : {0644, 0660, 0602, 0400 | 0040}) {
    ::chmod(path.c_str(), mode);
    Read r = readWithKeys(path);
    EXPECT_TRUE(r.values.empty()) << std::oct << mode;
    // The whole text, for the path's random characters: it names the mode wanted and shows no value.
    EXPECT_EQ(r.warning, "settings file " + path + " ignored: it must be a file of yours with mode 0600");
  }
  ::chmod(path.c_str(), 0600);
  std::filesystem::create_symlink(path, dir / "link.conf");
  Read viaLink = readWithKeys(dir / "link.conf");
  // A link to the valid 0600 file is refused too, as is a folder.
  EXPECT_TRUE(viaLink.values.empty());
  EXPECT_FALSE(viaLink.warning.empty());
  std::filesystem::create_directory(dir / "dir.conf");
  EXPECT_FALSE(readWithKeys(dir / "dir.conf").warning.empty());

  Read missing = readWithKeys(dir / "none.conf");
  EXPECT_TRUE(missing.values.empty());
  // A missing file is not reported: no values and an empty warning.
  EXPECT_EQ(missing.warning, "");
}

TEST(SettingsFile, AnotherUsersFileIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  testsupport::TempDir dir;
  const std::string path = dir / "a.conf";
  testsupport::writeFile(path, "host=x\n");
  ::chmod(path.c_str(), 0600);
  // Owned by 65534 rather than the root caller, the file is someone else's despite mode 0600.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  Read r = readWithKeys(path);
  EXPECT_TRUE(r.values.empty());
  EXPECT_NE(r.warning.find("ignored"), std::string::npos);
}

}  // namespace
}  // namespace platform::system
