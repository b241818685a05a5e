#include "platform/web/http_post.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/loopback_http.h"

namespace platform::web {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpAnswer;
using testsupport::LoopbackHttpServer;

HttpPostOptions quick() {
  HttpPostOptions o;
  o.connectTimeout = 2000ms;
  o.totalTimeout = 1500ms;
  return o;
}

TEST(HttpPost, SendsTheBodyExactlyWithoutHeadersOfItsOwn) {
  LoopbackHttpServer server;
  server.start();
  server.setDefaultAnswer(HttpAnswer::ok("<Answer Access=\"Granted\"/>"));
  const std::string body = "<Lantix Version='1.0' >\xC3\xA9 & \r\n end\x01";
  HttpPostResult r = postText(server.baseUrl() + "/Public/APIs/EPC/AuthUser.asp", body, quick());
  ASSERT_TRUE(r.completed) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<Answer Access=\"Granted\"/>");
  ASSERT_EQ(server.requests().size(), 1u);
  const testsupport::HttpRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/Public/APIs/EPC/AuthUser.asp");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.header("Content-Length"), std::to_string(body.size()));
  bool found = true;
  req.header("Content-Type", &found);
  EXPECT_FALSE(found);
  req.header("Expect", &found);
  EXPECT_FALSE(found);
}

TEST(HttpPost, ErrorStatusesCompleteWithTheirBodyAndBrokenExchangesDoNot) {
  LoopbackHttpServer server;
  server.start();
  server.queueAnswer(HttpAnswer{500, "server error", {}, {}, false});
  HttpPostResult r = postText(server.baseUrl() + "/x", "b", quick());
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "server error");

  struct Case {
    const char* name;
    HttpAnswer answer;
  } cases[] = {
      {"slow", HttpAnswer::slow(5s, "late")},
      {"silent", HttpAnswer::none()},
      {"too long", HttpAnswer::ok(std::string((1 << 20) + 1, 'x'))},
  };
  for (const auto& c : cases) {
    server.queueAnswer(c.answer);
    const auto start = std::chrono::steady_clock::now();
    HttpPostResult f = postText(server.baseUrl() + "/x", "b", quick());
    EXPECT_FALSE(f.completed) << c.name;
    EXPECT_FALSE(f.error.empty()) << c.name;
    EXPECT_TRUE(f.body.empty()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms) << c.name << ": the total time-out holds";
  }
  // Exactly at the cap is still an answer.
  server.queueAnswer(HttpAnswer::ok(std::string(1 << 20, 'y')));
  EXPECT_TRUE(postText(server.baseUrl() + "/x", "b", quick()).completed);

  HttpPostResult refused =
      postText("http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + "/x", "b", quick());
  EXPECT_FALSE(refused.completed);
  EXPECT_FALSE(postText("ftp://127.0.0.1/x", "b", quick()).completed);
}

TEST(HttpPost, TlsPeersAreVerifiedAgainstTheGivenAuthorities) {
  LoopbackHttpServer server(LoopbackHttpServer::Transport::Tls);
  server.start();
  server.setDefaultAnswer(HttpAnswer::ok("secure"));
  HttpPostResult untrusted = postText(server.baseUrl() + "/a", "b", quick());
  EXPECT_FALSE(untrusted.completed);
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent to an unverified peer";

  HttpPostOptions o = quick();
  o.caFile = server.certificateFile().string();
  HttpPostResult trusted = postText(server.baseUrl() + "/a", "the body", o);
  ASSERT_TRUE(trusted.completed) << trusted.error;
  EXPECT_EQ(trusted.body, "secure");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "the body");
}

TEST(HttpPost, RedirectsStayWithinTheScheme) {
  LoopbackHttpServer target;
  target.start();
  target.setDefaultAnswer(HttpAnswer::ok("moved here"));
  LoopbackHttpServer server;
  server.start();
  server.queueAnswer(HttpAnswer{302, "", {{"Location", target.baseUrl() + "/new"}}, {}, false});
  HttpPostResult same = postText(server.baseUrl() + "/old", "b", quick());
  ASSERT_TRUE(same.completed) << same.error;
  EXPECT_EQ(same.body, "moved here");

  // From https to plain http is not followed: the credentials would leave in clear.
  LoopbackHttpServer tls(LoopbackHttpServer::Transport::Tls);
  tls.start();
  tls.queueAnswer(HttpAnswer{302, "", {{"Location", target.baseUrl() + "/clear"}}, {}, false});
  HttpPostOptions o = quick();
  o.caFile = tls.certificateFile().string();
  HttpPostResult down = postText(tls.baseUrl() + "/old", "b", o);
  EXPECT_FALSE(down.completed);
  for (const auto& r : target.requests()) EXPECT_NE(r.path, "/clear");
}

}  // namespace
}  // namespace platform::web
