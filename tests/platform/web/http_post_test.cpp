#include "platform/web/http_post.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "tests/support/loopback_http.h"

namespace platform::web {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpAnswer;
using testsupport::LoopbackHttpServer;

// For exchanges that must end by the total time-out.
HttpPostOptions quick() {
  HttpPostOptions o;
  o.connectTimeout = 2000ms;
  o.totalTimeout = 1500ms;
  return o;
}

// For exchanges that end by themselves, answered or refused: time-outs no loaded machine reaches.
HttpPostOptions patient() {
  HttpPostOptions o;
  o.connectTimeout = 60s;
  o.totalTimeout = 120s;
  return o;
}

TEST(HttpPost, SendsTheBodyExactlyWithoutHeadersOfItsOwn) {
  LoopbackHttpServer server;
  server.start();
  server.setDefaultAnswer(HttpAnswer::ok("<Answer Access=\"Granted\"/>"));
  const std::string body = "<Lantix Version='1.0' >\xC3\xA9 & \r\n end\x01";
  HttpPostResult r = postText(server.baseUrl() + "/Public/APIs/EPC/AuthUser.asp", body, patient());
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
  HttpPostResult r = postText(server.baseUrl() + "/x", "b", patient());
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "server error");

  // An answer that comes late or never ends the exchange at the total time-out (1.5 s): far sooner than the
  // late answer would come, even on a loaded machine.
  struct Case {
    const char* name;
    HttpAnswer answer;
    HttpPostOptions options;
    const char* error;
  } cases[] = {
      {"slow", HttpAnswer::slow(60s, "late"), quick(), ""},
      {"silent", HttpAnswer::none(), quick(), ""},
      {"too long", HttpAnswer::ok(std::string((1 << 20) + 1, 'x')), patient(), "longer than"},
  };
  for (const auto& c : cases) {
    server.queueAnswer(c.answer);
    const auto start = std::chrono::steady_clock::now();
    HttpPostResult f = postText(server.baseUrl() + "/x", "b", c.options);
    EXPECT_FALSE(f.completed) << c.name;
    EXPECT_FALSE(f.error.empty()) << c.name;
    EXPECT_NE(f.error.find(c.error), std::string::npos) << c.name << ": " << f.error;
    EXPECT_TRUE(f.body.empty()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name << ": the total time-out holds";
  }
  // Exactly at the cap is still an answer.
  server.queueAnswer(HttpAnswer::ok(std::string(1 << 20, 'y')));
  EXPECT_TRUE(postText(server.baseUrl() + "/x", "b", patient()).completed);

  HttpPostResult refused = postText(
      "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + "/x", "b", patient());
  EXPECT_FALSE(refused.completed);
  EXPECT_FALSE(postText("ftp://127.0.0.1/x", "b", patient()).completed);
}

TEST(HttpPost, TlsPeersAreVerifiedAgainstTheGivenAuthorities) {
  LoopbackHttpServer server(LoopbackHttpServer::Transport::Tls);
  server.start();
  server.setDefaultAnswer(HttpAnswer::ok("secure"));
  HttpPostResult untrusted = postText(server.baseUrl() + "/a", "b", patient());
  EXPECT_FALSE(untrusted.completed);
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent to an unverified peer";

  HttpPostOptions o = patient();
  o.caFile = server.certificateFile().string();
  HttpPostResult trusted = postText(server.baseUrl() + "/a", "the body", o);
  ASSERT_TRUE(trusted.completed) << trusted.error;
  EXPECT_EQ(trusted.body, "secure");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "the body");
}

// A client that hangs up in the middle of a long answer (here: past its answer limit) leaves the TLS peer
// writing to a reset socket through the TLS library's own writes; neither side ends the program by SIGPIPE.
TEST(HttpPost, AClientThatHangsUpOnALongTlsAnswerEndsNoProgram) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test needs SIGPIPE's default action";
  LoopbackHttpServer server(LoopbackHttpServer::Transport::Tls);
  server.start();
  server.setDefaultAnswer(HttpAnswer::ok(std::string(16 << 20, 'a')));
  HttpPostOptions o = patient();
  o.caFile = server.certificateFile().string();
  o.maxAnswerBytes = 1000;
  for (int round = 0; round < 3; ++round) {
    HttpPostResult r = postText(server.baseUrl() + "/long", "b", o);
    EXPECT_FALSE(r.completed);
    EXPECT_NE(r.error.find("longer than 1000 bytes"), std::string::npos) << r.error;
  }
  ASSERT_TRUE(server.waitForRequests(3, std::chrono::seconds(30)));
  server.stop();  // joins the connections' threads, which by now have written into the reset sockets
}

// The test server stopped while one of its TLS connections is still writing a long answer to a client that
// reads nothing: stop() shuts that socket down under the blocked write, which then fails quietly.
TEST(HttpPost, AServerStoppedUnderALongTlsAnswerEndsNoProgram) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test needs SIGPIPE's default action";
  LoopbackHttpServer server(LoopbackHttpServer::Transport::Tls);
  server.start();
  server.setDefaultAnswer(HttpAnswer::ok(std::string(16 << 20, 'a')));
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(ctx);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  const std::string request = "POST /long HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb";
  ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
  server.stop();
  ::close(fd);
}

