/*
 * Drives cD2DLink against a loopback HTTP server and a fake opener, so no real service or browser
 * is involved. AuthUser posts its request itself and maps the answer to an int16_t code. Locator
 * instead hands the request to a BrowserPoster, which serves a local page that the opener is
 * started on; the service is then reached through that page rather than by the test process. Every
 * note the link reports is collected by the fixture and checked for the password after each test.
 * The last test covers versionText and the link's fixed info methods.
 */
#include "locator/d2d_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "locator/lantix_request.h"
#include "platform/system/code_page.h"
#include "platform/web/browser_post.h"
#include "tests/support/fake_opener.h"
#include "tests/support/loopback_http.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_locale.h"
#include "tests/support/wait_until.h"

namespace bremsa {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeOpener;
using testsupport::HttpAnswer;
using testsupport::LoopbackHttpServer;
using testsupport::OpenedLink;

// The apostrophe, ampersand and angle brackets exercise XML escaping in the request body. TearDown
// searches the notes for the "Pa55" prefix.
constexpr const char* kPassword = "Pa55'word&<x>";

// A link against a loopback service, with the notes it writes kept for inspection.
class LinkFixture : public ::testing::Test {
 protected:
  // The server must be started before hostPort is read. The fake opener's path takes the place of
  // a browser command.
  void SetUp() override {
    server_.start();
    settings_.host = server_.hostPort();
    settings_.scheme = "http";
    // Exchanges end by themselves, answered or refused; only the table's late answers wait for a time-out.
    settings_.connectTimeout = 60s;
    settings_.totalTimeout = 120s;
    settings_.pageWait = 10s;
    settings_.opener = opener_.path().string();
  }
  void TearDown() override {
    for (const auto& n : notes_)
      EXPECT_EQ(n.find("Pa55"), std::string::npos) << "a note shows the password: " << n;
  }

  // A fresh cD2DLink is built from the current settings_ on every call, so a test may change
  // settings_ between calls. All links share browser_, so pages still waiting carry over from one
  // call to the next.
  cD2DLink link() {
    return cD2DLink(settings_, browser_, [this](const std::string& t) { notes_.push_back(t); });
  }
  // An empty server argument makes the link fall back to settings_.host.
  int16_t auth(const std::string& server = "", const std::string& user = "dealer1",
               const std::string& pwd = kPassword) {
    return link().AuthUser(server, user, pwd, "EPC5", "5.2");
  }
  int16_t locate(const std::string& params, const std::string& server = "", int16_t oem = 3) {
    return link().Locator(server, "dealer1", kPassword, oem, "EPC5", "5.2", params);
  }

  LoopbackHttpServer server_;
  FakeOpener opener_;
  BremsaSettings settings_;
  platform::web::BrowserPoster browser_;
  std::vector<std::string> notes_;
};

// Only the exact, case-sensitive text Access="Granted" in double quotes grants access, and it may
// appear anywhere in the body. A non-2xx status fails even with a granting body, and an empty body
// gives kEmptyAnswer.
TEST_F(LinkFixture, AuthUserAnswerTable) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    int16_t want;
  } cases[] = {
      {"granted", HttpAnswer::ok("<Lantix><Response Access=\"Granted\" /></Lantix>"), kSuccess},
      {"granted anywhere", HttpAnswer::ok("xx Access=\"Granted\""), kSuccess},
      {"other letter case", HttpAnswer::ok("<Response access=\"granted\"/>"), kAccessNotGranted},
      {"single quotes", HttpAnswer::ok("<Response Access='Granted'/>"), kAccessNotGranted},
      {"denied", HttpAnswer::ok("<Response Access=\"Denied\"/>"), kAccessNotGranted},
      {"empty", HttpAnswer::ok(""), kEmptyAnswer},
      {"server error with a granting body", HttpAnswer{500, "Access=\"Granted\"", {}, {}, false},
       kRunTimeFailure},
      {"not found", HttpAnswer{404, "no such page", {}, {}, false}, kRunTimeFailure},
      {"slow", HttpAnswer::slow(60s, "Access=\"Granted\""), kRunTimeFailure},
      {"no answer", HttpAnswer::none(), kRunTimeFailure},
  };
  for (const auto& c : cases) {
    server_.queueAnswer(c.answer);
    // Both a silent answer and a delayed one count as late. Only these need the short total
    // time-out.
    const bool late = c.answer.silent || c.answer.delay.count() > 0;
    // A late answer ends the exchange at a total time-out of a second, far sooner than it would come.
    settings_.totalTimeout = late ? 1000ms : 120000ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(auth(), c.want) << c.name;
    if (late) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name << ": the time-out holds";
    }
  }
  // The total time-out is restored first so that the refused connect below fails on its own, not
  // by time-out.
  settings_.totalTimeout = 120s;
  // Nothing listens on this port, so the connection is refused and maps to kRunTimeFailure.
  settings_.host = "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
  EXPECT_EQ(auth(), kRunTimeFailure) << "refused";
}

