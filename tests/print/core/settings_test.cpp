/*
 * Tests `loadSettingsFrom`, which reads a `key = value` settings file into `TalvikSettings` and
 * reports problems through a warning string instead of failing. Any value it cannot use leaves the
 * compiled default from `defaultSettings()` in place. A file is accepted only if it is a regular,
 * owner-only (0600) file. The fifo, folder and symlink tests show that anything else is refused
 * without being read, still with a warning.
 */
#include "print/core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/private_env.h"

namespace talvik {
namespace {

TEST(TalvikSettings, CompiledDefaultsWithoutAFile) {
  testsupport::TempDir dir;
  std::string warning;
  // With no file there is nothing to warn about: every field keeps its compiled default, and the
  // code page is not marked as set.
  TalvikSettings s = loadSettingsFrom(dir / "none.conf", &warning);
  EXPECT_EQ(s.keyNumber, defaultSettings().keyNumber);
  EXPECT_EQ(s.codePage, "WINDOWS-1252");
  EXPECT_FALSE(s.codePageSet);
  EXPECT_FALSE(s.codePageSet);
  EXPECT_EQ(warning, "");
  // The default location is built from `XDG_CONFIG_HOME` as `talvik/talvik.conf` beneath it.
  EXPECT_EQ(settingsFilePath(),
            std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "talvik" / "talvik.conf");
}

TEST(TalvikSettings, OwnerOnlyFileOverrides) {
  testsupport::TempDir dir;
  std::string path = dir / "talvik.conf";
  // Comment lines and spaces around "=" are accepted. The stray fourth line only adds a warning
  // naming its line number, and the other keys still apply.
  testsupport::writeFile(path, "# comment\nkey_number = 123456\ncode_page=CP1250\nnonsense\n");
  chmod(path.c_str(), 0600);
  std::string warning;
  TalvikSettings s = loadSettingsFrom(path, &warning);
  EXPECT_EQ(s.keyNumber, 123456);
  EXPECT_EQ(s.codePage, "CP1250");
  EXPECT_TRUE(s.codePageSet);
  EXPECT_NE(warning.find("line 4"), std::string::npos);
  EXPECT_EQ(warning.find("123456"), std::string::npos) << "the key is never shown";
}

TEST(TalvikSettings, FileOthersCanReadOrBadValuesAreNotUsed) {
  testsupport::TempDir dir;
  std::string path = dir / "talvik.conf";
  testsupport::writeFile(path, "key_number=99\n");
  // A file others can read is ignored as a whole, and the warning names the mode it needs.
  chmod(path.c_str(), 0644);
  std::string warning;
  EXPECT_EQ(loadSettingsFrom(path, &warning).keyNumber, defaultSettings().keyNumber);
  EXPECT_NE(warning.find("0600"), std::string::npos);

  // A key number out of range and an unknown code page each fall back to their own defaults, even
  // in an owner-only file.
  testsupport::writeFile(path, "key_number=99999999999\ncode_page=NO-SUCH-PAGE\n");
  chmod(path.c_str(), 0600);
  TalvikSettings s = loadSettingsFrom(path, &warning);
  EXPECT_EQ(s.keyNumber, defaultSettings().keyNumber);
  EXPECT_EQ(s.codePage, "WINDOWS-1252");
  EXPECT_FALSE(s.codePageSet);

  // A link to an acceptable file is still refused, so a warning is given.
  std::filesystem::create_symlink(path, dir / "link.conf");
  warning.clear();
  loadSettingsFrom(dir / "link.conf", &warning);
  EXPECT_FALSE(warning.empty());
}

TEST(TalvikSettings, FifoOrFolderAsTheFileIsRefusedWithoutWaiting) {
  // Nothing ever writes to the pipe: reading it would wait for ever.
  testsupport::TempDir dir;
  const std::string fifo = dir / "fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.conf");
  for (const std::string& path : {fifo, (dir / "folder.conf").string()}) {
    std::string warning;
    EXPECT_EQ(loadSettingsFrom(path, &warning).keyNumber, defaultSettings().keyNumber) << path;
    EXPECT_FALSE(warning.empty()) << path;
  }
}

TEST(TalvikSettings, MailServerTrustAndTimeOuts) {
  testsupport::TempDir dir;
  std::string path = dir / "talvik.conf";
  // Each row is one file line with the CA file, connect and total time-outs it should yield and
  // whether a warning is expected. The defaults are 30 and 300. A relative CA path, a zero
  // time-out and a non-number are rejected.
  const struct {
    const char* line;
    std::string caFile;
    int connect, total;
    bool warned;
  } cases[] = {
      {"mail_ca_file=/etc/ssl/private-ca.pem", "/etc/ssl/private-ca.pem", 30, 300, false},
      {"mail_ca_file=relative.pem", "", 30, 300, true},
      {"mail_connect_timeout=5", "", 5, 300, false},
      {"mail_connect_timeout=0", "", 30, 300, true},
      {"mail_total_timeout=600", "", 30, 600, false},
      {"mail_total_timeout=soon", "", 30, 300, true},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(path, std::string(c.line) + "\n");
    // The mode is reset every round so only the row's own value decides the warning.
    chmod(path.c_str(), 0600);
    std::string warning;
    TalvikSettings s = loadSettingsFrom(path, &warning);
    EXPECT_EQ(s.mailCaFile, c.caFile) << c.line;
    EXPECT_EQ(s.mailConnectTimeout, c.connect) << c.line;
    EXPECT_EQ(s.mailTotalTimeout, c.total) << c.line;
    EXPECT_EQ(!warning.empty(), c.warned) << c.line;
  }
}

}  // namespace
}  // namespace talvik
