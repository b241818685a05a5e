// The Parlo link: the encrypted password against the openssl command, the link's layout and limit, the
// escapes, the date token, and opening the link through a fake opener.

#include "locator/parlo_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/web/browser_post.h"
#include "tests/support/fake_opener.h"
#include "tests/support/loopback_http.h"
#include "tests/support/openssl_vectors.h"
#include "tests/support/private_env.h"
#include "tests/support/wait_until.h"

namespace bremsa {
namespace {

// "{# : bulletin #}" in hexadecimal (xxd -p), and the IV setting's default.
constexpr const char* kKeyHex = "7B23203A2062756C6C6574696E20237D";
// The value expected as the default of settings.aesIv; the tests also hand it to the openssl
// helper as the IV.
constexpr const char* kIvHex = "3C6A19E0B7D24F58A1E9063DC7B2F4A1";
constexpr const char* kServer = "https://parlo.example.test/Search.aspx";

// The day every cParlo here takes as today, so the link's date token is fixed: with the default
// epoch it gives D=29844.
ParloDate fixedDay() {
  return {2026, 12, 14};
}

class ParloTest : public ::testing::Test {
 protected:
  BremsaSettings settings;
  std::vector<std::string> logged;
  platform::web::BrowserPoster browser;
  // Built over the fixture's settings and logger. Tests change settings after construction and
  // expect the change to count, so each call must read them afresh.
  cParlo parlo{settings, browser, [this](const std::string& t) { logged.push_back(t); }, fixedDay};

  // The link with no parts, for `user` and `pwd`.
  std::string emptyLink(const std::string& user = "dealer", const std::string& pwd = "pw") {
    // A separate cParlo with no logger, so building the reference link leaves the fixture's parlo
    // and its log untouched.
    cParlo other(settings, browser, {}, fixedDay);
    EXPECT_EQ(other.ParloLocator(kServer, user, pwd, ""), kParloAllSent);
    return other.GetParloURL();
  }
};

TEST_F(ParloTest, EncryptedPasswordMatchesTheOpensslCommand) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string ansi;  // its windows-1252 bytes
    std::size_t base64Length;
  } cases[] = {
      {"empty: one padding block", "", "", 24},
      {"secret", "secret", "secret", 24},
      {"16 bytes: a whole second block", "0123456789abcdef", "0123456789abcdef", 44},
      {"windows-1252", "P\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC", "P\xE4ssw\xF6rd\x80", 24},
  };
  // Each case encrypts the windows-1252 bytes with AES-128-CBC and padding under the default key
  // and IV, then applies base64. One 16-byte block gives 24 characters, so the empty and 9-byte
  // passwords give 24. Sixteen bytes add a whole padding block: 32 bytes give 44 characters.
  for (const Case& c : cases) {
    const std::string expected =
        testsupport::opensslBase64(testsupport::opensslAes128Cbc(c.ansi, kKeyHex, kIvHex, true));
    EXPECT_EQ(parlo.EncryptPassword(c.utf8), expected) << c.name;
    EXPECT_EQ(expected.size(), c.base64Length) << c.name;
  }
  // The empty password's "==" is sent escaped, straight before the D key.
  ASSERT_EQ(parlo.ParloLocator(kServer, "dealer", "", ""), kParloAllSent);
  const std::string empty =
      testsupport::opensslBase64(testsupport::opensslAes128Cbc("", kKeyHex, kIvHex, true));
  const std::string url = parlo.GetParloURL();
  // One block's base64 ends in "==", which must reach the link escaped as %3D%3D straight before
  // &D=.
  EXPECT_NE(url.find("%3D%3D&D="), std::string::npos) << url;
  // The layout is the server, ?N= user, &P= escaped password, &D= date token, and &A=search, with
  // nothing after &S= when there are no parts.
  EXPECT_EQ(url, std::string(kServer) + "?N=dealer&P=" + parlo.EscapeUrlText(empty) + "&D=29844&A=search&S=");
}

