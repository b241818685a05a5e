#include "platform/web/browser_post.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/code_page.h"
#include "tests/support/fake_opener.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process_resources.h"
#include "tests/support/wait_until.h"

namespace platform::web {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeOpener;
using testsupport::OpenedLink;

using testsupport::openDescriptorCount;

// The threads of this process's pages by their name (other threads, such as the one reaping openers that
// outlived their settling time, come and go on their own).
std::size_t threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "one-shot-page") ++n;
  }
  return n;
}

// Waits for the counts to come back to `fds` and `tasks`; true when they did.
bool backTo(std::size_t fds, std::size_t tasks) {
  return testsupport::waitUntil([&] { return openDescriptorCount() == fds && threads() == tasks; });
}

FormPost samplePost(const std::string& value, const std::string& codePage = "windows-1252") {
  return FormPost{"https://parts.example.test/Public/APIs/EPC/MarvoyListener.asp", "strLantix_XML", value,
                  codePage};
}

TEST(BrowserPost, HtmlEscapeCoversMarkupAndBothQuotes) {
  EXPECT_EQ(htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
  EXPECT_EQ(htmlEscape("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(BrowserPost, FormPageIsInTheCodePageAndRefusesWhatItCannotServeSafely) {
  FormPage page = buildFormPage(samplePost("Caf\xC3\xA9 \xE6\x97\xA5 <x a='1'/>"));
  EXPECT_NE(page.html.find("value=\"Caf\xE9 ? &lt;x a=&#39;1&#39;/&gt;\""), std::string::npos) << page.html;
  EXPECT_NE(page.html.find("accept-charset=\"windows-1252\""), std::string::npos);
  EXPECT_NE(page.contentSecurityPolicy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(page.contentSecurityPolicy.find(
                "form-action https://parts.example.test/Public/APIs/EPC/MarvoyListener.asp"),
            std::string::npos);

  EXPECT_THROW(buildFormPage(samplePost("x", "NO-SUCH-PAGE")), std::runtime_error);
  EXPECT_THROW(buildFormPage(samplePost("x", "utf-8\" onload=\"x")), std::runtime_error);
  FormPost script = samplePost("x");
  script.action = "javascript:alert(1)";
  EXPECT_THROW(buildFormPage(script), std::runtime_error);
}

TEST(BrowserPost, TheOpenerFetchesAnAutoSubmittingFormOnce) {
  FakeOpener opener;
  BrowserPoster poster;
  const std::string value =
      "<Lantix Version='1.0' ><PartRec Num='A&B' Desc='\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5'/>";
  std::string why;
  ASSERT_EQ(poster.post(samplePost(value), opener.path().string(), 10s, &why), BrowserPoster::Status::Posted)
      << why;
  OpenedLink link;
  ASSERT_TRUE(opener.waitForRun(&link));
  ASSERT_EQ(link.args.size(), 1u);
  EXPECT_EQ(link.args[0], poster.lastPageUrl());
  ASSERT_EQ(link.status, 200) << link.fetchError;
  EXPECT_EQ(link.headers["content-type"], "text/html; charset=windows-1252");
  EXPECT_EQ(link.headers["cache-control"], "no-store");
  EXPECT_EQ(link.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(link.form["method"], "post");
  EXPECT_EQ(link.form["action"], "https://parts.example.test/Public/APIs/EPC/MarvoyListener.asp");
  EXPECT_EQ(link.form["accept-charset"], "windows-1252");
  ASSERT_EQ(link.fields.size(), 1u);
  // Read back through the page's charset: the text as the code page holds it ("?" for what it lacks).
  EXPECT_EQ(link.fields["strLantix_XML"],
            "<Lantix Version='1.0' ><PartRec Num='A&B' Desc='\xC3\xA9t\xC3\xA9 \xE2\x82\xAC ?'/>");
  EXPECT_EQ(link.body,
            platform::system::fromUtf8(platform::system::toUtf8(link.body, "windows-1252"), "windows-1252"));
  // The page's own script is the only one its policy allows.
  EXPECT_NE(link.headers["content-security-policy"].find("script-src '" + link.scriptHash + "'"),
            std::string::npos)
      << link.headers["content-security-policy"];
  EXPECT_NE(link.script.find("submit()"), std::string::npos);
  EXPECT_NE(link.body.find("<noscript><button type=\"submit\">"), std::string::npos);

  // The opener may have the whole page a moment before the page counts itself served; once it does, a second
  // fetch finds nobody listening.
  EXPECT_TRUE(testsupport::waitUntil([&] { return poster.pendingPages() == 0; })) << "the fetched page stays";
  EXPECT_EQ(testsupport::fetchLoopback(poster.lastPageUrl()).connected, false) << "served once";
}

TEST(BrowserPost, MissingOrFailingOpenerIsReportedAndLeavesNoPage) {
  BrowserPoster poster;
  std::string why;
  EXPECT_EQ(poster.post(samplePost("x"), "/nonexistent/opener", 10s, &why), BrowserPoster::Status::NoBrowser);
  EXPECT_NE(why.find("cannot be started"), std::string::npos) << why;
  // Quick openers, so the outcome is known within the settling time even on a loaded machine.
  EXPECT_EQ(poster.post(samplePost("x"), "/bin/false", 10s, &why), BrowserPoster::Status::OpenerFailed);
  EXPECT_NE(why.find("failed with status 1"), std::string::npos) << why;
  EXPECT_EQ(poster.pendingPages(), 0u);

  // An opener that does not fetch leaves the page pending until it expires. (The post itself may take up to
  // the opener's settling time of a second, and a loaded machine adds to it: the page lives well beyond
  // that.)
  EXPECT_EQ(poster.post(samplePost("x"), "/bin/true", 10s, &why), BrowserPoster::Status::Posted);
  EXPECT_EQ(poster.pendingPages(), 1u);
  EXPECT_TRUE(testsupport::waitUntil([&] { return poster.pendingPages() == 0; })) << "the page never expires";
}

// A page lets go of its socket, its eventfd and its thread as soon as it is served or expires, without
// waiting for the poster's next call; the pages that wait to be fetched are bounded.
TEST(BrowserPost, DonePagesLetGoAtOnceAndWaitingPagesAreBounded) {
  BrowserPoster poster;
  std::string why;
  ASSERT_EQ(poster.redirect("https://example.test/warm-up", "/bin/true", 10s, &why),
            BrowserPoster::Status::Posted)
      << why;
  ASSERT_EQ(testsupport::fetchLoopback(poster.lastPageUrl()).status, 303);
  // The answer may reach the client a moment before the page counts itself served.
  ASSERT_TRUE(testsupport::waitUntil([&] { return poster.pendingPages() == 0; }));
  // The warm-up page's thread may still be on its way out.
  const std::size_t fds = openDescriptorCount(), tasks = 0;
  ASSERT_TRUE(backTo(fds, tasks)) << threads() << " page threads";

  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(poster.redirect("https://example.test/" + std::to_string(i), "/bin/true", 10s, &why),
              BrowserPoster::Status::Posted)
        << why;
    ASSERT_EQ(testsupport::fetchLoopback(poster.lastPageUrl()).status, 303) << i;
  }
  EXPECT_TRUE(backTo(fds, tasks)) << openDescriptorCount() << " descriptors (" << fds << " before), "
                                  << threads() << " threads (" << tasks << " before)";

  // Never fetched: the bound refuses the next page, and the pages' expiry frees both their resources and
  // their slots. (The refusals are certain while the first page has not expired yet, as on any machine that
  // is not stalled.)
  const auto wait = 3s;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < BrowserPoster::kMaxPendingPages; ++i) {
    ASSERT_EQ(poster.redirect("https://example.test/wait", "/bin/true", wait, &why),
              BrowserPoster::Status::Posted)
        << why;
  }
  std::string whyPost;
  const BrowserPoster::Status more = poster.redirect("https://example.test/more", "/bin/true", wait, &why);
  const BrowserPoster::Status post = poster.post(samplePost("x"), "/bin/true", wait, &whyPost);
  const std::size_t pendingFds = openDescriptorCount(), pendingThreads = threads();
  // A flood: one caller holds every place with pages younger than a second.
  if (std::chrono::steady_clock::now() - start < BrowserPoster::kFloodAge) {
    EXPECT_EQ(more, BrowserPoster::Status::Failed);
    EXPECT_EQ(why, "16 pages are waiting to be fetched already, the most that may wait at once");
    EXPECT_EQ(post, BrowserPoster::Status::Failed);
    EXPECT_EQ(whyPost, why);
    EXPECT_EQ(pendingFds, fds + 2 * BrowserPoster::kMaxPendingPages);
    EXPECT_EQ(pendingThreads, tasks + BrowserPoster::kMaxPendingPages);
  }
  EXPECT_TRUE(backTo(fds, tasks)) << openDescriptorCount() << " descriptors, " << threads() << " threads";
  EXPECT_EQ(poster.redirect("https://example.test/again", "/bin/true", 10s, &why),
            BrowserPoster::Status::Posted)
      << why;
  EXPECT_EQ(poster.pendingPages(), 1u);
}

// With every place taken by pages nobody fetches, a new call still gets its page: the oldest unfetched page
// of the same caller (of the caller with the most pages when it has none) expires to make room, and the log
// says so. Only a caller that holds every place with pages all younger than a second is refused.
TEST(BrowserPost, AFullBoundGivesUpTheOldestUnfetchedPage) {
  struct Case {
    const char* what;
    const char* holder;  // who made the 16 unfetched pages
    bool aged;           // they are older than a second when the 17th call comes
    const char* caller;  // who makes the 17th call
    bool posted;         // the 17th call gets its page
  } cases[] = {
      {"a browser that never fetches", "A", true, "A", true},
      {"another caller's young pages", "A", false, "B", true},
      {"another caller's old pages", "A", true, "B", true},
      {"one caller floods", "A", false, "A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> log;
    std::mutex logMu;
    BrowserPoster poster([&](const std::string& line) {
      std::lock_guard lock(logMu);
      log.push_back(line);
    });
    std::string why;
    std::vector<std::string> urls;
    // Before the first page: no page is older than the time since then (on a loaded machine the pages
    // themselves can take more than a second to make).
    const auto made = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < BrowserPoster::kMaxPendingPages; ++i) {
      ASSERT_EQ(poster.redirect("https://example.test/never", "/bin/true", 60s, &why, c.holder),
                BrowserPoster::Status::Posted)
          << why;
      urls.push_back(poster.lastPageUrl());
    }
    // Age is what is tested here: the pages must be older than a second.
    if (c.aged) std::this_thread::sleep_for(BrowserPoster::kFloodAge + 100ms);
    const BrowserPoster::Status status =
        poster.redirect("https://example.test/fetched", "/bin/true", 60s, &why, c.caller);
    if (!c.posted) {
      if (std::chrono::steady_clock::now() - made >= BrowserPoster::kFloodAge) {
        GTEST_SKIP() << "the machine took more than a second between the calls";
      }
      EXPECT_EQ(status, BrowserPoster::Status::Failed);
      EXPECT_EQ(why, "16 pages are waiting to be fetched already, the most that may wait at once");
      EXPECT_EQ(poster.pendingPages(), BrowserPoster::kMaxPendingPages);
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(status, BrowserPoster::Status::Posted) << why;
    EXPECT_EQ(testsupport::fetchLoopback(poster.lastPageUrl()).status, 303) << "the new page is served";
    EXPECT_NE(testsupport::fetchLoopback(urls.front()).status, 303) << "the oldest page was given up";
    EXPECT_EQ(testsupport::fetchLoopback(urls.back()).status, 303) << "the newest of the others still waits";
    std::lock_guard lock(logMu);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log.front().find("given up to make room"), std::string::npos) << log.front();
  }
}

// A page a browser is fetching when the bound is full is served in full: the next oldest page goes instead.
TEST(BrowserPost, AFullBoundNeverGivesUpAPageBeingFetched) {
  BrowserPoster poster;
  std::string why;
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < BrowserPoster::kMaxPendingPages; ++i) {
    ASSERT_EQ(poster.redirect("https://example.test/slow", "/bin/true", 60s, &why, "A"),
              BrowserPoster::Status::Posted)
        << why;
    urls.push_back(poster.lastPageUrl());
  }
  // A browser connects to the oldest page and has sent part of its request.
  const std::string& url = urls.front();
  const std::size_t colon = url.rfind(':'), slash = url.find('/', colon);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "GET " + url.substr(slash) + " HTTP/1.1\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (poster.pagesBeingFetched() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(poster.pagesBeingFetched(), 1u);

  // Another caller's call takes a place from A: not the page being fetched.
  ASSERT_EQ(poster.redirect("https://example.test/new", "/bin/true", 60s, &why, "B"),
            BrowserPoster::Status::Posted)
      << why;
  const std::string rest = "Host: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 303", 0), 0u) << "the page being fetched is served: " << answer;
  EXPECT_NE(testsupport::fetchLoopback(urls[1]).status, 303) << "the next oldest page was given up";
  EXPECT_EQ(testsupport::fetchLoopback(urls.back()).status, 303) << "the newest of the others still waits";
}

}  // namespace
}  // namespace platform::web