// The answer as UTF-16 bytes in either byte order.
std::string utf16(const std::string& ascii, bool bigEndian) {
  // Each ASCII byte is paired with a zero byte. "A" gives 'A','\0' in little-endian order and
  // '\0','A' in big-endian order; the result is only correct for ASCII input.
  std::string out;
  for (char c : ascii) {
    out += bigEndian ? '\0' : c;
    out += bigEndian ? c : '\0';
  }
  return out;
}

HttpAnswer typed(std::string body, const std::string& contentType) {
  HttpAnswer a = HttpAnswer::ok(std::move(body));
  // An empty type adds no header, so the "no charset" case must be judged from the byte-order mark
  // alone.
  if (!contentType.empty()) a.headers.push_back({"Content-Type", contentType});
  return a;
}

// The body is decoded by its byte-order mark or its charset before the Granted search, so UTF-16
// bodies match like UTF-8 ones. A body that is only a mark decodes to empty text and gives
// kEmptyAnswer.
TEST_F(LinkFixture, AuthUserJudgesUtf16AnswersAsText) {
  const std::string granted = "<Lantix><Response Access=\"Granted\" /></Lantix>";
  const std::string denied = "<Lantix><Response Access=\"Denied\" /></Lantix>";
  struct Case {
    const char* name;
    HttpAnswer answer;
    int16_t want;
  } cases[] = {
      {"UTF-8", typed(granted, "text/xml; charset=utf-8"), kSuccess},
      {"UTF-8 with mark", typed("\xEF\xBB\xBF" + granted, "text/xml"), kSuccess},
      {"UTF-16LE with mark", typed("\xFF\xFE" + utf16(granted, false), "text/xml; charset=utf-16"), kSuccess},
      {"UTF-16LE with mark, no charset", typed("\xFF\xFE" + utf16(granted, false), ""), kSuccess},
      {"UTF-16LE without mark", typed(utf16(granted, false), "text/xml; charset=UTF-16LE"), kSuccess},
      {"UTF-16BE with mark", typed("\xFE\xFF" + utf16(granted, true), "text/xml; charset=utf-16"), kSuccess},
      {"UTF-16BE without mark", typed(utf16(granted, true), "text/xml; charset=utf-16be"), kSuccess},
      {"UTF-16LE denied", typed("\xFF\xFE" + utf16(denied, false), "text/xml; charset=utf-16"),
       kAccessNotGranted},
      {"UTF-16BE other letter case",
       typed(utf16("<r access=\"granted\"/>", true), "text/xml; charset=utf-16be"), kAccessNotGranted},
      {"only a mark", typed("\xFF\xFE", "text/xml; charset=utf-16"), kEmptyAnswer},
  };
  for (const auto& c : cases) {
    server_.queueAnswer(c.answer);
    EXPECT_EQ(auth(), c.want) << c.name;
  }
}