TEST_F(ParloTest, PadHexBlockAddsOneToSixteenBytes) {
  struct Case {
    std::size_t bytes;
    std::string added;
  } cases[] = {
      {0, std::string() + "10101010101010101010101010101010"},
      {6, "0A0A0A0A0A0A0A0A0A0A"},
      {15, "01"},
      {16, "10101010101010101010101010101010"},
  };
  // Padding brings the byte count to the next multiple of 16, and each added byte holds the count
  // added: 6 bytes get ten 0A, 15 get one 01, and 0 or 16 get a whole block of 10.
  for (const Case& c : cases) {
    const std::string hex(c.bytes * 2, 'A');
    EXPECT_EQ(basPadding::PadHexBlock(hex, 16), hex + c.added) << c.bytes;
  }
}

TEST_F(ParloTest, NeedsEscapeAtEveryBoundary) {
  const std::pair<int, bool> cases[] = {
      {0, true},    {31, true},  {32, true},  {33, false}, {34, true},  {38, true},  {39, false}, {42, false},
      {43, true},   {44, true},  {45, false}, {46, false}, {47, true},  {48, false}, {57, false}, {58, true},
      {64, true},   {65, false}, {90, false}, {91, true},  {94, true},  {95, false}, {96, true},  {97, false},
      {122, false}, {123, true}, {126, true}, {127, true}, {128, true}, {255, true},
  };
  // At the boundaries checked, blanks, controls, 127 and above and " & + , / : @ [ ^ ` { ~ are
  // escaped. ! ' * - . _ and the ends of the digit and letter ranges are left as they are.
  for (const auto& [code, escaped] : cases)
    EXPECT_EQ(cParlo::NeedsEscape(static_cast<unsigned char>(code)), escaped) << code;
}

TEST_F(ParloTest, EscapesHaveTwoDigitsAndUseTheCodePageBytes) {
  // An escape is % and two uppercase hex digits even below 16, and text is first turned into
  // windows-1252 bytes: ü gives %FC and € gives %80.
  EXPECT_EQ(parlo.EscapeUrlText(std::string("\x01\t A~z", 6)), "%01%09%20A%7Ez");
  EXPECT_EQ(parlo.EscapeUrlText("+/="), "%2B%2F%3D");
  EXPECT_EQ(parlo.EscapeUrlText("M\xC3\xBCller \xE2\x82\xAC"), "M%FCller%20%80");
}

TEST_F(ParloTest, KeyAndIvMadeExactly32Digits) {
  struct Case {
    std::string keyText;
    std::string key;
  } cases[] = {
      {"{# : bulletin #}", kKeyHex},
      {"abc", "616263" + std::string(26, '0')},
      {"0123456789abcdefXYZ", "30313233343536373839616263646566"},
      {"\xC3\xA4", "E4" + std::string(30, '0')},
  };
  // The key is the hex of the text's windows-1252 bytes, filled with '0' or cut to 32 digits:
  // "abc" gives 6 digits plus 26 zeros, and a 19-character text keeps its first 16 bytes.
  for (const Case& c : cases) {
    settings.aesKeyText = c.keyText;
    EXPECT_EQ(parlo.PrepareKey(), c.key) << c.keyText;
  }
  EXPECT_EQ(basCryptoSys::HexFromText("", "windows-1252"), "");
  // The IV setting is already hex, so it is only padded with '0' or cut to 32 digits: "ABC" gets
  // 29 zeros.
  settings.aesIv = "ABC";
  EXPECT_EQ(parlo.PrepareIV(), "ABC" + std::string(29, '0'));
  settings.aesIv = std::string(kIvHex) + "FFFF";
  EXPECT_EQ(parlo.PrepareIV(), kIvHex);
}

