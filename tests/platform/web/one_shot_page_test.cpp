#include "platform/web/one_shot_page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/loopback_http.h"
#include "tests/support/program_runner.h"

namespace platform::web {
namespace {

using namespace std::chrono_literals;

PageContent samplePage() {
  return PageContent{"<p>hello</p>", "text/html; charset=windows-1252", {{"Cache-Control", "no-store"}}};
}

// Fetches `url` from a Python child running as nobody; prints what it got.
std::string fetchAsNobody(const std::string& url) {
  const char* script = R"(
import sys, urllib.request
try:
    with urllib.request.urlopen(sys.argv[1], timeout=5) as r:
        print("status", r.status, r.read().decode("latin-1"))
except Exception as e:
    print("failed", type(e).__name__)
)";
  testsupport::ProgramOptions options;
  options.asNobody = true;
  return testsupport::runProgram({"/usr/bin/python3", "-c", script, url}, options).out;
}

TEST(OneShotPage, ServedOnceAtItsRandomPathThenClosed) {
  std::string why;
  auto page = OneShotPage::serve(samplePage(), 10s, &why);
  ASSERT_TRUE(page) << why;
  const std::string url = page->url();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  const std::string path = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(path.size(), 32u);
  EXPECT_EQ(path.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = OneShotPage::serve(samplePage(), 10s);
  EXPECT_NE(other->url().substr(other->url().rfind('/')), "/" + path) << "every page gets a fresh path";

  // A wrong path or another method does not use the page up.
  const std::string base = url.substr(0, url.rfind('/') + 1);
  EXPECT_EQ(testsupport::fetchLoopback(base + std::string(32, '0')).status, 404);
  EXPECT_EQ(testsupport::fetchLoopback(base).status, 404);
  EXPECT_EQ(page->state(), OneShotPage::State::Waiting);

  testsupport::HttpFetch first = testsupport::fetchLoopback(url);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "<p>hello</p>");
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=windows-1252");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_TRUE(page->waitUntilDone(2s));
  EXPECT_EQ(page->state(), OneShotPage::State::Served);

  testsupport::HttpFetch second = testsupport::fetchLoopback(url);
  EXPECT_FALSE(second.connected) << "the server is gone after the one fetch";
}

TEST(OneShotPage, AnotherUsersClientGetsNothing) {
  if (!testsupport::canRunAsNobody()) GTEST_SKIP() << "needs root to run a child as nobody";
  auto page = OneShotPage::serve(samplePage(), 20s);
  ASSERT_TRUE(page);
  const std::string seen = fetchAsNobody(page->url());
  EXPECT_EQ(seen.rfind("failed", 0), 0u) << seen;
  EXPECT_EQ(seen.find("hello"), std::string::npos);
  EXPECT_EQ(page->state(), OneShotPage::State::Waiting) << "the page still waits for its user";
  EXPECT_EQ(testsupport::fetchLoopback(page->url()).body, "<p>hello</p>");
}

TEST(OneShotPage, UnfetchedPageExpiresAndIdleClientsDoNotBlockIt) {
  auto page = OneShotPage::serve(samplePage(), 2s);
  ASSERT_TRUE(page);
  const std::string url = page->url();
  // A client that connects and never asks must not keep the page from its user.
  testsupport::HttpFetch stalled;
  std::thread idle([&] {
    const std::string port = url.substr(17, url.find('/', 17) - 17);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::this_thread::sleep_for(100ms);
    stalled = testsupport::fetchLoopback(url);
    ::close(fd);
  });
  idle.join();
  EXPECT_EQ(stalled.status, 200);

  auto unfetched = OneShotPage::serve(samplePage(), 300ms);
  EXPECT_TRUE(unfetched->waitUntilDone(3s));
  EXPECT_EQ(unfetched->state(), OneShotPage::State::Expired);
  EXPECT_FALSE(testsupport::fetchLoopback(unfetched->url()).connected);
}

}  // namespace
}  // namespace platform::web