// The request carries the password: a redirect to anywhere but the named host is the run-time failure, and
// the body does not follow it there.
TEST_F(LinkFixture, AuthUserSendsCredentialsOnlyToTheNamedHost) {
  LoopbackHttpServer elsewhere;
  elsewhere.start();
  elsewhere.setDefaultAnswer(HttpAnswer::ok("Access=\"Granted\""));
  server_.setDefaultAnswer(HttpAnswer::ok("Access=\"Granted\""));
  // The redirect target keeps the same host and port as the settings and changes only the path.
  const std::string same = "http://" + server_.hostPort() + "/Public/APIs/EPC/Moved.asp";
  struct Case {
    int status;
    std::string location;
    int16_t want;
  } cases[] = {
      {301, same, kSuccess},
      {302, same, kSuccess},
      {307, same, kSuccess},
      {308, same, kSuccess},
      {301, elsewhere.baseUrl() + "/steal", kRunTimeFailure},
      {302, elsewhere.baseUrl() + "/steal", kRunTimeFailure},
      {307, elsewhere.baseUrl() + "/steal", kRunTimeFailure},
      {308, elsewhere.baseUrl() + "/steal", kRunTimeFailure},
      {307, "http://localhost:" + std::to_string(server_.port()) + "/steal", kRunTimeFailure},
  };
  // Each case queues one redirect answer. A followed request to server_ then gets its default
  // granting answer.
  for (const auto& c : cases) {
    const std::size_t before = server_.requests().size();
    server_.queueAnswer(HttpAnswer{c.status, "", {{"Location", c.location}}, {}, false});
    EXPECT_EQ(auth(), c.want) << c.status << " " << c.location;
    const auto requests = server_.requests();
    if (c.want == kSuccess) {
      // A followed redirect makes exactly two requests. The second goes to the new path and still
      // carries the Password attribute, for 301 and 302 as well as 307 and 308.
      ASSERT_EQ(requests.size(), before + 2);
      EXPECT_EQ(requests.back().path, "/Public/APIs/EPC/Moved.asp");
      EXPECT_NE(requests.back().body.find("Password="), std::string::npos);
    } else {
      // A redirect to another host or port is not followed, and neither is the same port named as
      // localhost instead of the configured address. Only the first request reaches server_.
      EXPECT_EQ(requests.size(), before + 1) << c.status << " " << c.location;
      for (std::size_t i = before; i < requests.size(); ++i) EXPECT_NE(requests[i].path, "/steal");
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the password reached another host";
}

TEST_F(LinkFixture, AuthUserSendsTheRequestAsItsBodyAndNothingWithoutCredentials) {
  server_.setDefaultAnswer(HttpAnswer::ok("Access=\"Granted\""));
  ASSERT_EQ(auth(), kSuccess);
  ASSERT_EQ(server_.requests().size(), 1u);
  // The request is copied out before later calls add more.
  const testsupport::HttpRequest req = server_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/Public/APIs/EPC/AuthUser.asp");
  // Attributes are single-quoted, and the password is escaped as &apos;, &amp;, &lt; and &gt;. The
  // company ID and ReqBy come from the BremsaSettings defaults.
  EXPECT_EQ(req.body,
            "<Lantix Version='1.0' ><Requestor Source='EPC' Marvoy3PICompanyID='207-8KT-M35' "
            "Marvoy3PIProdID='EPC5' Marvoy3PIProdVer='5.2' /><Request Action='AuthUser' ReqBy='Veltrane'/>"
            "<Login UserID='dealer1' Password='Pa55&apos;word&amp;&lt;x&gt;' /></Lantix>");
  bool found = true;
  // The lookup reports through found whether the header was present. Here no Content-Type header
  // was sent.
  req.header("Content-Type", &found);
  EXPECT_FALSE(found);

  // Non-ASCII text goes out as UTF-8.
  ASSERT_EQ(link().AuthUser("", "J\xC3\xBCrgen", "pw", "EPC5", "5.2"), kSuccess);
  EXPECT_NE(server_.requests().back().body.find("UserID='J\xC3\xBCrgen'"), std::string::npos);

  // An empty user or password gives kNoCredentials, and neither call reaches the server.
  EXPECT_EQ(auth("", "", kPassword), kNoCredentials);
  EXPECT_EQ(auth("", "dealer1", ""), kNoCredentials);
  settings_.host.clear();
  // The link fails without sending when no host is set anywhere, or when the ServerName holds a
  // slash and query. The count stays at the two earlier successful posts.
  EXPECT_EQ(auth(""), kRunTimeFailure) << "no host anywhere: nothing is sent";
  EXPECT_EQ(auth("evil.example/steal?x="), kRunTimeFailure);
  EXPECT_EQ(server_.requests().size(), 2u);

  // The caller's ServerName wins over the settings.
  EXPECT_EQ(auth(server_.hostPort()), kSuccess);
  EXPECT_EQ(server_.requests().size(), 3u);
}

// The TLS loopback's certificate is not trusted by default, so the first call fails before any
// request arrives. Naming that certificate in caFile makes the same call succeed.
TEST_F(LinkFixture, AuthUserOverHttpsTrustsOnlyTheConfiguredAuthorities) {
  LoopbackHttpServer tls(LoopbackHttpServer::Transport::Tls);
  tls.start();
  tls.setDefaultAnswer(HttpAnswer::ok("Access=\"Granted\""));
  settings_.host = tls.hostPort();
  settings_.scheme = "https";
  EXPECT_EQ(auth(), kRunTimeFailure);
  EXPECT_TRUE(tls.requests().empty());
  settings_.caFile = tls.certificateFile().string();
  EXPECT_EQ(auth(), kSuccess);
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_NE(tls.requests()[0].body.find("Password='Pa55"), std::string::npos);
}

TEST_F(LinkFixture, LocatorPostsTheListThroughTheBrowserOnce) {
  // The description holds ü and €, which windows-1252 has, and a CJK character, which it lacks.
  // Only the last one comes back as '?' after the round trip.
  const std::string params =
      "A1\x01X2\x02"
      "Fl\xC3\xBCssigkeit \xE2\x82\xAC \xE6\x97\xA5\x02"
      "3\x01";
  ASSERT_EQ(locate(params, "", 5), kSuccess);
  OpenedLink opened;
  // waitForRun yields the opener's single run. Its arguments hold only the page address, and the
  // form attributes are read from the page it fetched.
  ASSERT_TRUE(opener_.waitForRun(&opened));
  ASSERT_EQ(opened.status, 200) << opened.fetchError;
  ASSERT_EQ(opened.args.size(), 1u);
  EXPECT_EQ(opened.args[0].find("Pa55"), std::string::npos) << "the command line holds only the page address";
  EXPECT_EQ(opened.form["action"], "http://" + server_.hostPort() + "/Public/APIs/EPC/MarvoyListener.asp");
  EXPECT_EQ(opened.form["method"], "post");
  EXPECT_EQ(opened.form["accept-charset"], "windows-1252");
  const std::string request = locatorRequest({"207-8KT-M35", "Veltrane"}, "EPC5", "5.2", "dealer1", kPassword,
                                             99, parseParts(params));
  // The value the browser posts: the request as the code page holds it.
  const std::string expected =
      platform::system::toUtf8(platform::system::fromUtf8(request, "windows-1252"), "windows-1252");
  EXPECT_EQ(opened.fields["strLantix_XML"], expected);
  EXPECT_NE(expected.find("Desc='Fl\xC3\xBCssigkeit \xE2\x82\xAC ?'"), std::string::npos);
  EXPECT_NE(expected.find("OEMID='99'"), std::string::npos);
  // The browser may have the page before the page's thread has closed its socket behind it: once the page is
  // no longer waiting, a second fetch finds nobody listening.
  EXPECT_TRUE(testsupport::waitUntil([&] { return browser_.pendingPages() == 0; }))
      << "the fetched page stays";
  EXPECT_FALSE(testsupport::fetchLoopback(browser_.lastPageUrl()).connected) << "a second fetch is refused";
  // Locator never contacts the service itself: server_ records no request.
  EXPECT_TRUE(server_.requests().empty()) << "the service is reached by the browser, not by us";
}

// The opener only records the address, so the page is still waiting when a child running as nobody
// tries it. That fetch must fail, the page stays pending, and the owning user's fetch then gets
// status 200 with the form.
TEST_F(LinkFixture, LocatorPageIsRefusedToAnotherUser) {
  if (!testsupport::canRunAsNobody()) GTEST_SKIP() << "needs root to run a child as nobody";
  FakeOpener recorder(FakeOpener::Mode::RecordOnly);
  settings_.opener = recorder.path().string();
  ASSERT_EQ(locate("A1"), kSuccess);
  OpenedLink opened;
  ASSERT_TRUE(recorder.waitForRun(&opened));
  testsupport::ProgramOptions asNobody;
  asNobody.asNobody = true;
  const auto run = testsupport::runProgram(
      {"/usr/bin/python3", "-c",
       "import sys, urllib.request\ntry:\n print(urllib.request.urlopen(sys.argv[1], timeout=5).read())\n"
       "except Exception as e:\n print('failed', type(e).__name__)\n",
       opened.args.at(0)},
      asNobody);
  // rfind with position 0 returns 0 only when the output starts with "failed".
  EXPECT_EQ(run.out.rfind("failed", 0), 0u) << run.out;
  EXPECT_EQ(browser_.pendingPages(), 1u);
  testsupport::HttpFetch own = testsupport::fetchLoopback(opened.args.at(0));
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find("strLantix_XML"), std::string::npos);
}

TEST_F(LinkFixture, LocatorFailures) {
  // Empty input, blanks, separators alone and field-only text all give kNoParts before the opener
  // is ever run.
  EXPECT_EQ(locate(""), kNoParts);
  EXPECT_EQ(locate("   "), kNoParts);
  EXPECT_EQ(locate("\x01 \x01"), kNoParts);
  EXPECT_EQ(locate("A\x02"
                   "b\x02"
                   "c\x02"
                   "d"),
            kNoParts)
      << "no record makes a part record";
  EXPECT_EQ(opener_.runs(), 0);

  EXPECT_EQ(locate("A1", "bad host/x"), kRunTimeFailure);
  std::string huge;
  // 2000 records of at least fourteen characters each make a request longer than the form encoder
  // accepts.
  for (int i = 0; i < 2000; ++i) huge += "PART-NUMBER-" + std::to_string(i) + "\x01";
  EXPECT_EQ(locate(huge), kRunTimeFailure) << "longer than the form encoder takes";
  settings_.host.clear();
  EXPECT_EQ(locate("A1"), kRunTimeFailure);
  settings_.host = server_.hostPort();

  // A missing opener, or one that exits with failure, gives kNoBrowser. Its page is withdrawn, so
  // no page stays pending.
  settings_.opener = "/nonexistent/opener";
  EXPECT_EQ(locate("A1"), kNoBrowser);
  settings_.opener = "/bin/false";  // fails at once
  EXPECT_EQ(locate("A1"), kNoBrowser);
  EXPECT_EQ(browser_.pendingPages(), 0u);
  EXPECT_EQ(opener_.runs(), 0);

  // Pages nobody fetches: beyond the bound the list is not posted, and the note says why.
  // Refused only while every page is younger than a second (an older one is given up to make room), so the
  // time is taken before the first: on a loaded machine making them can take longer.
  settings_.opener = "/bin/true";
  // /bin/true exits at once without fetching, so each success leaves one more page pending. After
  // kMaxPendingPages of them, the next post is refused with the note below.
  const auto made = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < platform::web::BrowserPoster::kMaxPendingPages; ++i)
    EXPECT_EQ(locate("A1"), kSuccess);
  notes_.clear();
  const int result = locate("A1");
  // The refusal only holds while every page is younger than kFloodAge, so the test is skipped when
  // making the pages took that long.
  if (std::chrono::steady_clock::now() - made >= platform::web::BrowserPoster::kFloodAge)
    GTEST_SKIP() << "the machine took more than a second for the pages";
  EXPECT_EQ(result, kRunTimeFailure);
  EXPECT_EQ(notes_,
            (std::vector<std::string>{"the parts list could not be posted: 16 pages are waiting to be "
                                      "fetched already, the most that may wait at once"}));
}