TEST_F(ParloTest, LinkLayoutAndParts) {
  const std::string base = emptyLink();
  EXPECT_TRUE(base.ends_with("&A=search&S=")) << base;
  struct Case {
    std::string user, parts, tail;
  } cases[] = {
      {"dealer", "A, B", "?N=dealer&P="},
      {"a&b #c%d+e", "", "?N=a%26b%20%23c%25d%2Be&P="},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(parlo.ParloLocator(kServer, c.user, "pw", c.parts), kParloAllSent);
    EXPECT_NE(parlo.GetParloURL().find(c.tail), std::string::npos) << parlo.GetParloURL();
  }
  // Each part is trimmed and escaped on its own, empty parts are dropped, and the rest are
  // rejoined with plain commas.
  const std::pair<std::string, std::string> parts[] = {
      {"A, B", "S=A,B"},
      {" A ,, B,", "S=A,B"},
      {"1+2,  A&B ,C%D#,x y", "S=1%2B2,A%26B,C%25D%23,x%20y"},
  };
  for (const auto& [list, tail] : parts) {
    ASSERT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", list), kParloAllSent) << list;
    // base ends in "S=", so dropping those two characters from tail leaves exactly the part text
    // appended.
    EXPECT_EQ(parlo.GetParloURL(), base + tail.substr(2)) << list;
    EXPECT_EQ(parlo.GetPartsNotSent(), "");
    EXPECT_EQ(parlo.GetErrorDesc(), "");
  }
}

TEST_F(ParloTest, NineHundredNinetyNineCharactersCountedEscaped) {
  const std::string base = emptyLink();
  // room is how many escaped characters the parts may add before the link reaches kParloLinkLimit.
  const std::size_t room = kParloLinkLimit - base.size();
  const std::string fits(room, '7');
  const std::string tooLong(room + 1, '8');

  ASSERT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", fits), kParloAllSent);
  EXPECT_EQ(parlo.GetParloURL().size(), kParloLinkLimit);

  // One character too many leaves the part out whole: the link stays the empty one and the part is
  // listed as not sent.
  ASSERT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", tooLong), kParloPartsNotSent);
  EXPECT_EQ(parlo.GetParloURL(), base);
  EXPECT_EQ(parlo.GetPartsNotSent(), tooLong);

  // A later, shorter part still goes in; the not-sent list has no final comma.
  ASSERT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", tooLong + ",B," + tooLong + "9"), kParloPartsNotSent);
  EXPECT_EQ(parlo.GetParloURL(), base + "B");
  EXPECT_EQ(parlo.GetPartsNotSent(), tooLong + "," + tooLong + "9");

  // "&" takes three characters in the link.
  const std::string ampersands(room / 3 + 1, '&');
  ASSERT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", ampersands), kParloPartsNotSent);
  EXPECT_EQ(parlo.GetPartsNotSent(), ampersands);
  ASSERT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", std::string(room / 3, '&')), kParloAllSent);
  EXPECT_LE(parlo.GetParloURL().size(), kParloLinkLimit);
}

TEST_F(ParloTest, MoreThan32767PartsOverflowTheCounter) {
  std::string list = "P";
  // 32,767 one-letter parts already overflow the link, so some are not sent; one more part makes
  // the call fail with "Overflow" instead.
  for (int i = 1; i < 32767; ++i) list += ",P";
  EXPECT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", list), kParloPartsNotSent);
  EXPECT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", list + ",P"), kParloFailure);
  EXPECT_EQ(parlo.GetErrorDesc(), "Overflow");
}

TEST_F(ParloTest, CipherFailureReturnsTheErrorAndNoLink) {
  ASSERT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", "A"), kParloAllSent);
  // A non-hex IV makes the cipher fail. The call returns kParloFailure and also clears the link
  // and the not-sent list left by the earlier good call.
  settings.aesIv = "not an initialisation vector";
  EXPECT_EQ(parlo.ParloLocator(kServer, "dealer", "Secret-Pw", "A,B"), kParloFailure);
  EXPECT_EQ(parlo.GetErrorDesc(), "CryptoSys error 3 has occurred");
  EXPECT_EQ(parlo.GetParloURL(), "");
  EXPECT_EQ(parlo.GetPartsNotSent(), "");
  // One log line for the failure, holding neither the password nor the setting's value.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].find("Secret-Pw"), std::string::npos);
  EXPECT_EQ(logged[0].find("not an initialisation"), std::string::npos) << "settings values are not logged";
  // The next good call clears the error.
  settings.aesIv = kIvHex;
  EXPECT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", "A"), kParloAllSent);
  EXPECT_EQ(parlo.GetErrorDesc(), "");
}