// The body carries credentials: a redirect is followed once, to the same scheme, host and port, and no
// further; the body never reaches a host the caller did not name.
TEST(HttpPost, RedirectsAreFollowedOnlyOnceToTheSameOrigin) {
  LoopbackHttpServer server;
  server.start();
  server.setDefaultAnswer(HttpAnswer::ok("at the origin"));
  LoopbackHttpServer other;
  other.start();
  other.setDefaultAnswer(HttpAnswer::ok("elsewhere"));
  const std::string sameHost = server.baseUrl() + "/new";
  const std::string otherPort = other.baseUrl() + "/new";
  const std::string otherHost = "http://localhost:" + std::to_string(server.port()) + "/new";
  struct Case {
    int status;
    std::string location;
    bool followed;
  } cases[] = {
      {301, sameHost, true},   {302, sameHost, true},   {307, sameHost, true},   {308, sameHost, true},
      {303, "/new", true},     {301, otherPort, false}, {302, otherPort, false}, {307, otherPort, false},
      {308, otherPort, false}, {307, otherHost, false}, {308, otherHost, false},
  };
  for (const Case& c : cases) {
    const std::size_t before = server.requests().size();
    server.queueAnswer(HttpAnswer{c.status, "", {{"Location", c.location}}, {}, false});
    HttpPostResult r = postText(server.baseUrl() + "/old", "UserID='u' Password='pw'", patient());
    const auto requests = server.requests();
    EXPECT_EQ(r.completed, c.followed) << c.status << " " << c.location << ": " << r.error;
    if (c.followed) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "at the origin");
      ASSERT_EQ(requests.size(), before + 2) << c.status;
      EXPECT_EQ(requests.back().method, "POST");
      EXPECT_EQ(requests.back().path, "/new");
      EXPECT_EQ(requests.back().body, "UserID='u' Password='pw'");
    } else {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(requests.size(), before + 1) << c.status << " " << c.location;
    }
  }
  EXPECT_TRUE(other.requests().empty()) << "nothing reached another port";

  // A second redirect, even to the same origin, is not followed.
  server.queueAnswer(HttpAnswer{307, "", {{"Location", sameHost}}, {}, false});
  server.queueAnswer(HttpAnswer{307, "", {{"Location", sameHost}}, {}, false});
  EXPECT_FALSE(postText(server.baseUrl() + "/old", "b", patient()).completed);

  // From https to plain http is another scheme.
  LoopbackHttpServer tls(LoopbackHttpServer::Transport::Tls);
  tls.start();
  tls.queueAnswer(HttpAnswer{307, "", {{"Location", other.baseUrl() + "/clear"}}, {}, false});
  HttpPostOptions o = patient();
  o.caFile = tls.certificateFile().string();
  EXPECT_FALSE(postText(tls.baseUrl() + "/old", "b", o).completed);
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpPost, SchemesAreAcceptedInAnyLetterCase) {
  LoopbackHttpServer server;
  server.start();
  server.setDefaultAnswer(HttpAnswer::ok("ok"));
  const std::string rest = server.hostPort() + "/x";
  for (const std::string scheme : {"http://", "HTTP://", "HtTp://"}) {
    HttpPostResult r = postText(scheme + rest, "b", patient());
    EXPECT_TRUE(r.completed) << scheme << ": " << r.error;
    EXPECT_EQ(r.body, "ok") << scheme;
  }
  for (const std::string url : {"file:///etc/passwd", "FILE:///etc/passwd", "javascript:alert(1)"}) {
    EXPECT_FALSE(postText(url, "b", patient()).completed) << url;
  }
}

// Answers as a Windows service may send them: UTF-16 in either byte order, marked or named by the header.
TEST(HttpPost, AnswerTextDecodesUtf16ByMarkOrCharset) {
  const std::string text = "<r Access=\"Granted\"/> \xC3\xA9";
  const std::u16string units = u"<r Access=\"Granted\"/> \u00E9";
  std::string le, be;
  for (char16_t u : units) {
    le += static_cast<char>(u & 0xFF);
    le += static_cast<char>(u >> 8);
    be += static_cast<char>(u >> 8);
    be += static_cast<char>(u & 0xFF);
  }
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"UTF-8", text, "text/xml; charset=utf-8"},
      {"UTF-8 unnamed", text, ""},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + text, "text/xml"},
      {"UTF-16LE with mark", "\xFF\xFE" + le, "text/xml"},
      {"UTF-16LE with mark and charset", "\xFF\xFE" + le, "text/xml; charset=UTF-16"},
      {"UTF-16LE by charset", le, "text/xml; charset=utf-16le"},
      {"UTF-16LE by utf-16 charset", le, "text/xml; Charset=\"UTF-16\""},
      {"UTF-16LE unnamed", le, ""},
      {"UTF-16BE with mark", "\xFE\xFF" + be, "text/xml"},
      {"UTF-16BE with mark and charset", "\xFE\xFF" + be, "text/xml; charset=utf-16"},
      {"UTF-16BE by charset", be, "text/xml; charset=UTF-16BE"},
      {"UTF-16BE by utf-16 charset", be, "text/xml;charset=utf-16"},
      {"UTF-16BE unnamed", be, ""},
  };
  for (const Case& c : cases) {
    HttpPostResult r;
    r.completed = true;
    r.body = c.body;
    r.contentType = c.contentType;
    EXPECT_EQ(answerText(r), text) << c.name;
  }
}

}  // namespace
}  // namespace platform::web