TEST(D2DLinkInfo, VersionPathAndTest) {
  // The three numbers are joined as digits and divided by 100, dropping trailing zeros: 1,0,14
  // gives 1014 and "10.14", 2,1,0 gives 210 and "2.1", and 1,0,0 gives 100 and "1".
  EXPECT_EQ(versionText(1, 0, 14), "10.14");
  EXPECT_EQ(versionText(2, 1, 0), "2.1");
  EXPECT_EQ(versionText(1, 0, 0), "1");
  EXPECT_EQ(versionText(3, 12, 105), "3121.05");  // 312105 / 100

  testsupport::TempDir dir;
  // A locale with a comma as decimal point is built in the temporary directory and found through
  // LOCPATH. versionText follows LC_NUMERIC, so the C locale is restored before the checks that
  // expect a dot.
  ASSERT_TRUE(testsupport::buildNumericLocale(dir.path(), "xx_COMMA",
                                              "decimal_point \"<U002C>\"\n"
                                              "thousands_sep \"<U002E>\"\ngrouping 3\n"));
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "xx_COMMA"), nullptr);
  EXPECT_EQ(versionText(1, 0, 14), "10,14") << "the system's number format";
  std::setlocale(LC_NUMERIC, "C");
  ::unsetenv("LOCPATH");

  BremsaSettings settings;
  platform::web::BrowserPoster browser;
  // No note callback is given here. GetPath must name the directory holding the test_locator
  // executable, without a trailing slash.
  cD2DLink link(settings, browser);
  EXPECT_EQ(link.IsSUCCEEDED(), "TEST SUCCEEDED");
  EXPECT_EQ(link.GetVersion(), "10.14");
  const std::string path = link.GetPath();
  EXPECT_FALSE(path.empty());
  EXPECT_NE(path.back(), '/');
  EXPECT_TRUE(std::filesystem::exists(path + "/test_locator"));
}

}  // namespace
}  // namespace bremsa