TEST_F(ParloTest, DateToken) {
  struct Case {
    std::string epoch;
    long long offset;
    ParloDate day;
    std::string token;  // "" for a failure
  } cases[] = {
      {"2000-01-01", 0, {2026, 12, 14}, "29844"},
      {"2000-01-01", 0, {2026, 12, 15}, "99845"},
      {"2026-12-14", 0, {2026, 12, 14}, "00000"},
      {"2026-12-14", 12, {2026, 12, 14}, "50012"},
      {"2000-01-01", 990000, {2026, 12, 14}, "4999844"},
      {"2000-01-01", 990156, {2026, 12, 14}, ""},
      {"2026-12-15", 0, {2026, 12, 14}, ""},
  };
  for (const Case& c : cases) {
    BremsaSettings s;
    ASSERT_EQ(std::sscanf(c.epoch.c_str(), "%d-%u-%u", &s.dateEpochYear, &s.dateEpochMonth, &s.dateEpochDay),
              3);
    s.dateOffset = c.offset;
    if (c.token.empty()) {
      EXPECT_THROW(parloDateToken(s, c.day), std::runtime_error) << c.epoch << " " << c.offset;
    } else {
      EXPECT_EQ(parloDateToken(s, c.day), c.token) << c.epoch << " " << c.offset;
    }
  }
  // Inside ParloLocator the same out-of-range token becomes kParloFailure with an error naming the
  // date token, rather than an exception.
  settings.dateOffset = 990156;
  EXPECT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", "A"), kParloFailure);
  EXPECT_NE(parlo.GetErrorDesc().find("date token"), std::string::npos);
}

