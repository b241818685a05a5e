#include "platform/web/one_shot_page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_http.h"
#include "tests/support/program_runner.h"
#include "tests/support/wait_until.h"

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

// Connects to the page's server and asks for the page; the socket, or -1.
int requestPage(const std::string& url) {
  const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + url.substr(url.rfind('/')) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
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
  EXPECT_TRUE(page->waitUntilDone(testsupport::kPatientWait));
  EXPECT_EQ(page->state(), OneShotPage::State::Served);

  testsupport::HttpFetch second = testsupport::fetchLoopback(url);
  EXPECT_FALSE(second.connected) << "the server is gone after the one fetch";
}

// The listener closes before the page's first byte goes out, not after its last: a client that connects
// while a large page is still being sent is refused, as one that connects afterwards.
TEST(OneShotPage, NoSecondClientConnectsWhileThePageGoesOut) {
  const std::string body(16 << 20, 'p');  // far more than the sockets buffer
  auto page = OneShotPage::serve(PageContent{body, "text/plain", {}}, 30s);
  ASSERT_TRUE(page);
  const std::string url = page->url();
  const int fd = requestPage(url);
  ASSERT_GE(fd, 0);
  std::string in;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the page has begun to go out and is far from done
  ASSERT_GT(n, 0);
  in.append(buf, static_cast<std::size_t>(n));

  EXPECT_FALSE(testsupport::fetchLoopback(url, 2s).connected) << "a second client while the page goes out";

  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(in.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(in.size() - in.find("\r\n\r\n") - 4, body.size()) << "the first client gets the whole page";
  EXPECT_TRUE(page->waitUntilDone(testsupport::kPatientWait));
  EXPECT_EQ(page->state(), OneShotPage::State::Served);
}

// A browser that hangs up while a large page goes out ends that page's sending with a failed write; the
// program, which may not ignore SIGPIPE, lives on. Hanging up right after the request leaves the socket
// half closed, so the page's writes run into the reset that the browser's end answers them with.
TEST(OneShotPage, AClientThatHangsUpMidPageEndsTheSendingNotTheProgram) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test needs SIGPIPE's default action";
  for (const bool readFirst : {false, true}) {
    const std::string body(16 << 20, 'p');
    auto page = OneShotPage::serve(PageContent{body, "text/plain", {}}, 30s);
    ASSERT_TRUE(page);
    const std::string url = page->url();
    const int fd = requestPage(url);
    ASSERT_GE(fd, 0);
    if (readFirst) {
      char buf[65536];
      ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0) << "the page has begun to go out";
      const linger reset{1, 0};
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }
    ::close(fd);
    EXPECT_TRUE(page->waitUntilDone(30s)) << (readFirst ? "reset mid-page" : "closed after the request");
  }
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
  EXPECT_TRUE(unfetched->waitUntilDone(testsupport::kPatientWait));
  EXPECT_EQ(unfetched->state(), OneShotPage::State::Expired);
  EXPECT_FALSE(testsupport::fetchLoopback(unfetched->url()).connected);
}

// CPU time this process has used.
std::chrono::microseconds cpuTime() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// A client that arrives while the process has no descriptor to spare waits in the backlog: the page waits
// for a descriptor without spinning on the failing accept, and serves the client once one is free.
TEST(OneShotPage, NoDescriptorToAcceptWithIsWaitedOutWithoutSpinning) {
  auto page = OneShotPage::serve(samplePage(), 20s);
  ASSERT_TRUE(page);
  const std::string url = page->url();
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but the one the client needs.
  std::vector<int> held;
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /" + url.substr(url.rfind('/') + 1) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));

  const auto before = cpuTime();
  std::this_thread::sleep_for(1s);
  const auto used = cpuTime() - before;
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(used, 150ms) << "the page spun on accept while no descriptor was free";

  // A descriptor is free again: the waiting client gets the page.
  std::string answer;
  char buf[4096];
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(testsupport::kPatientWait).count(), 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(client);
  EXPECT_NE(answer.find("<p>hello</p>"), std::string::npos) << answer;
  EXPECT_TRUE(page->waitUntilDone(testsupport::kPatientWait));
  EXPECT_EQ(page->state(), OneShotPage::State::Served);
}

}  // namespace
}  // namespace platform::web
