/*
 * Checks how loadBremsaSettingsFrom fills a BremsaSettings: it uses compiled defaults when the
 * file is missing, takes per-key overrides from a private file, and refuses bad values or a whole
 * file that others may read. Each test writes a file into a temporary directory, sets its mode
 * with chmod and loads it. It then compares the fields and the warning text.
 */
#include "locator/bremsa_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/private_env.h"

namespace bremsa {
namespace {

using namespace std::chrono_literals;

TEST(BremsaSettings, CompiledDefaults) {
  testsupport::TempDir dir;
  std::string warning;
  // A path that does not exist gives the defaults and no warning. The last check builds its
  // expected path from getenv("XDG_CONFIG_HOME"), so the test relies on that variable being set.
  BremsaSettings s = loadBremsaSettingsFrom(dir / "none.conf", &warning);
  EXPECT_EQ(warning, "");
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.scheme, "https");
  EXPECT_EQ(s.companyId, "207-8KT-M35");
  EXPECT_EQ(s.reqBy, "Veltrane");
  EXPECT_EQ(s.connectTimeout, 5s);
  EXPECT_EQ(s.totalTimeout, 20s);
  EXPECT_EQ(s.pageWait, 120s);
  EXPECT_EQ(s.opener, "xdg-open");
  EXPECT_EQ(s.codePage, "windows-1252");
  EXPECT_EQ(s.caFile, "");
  EXPECT_EQ(bremsaSettingsPath(), std::string(std::getenv("XDG_CONFIG_HOME")) + "/bremsa/bremsa.conf");
}

TEST(BremsaSettings, FileOverridesAndRefusesBadValues) {
  testsupport::TempDir dir;
  const std::string path = dir / "bremsa.conf";
  testsupport::writeFile(path,
                         "host = parts.example.test:8443\nscheme = http\ncompany_id = ABC-123-XYZ\n"
                         "req_by = Other\nconnect_timeout = 2.5\ntotal_timeout = 10\npage_wait = 30\n"
                         "opener = /usr/local/bin/open-link\ncode_page = CP1250\nca_file = /etc/ca.pem\n"
                         "idle_exit = 5\n"
                         // refused: lines 12 to 17
                         "scheme = ftp\ncompany_id = abc-123-xyz\ntotal_timeout = 25\ncode_page = NO-SUCH\n"
                         "connect_timeout = 0\npassword = hunter2\n");
  ::chmod(path.c_str(), 0600);
  std::string warning;
  BremsaSettings s = loadBremsaSettingsFrom(path, &warning);
  EXPECT_EQ(s.host, "parts.example.test:8443");
  EXPECT_EQ(s.scheme, "http");
  EXPECT_EQ(s.companyId, "ABC-123-XYZ");
  EXPECT_EQ(s.reqBy, "Other");
  // Timeouts are read as seconds and may have a fraction, so "2.5" becomes 2500 ms.
  EXPECT_EQ(s.connectTimeout, 2500ms);
  EXPECT_EQ(s.totalTimeout, 10s);
  EXPECT_EQ(s.pageWait, 30s);
  EXPECT_EQ(s.opener, "/usr/local/bin/open-link");
  EXPECT_EQ(s.codePage, "CP1250");
  EXPECT_EQ(s.caFile, "/etc/ca.pem");
  EXPECT_EQ(s.idleExit, 5s);
  // The warning names the refused lines by number and never quotes their values, so the unknown
  // password key's value stays out of it.
  EXPECT_NE(warning.find("lines 12, 13, 14, 15, 16, 17 not used"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("hunter2"), std::string::npos);

  ::chmod(path.c_str(), 0640);
  BremsaSettings open = loadBremsaSettingsFrom(path, &warning);
  EXPECT_EQ(open.host, "") << "a file others may read is ignored";
  EXPECT_NE(warning.find("0600"), std::string::npos);
  EXPECT_EQ(warning.find("parts.example"), std::string::npos);
}

TEST(BremsaSettings, SchemeInAnyLetterCase) {
  testsupport::TempDir dir;
  const std::string path = dir / "bremsa.conf";
  // Each pair is the written value and the expected scheme. Matching ignores letter case and
  // stores the lowercase form, and an unknown scheme keeps the default "https".
  const std::pair<const char*, const char*> cases[] = {
      {"http", "http"},   {"HTTP", "http"}, {"Https", "https"},
      {"HTTPS", "https"}, {"ftp", "https"}, {"FILE", "https"},  // refused: the default stays
  };
  for (const auto& [given, scheme] : cases) {
    // The same path is rewritten on each pass, so chmod must follow every write. A null warning
    // pointer is accepted.
    testsupport::writeFile(path, std::string("scheme = ") + given + "\n");
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(loadBremsaSettingsFrom(path, nullptr).scheme, scheme) << given;
  }
}

}  // namespace
}  // namespace bremsa