TEST(ParloSettings, FileSetsKeyIvAndDateRule) {
  testsupport::TempDir dir;
  const std::string path = dir / "bremsa.conf";
  testsupport::writeFile(path,
                         "aes_key_text = another key text\naes_iv = 00112233445566778899AABBCCDDEEFF\n"
                         "date_epoch = 2020-02-29\ndate_offset = 17\n");
  ::chmod(path.c_str(), 0600);
  std::string warning;
  BremsaSettings s = loadBremsaSettingsFrom(path, &warning);
  EXPECT_EQ(warning, "");
  EXPECT_EQ(s.aesKeyText, "another key text");
  EXPECT_EQ(s.aesIv, "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(s.dateEpochYear, 2020);
  EXPECT_EQ(s.dateEpochMonth, 2u);
  EXPECT_EQ(s.dateEpochDay, 29u);
  EXPECT_EQ(s.dateOffset, 17);

  // 2021 has no 29 February and 1,000,000 is out of the offset's range. Both lines are reported in
  // one warning, and each value falls back to its default: year 2000, offset 0.
  testsupport::writeFile(path, "date_epoch = 2021-02-29\ndate_offset = 1000000\n");
  s = loadBremsaSettingsFrom(path, &warning);
  EXPECT_NE(warning.find("lines 1, 2"), std::string::npos) << warning;
  EXPECT_EQ(s.dateEpochYear, 2000);
  EXPECT_EQ(s.dateOffset, 0);
  const BremsaSettings defaults;
  EXPECT_EQ(defaults.aesKeyText, "{# : bulletin #}");
  EXPECT_EQ(defaults.aesIv, kIvHex);
}

// The link carries the encrypted password: it must not show in the opener's arguments or environment
// (other users read those in /proc), only in the redirect of the one-shot page served to this user.
TEST_F(ParloTest, OpenParloUrlHandsTheOpenerOnlyAOneShotRedirect) {
  testsupport::FakeOpener opener;
  settings.opener = opener.path().string();
  ASSERT_EQ(parlo.ParloLocator(kServer, "dealer", "s3cret pw", "A,B"), kParloAllSent);
  const std::string link = parlo.GetParloURL();
  // p is just past "&P=", so pValue is the escaped encrypted password, at least 24 characters for
  // one block.
  const auto p = link.find("&P=") + 3;
  const std::string pValue = link.substr(p, link.find("&D=") - p);
  ASSERT_GE(pValue.size(), 24u);

  ASSERT_EQ(parlo.OpenParloURL(), kOpenStarted);
  testsupport::OpenedLink run;
  ASSERT_TRUE(opener.waitForRun(&run));
  ASSERT_EQ(run.args.size(), 1u);
  // The opener's only argument is the loopback page the poster serves, never the link itself.
  EXPECT_EQ(run.args[0], browser.lastPageUrl());
  EXPECT_TRUE(run.args[0].starts_with("http://127.0.0.1:")) << run.args[0];
  const std::string unescapedP =
      testsupport::opensslBase64(testsupport::opensslAes128Cbc("s3cret pw", kKeyHex, kIvHex, true));
  // Neither form of the encrypted password, the plain password nor even a P= parameter may appear
  // in the opener's argument or environment.
  for (const std::string& secret : {pValue, unescapedP, std::string("s3cret pw"), std::string("P=")}) {
    EXPECT_EQ(run.args[0].find(secret), std::string::npos) << secret;
    for (const std::string& variable : run.environment)
      EXPECT_EQ(variable.find(secret), std::string::npos) << variable;
  }
  // The page's one answer sends the browser on to the link, and shows nothing itself.
  EXPECT_EQ(run.status, 303) << run.fetchError;
  EXPECT_EQ(run.headers["location"], link);
  EXPECT_EQ(run.headers["cache-control"], "no-store");
  EXPECT_EQ(run.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(run.body, "");
  // The opener may have the answer a moment before the page counts itself served.
  EXPECT_TRUE(testsupport::waitUntil([&] { return browser.pendingPages() == 0; }))
      << "the fetched page stays";
  // A second fetch of the same page must neither redirect again nor echo the password.
  const testsupport::HttpFetch again = testsupport::fetchLoopback(run.args[0]);
  EXPECT_NE(again.status, 303) << "served once";
  EXPECT_EQ(again.head.find(pValue), std::string::npos);
  for (const std::string& line : logged) EXPECT_EQ(line.find(pValue), std::string::npos) << line;
}

TEST_F(ParloTest, OpenParloUrlOpensWebLinksOfAnyCaseOnly) {
  testsupport::FakeOpener opener;
  settings.opener = opener.path().string();
  EXPECT_EQ(parlo.OpenParloURL(), kOpenRefused) << "the empty link before any ParloLocator";

  struct Case {
    const char* server;
    int32_t result;
  } cases[] = {
      {"http://parlo.example.test/Search.aspx", kOpenStarted},
      {"HTTPS://PARLO.EXAMPLE.TEST/Search.aspx", kOpenStarted},
      {"HtTp://parlo.example.test/Search.aspx", kOpenStarted},
      {"file:///etc/passwd", kOpenRefused},
      {"FILE:///etc/passwd", kOpenRefused},
      {"javascript:alert(1)", kOpenRefused},
      {"-x", kOpenRefused},
      {"--help", kOpenRefused},
      {"https://parlo.example.test/a b", kOpenRefused},  // a blank, which no header may carry
  };
  int started = 0;
  // Only http and https in any letter case start the opener. Other schemes, text starting with a
  // dash and a URL with a blank are refused, and opener.runs() confirms no refused link reached
  // it.
  for (const Case& c : cases) {
    ASSERT_EQ(parlo.ParloLocator(c.server, "dealer", "pw", "A"), kParloAllSent) << c.server;
    EXPECT_EQ(parlo.OpenParloURL(), c.result) << c.server;
    if (c.result != kOpenStarted) continue;
    ++started;
    testsupport::OpenedLink run;
    ASSERT_TRUE(opener.waitForRun(&run)) << c.server;
    EXPECT_EQ(run.status, 303) << c.server;
    EXPECT_EQ(run.headers["location"], parlo.GetParloURL()) << c.server;
  }
  EXPECT_EQ(opener.runs(), started);

  ASSERT_EQ(parlo.ParloLocator(kServer, "dealer", "pw", "A"), kParloAllSent);
  // A missing opener is reported apart from one that runs and fails, as /bin/false does.
  settings.opener = "/nonexistent/no-such-opener";
  EXPECT_EQ(parlo.OpenParloURL(), kOpenerNotFound);
  settings.opener = "/bin/false";
  EXPECT_EQ(parlo.OpenParloURL(), kOpenRefused);
}

}  // namespace
}  // namespace bremsa
