// The open verb: what each entry point refuses before anything starts, and the one argument the opener gets.

#include "platform/web/opener.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fake_opener.h"
#include "tests/support/private_env.h"

namespace {

using platform::web::OpenStatus;
using testsupport::FakeOpener;

TEST(OpenLocalFile, OnlyAnExistingFileByAbsolutePath) {
  FakeOpener opener(FakeOpener::Mode::RecordOnly);
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "register.vbs", "x");
  std::filesystem::create_directories(dir / "folder");
  const std::string refused[] = {
      "", "register.vbs", "./register.vbs", "-x", (dir / "missing.vbs").string(), (dir / "folder").string()};
  for (const std::string& path : refused) {
    std::string why;
    EXPECT_EQ(platform::web::openLocalFile(opener.path().string(), path, &why), OpenStatus::NotWebLink)
        << path;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(opener.runs(), 0);

  const std::string script = (dir / "register.vbs").string();
  EXPECT_EQ(platform::web::openLocalFile(opener.path().string(), script), OpenStatus::Started);
  testsupport::OpenedLink run;
  ASSERT_TRUE(opener.waitForRun(&run));
  EXPECT_EQ(run.args, std::vector<std::string>{script});
  EXPECT_EQ(platform::web::openLocalFile((dir / "no-opener").string(), script), OpenStatus::Missing);
}

TEST(OpenWebLink, RefusesWhatIsNotAWebLinkBeforeStartingAnything) {
  FakeOpener opener(FakeOpener::Mode::RecordOnly);
  for (const char* url :
       {"", "file:///etc/passwd", "-x", "--help", "javascript:alert(1)", "http://a b", "ftp://host/"}) {
    EXPECT_EQ(platform::web::openWebLink(opener.path().string(), url), OpenStatus::NotWebLink) << url;
  }
  EXPECT_EQ(opener.runs(), 0);
}

TEST(IsWebLink, SchemesCompareWithoutCase) {
  const std::pair<const char*, bool> cases[] = {
      {"http://host/a", true},        {"https://host/a", true},
      {"HTTP://host/a", true},        {"HTTPS://HOST/A?x=1", true},
      {"HtTp://host/", true},         {"hTTpS://host/", true},
      {"file:///etc/passwd", false},  {"FILE:///etc/passwd", false},
      {"javascript:alert(1)", false}, {"JavaScript:alert(1)", false},
      {"http:/host", false},          {"httpx://host/", false},
      {"HTTP://host/a b", false},     {"HTTPS://host/\r\nX: y", false},
  };
  for (const auto& [url, web] : cases) EXPECT_EQ(platform::web::isWebLink(url), web) << url;
}

}  // namespace
