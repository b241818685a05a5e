// The mail control against real aiosmtpd servers: what the server receives (envelope against headers, Bcc,
// MIME parts, attachment bytes, encoded subject), STARTTLS with AUTH, refusals with the server's reply, and
// no credentials on a connection without TLS.

#include "platform/mail/mail.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "tests/support/private_env.h"
#include "tests/support/smtp_server.h"

namespace {

using platform::mail::MailClient;
using testsupport::LoopbackSmtpServer;
namespace mail = platform::mail;

uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// An SMTP peer on 127.0.0.1 that answers the dialogue as a server would up to one step and falls silent
// there, still reading whatever the client sends, until the client hangs up or the peer is dropped.
class StallingSmtpPeer {
 public:
  enum class Stall {
    Connect,       // the listener's queue is full: the connection is never accepted
    Greeting,      // accepted, then not a byte (with TLS from the first byte: the handshake never ends)
    Ehlo,          // no reply to EHLO
    StartTls,      // no reply to STARTTLS
    TlsHandshake,  // STARTTLS accepted, then no handshake
    Mail,          // no reply to MAIL FROM
    Rcpt,          // no reply to RCPT TO
    Data,          // no reply to DATA
    EndOfMessage,  // the whole message read, no reply to its closing "."
    Trickle,       // the whole message read, then a "250-" line every second and never the last line
    Quit,          // the message taken ("250"), then no reply to QUIT
    RefusedRcpt,   // RCPT TO refused ("550"), then silent
  };

  explicit StallingSmtpPeer(Stall stall) : stall_(stall) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::listen(listener_, stall == Stall::Connect ? 0 : 4) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("the peer cannot listen");
    port_ = ntohs(a.sin_port);
    if (stall == Stall::Connect) {
      // With a backlog of 0 one connection fills the queue; later handshakes are dropped unanswered.
      for (int& f : fillers_) {
        f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      stalled_ = true;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingSmtpPeer() {
    const char c = 0;
    [[maybe_unused]] const auto n = ::write(stop_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    for (int f : fillers_)
      if (f >= 0) ::close(f);
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  StallingSmtpPeer(const StallingSmtpPeer&) = delete;
  StallingSmtpPeer& operator=(const StallingSmtpPeer&) = delete;

  uint16_t port() const { return port_; }
  // The dialogue reached the step the peer falls silent at.
  bool stalled() const { return stalled_; }

 private:
  // Waits for `fd` or the stop pipe; false once the peer is to stop.
  bool waitFor(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }
  // The next line from the client without its CRLF; false when the client hung up or the peer stops.
  bool readLine(int fd, std::string& line) {
    line.clear();
    for (;;) {
      if (const std::size_t eol = pending_.find("\r\n"); eol != std::string::npos) {
        line = pending_.substr(0, eol);
        pending_.erase(0, eol + 2);
        return true;
      }
      char buf[4096];
      if (!waitFor(fd)) return false;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void say(int fd, const std::string& reply) {
    [[maybe_unused]] const auto n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  // Waits for `fd` or the stop pipe at most `ms` milliseconds: 1 when `fd` is ready, 0 at the end of the
  // wait, -1 once the peer is to stop.
  int waitFor(int fd, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int n;
    while ((n = ::poll(p, 2, ms)) < 0) {
    }
    return (p[1].revents & POLLIN) != 0 ? -1 : n > 0 ? 1 : 0;
  }
  // A reply that never ends: a continuation line every second, whatever the client sends meanwhile, until
  // the client hangs up or the peer stops.
  void trickleOn(int fd) {
    stalled_ = true;
    char buf[4096];
    for (;;) {
      const int ready = waitFor(fd, 1000);
      if (ready < 0 || (ready > 0 && ::read(fd, buf, sizeof buf) <= 0)) return;
      if (ready == 0) say(fd, "250-still working\r\n");
    }
  }
  // Silent from here on: read and drop until the client hangs up or the peer stops.
  void stallOn(int fd) {
    stalled_ = true;
    char buf[4096];
    while (waitFor(fd) && ::read(fd, buf, sizeof buf) > 0) {
    }
  }
  void serve() {
    if (!waitFor(listener_)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    dialogue(fd);
    ::close(fd);
  }
  void dialogue(int fd) {
    if (stall_ == Stall::Greeting) return stallOn(fd);
    say(fd, "220 peer.test ESMTP\r\n");
    const bool offerTls = stall_ == Stall::StartTls || stall_ == Stall::TlsHandshake;
    std::string line;
    while (readLine(fd, line)) {
      const std::string verb = line.substr(0, 4);
      if (verb == "EHLO") {
        if (stall_ == Stall::Ehlo) return stallOn(fd);
        say(fd, std::string("250-peer.test\r\n") + (offerTls ? "250-STARTTLS\r\n" : "") + "250 8BITMIME\r\n");
      } else if (verb == "STAR") {
        if (stall_ == Stall::StartTls) return stallOn(fd);
        say(fd, "220 go ahead\r\n");
        return stallOn(fd);
      } else if (verb == "MAIL") {
        if (stall_ == Stall::Mail) return stallOn(fd);
        say(fd, "250 ok\r\n");
      } else if (verb == "RCPT") {
        if (stall_ == Stall::Rcpt) return stallOn(fd);
        if (stall_ == Stall::RefusedRcpt) {
          say(fd, "550 no such mailbox\r\n");
          return stallOn(fd);
        }
        say(fd, "250 ok\r\n");
      } else if (verb == "DATA") {
        if (stall_ == Stall::Data) return stallOn(fd);
        say(fd, "354 go ahead\r\n");
        while (readLine(fd, line) && line != ".") {
        }
        if (stall_ == Stall::EndOfMessage) return stallOn(fd);
        if (stall_ == Stall::Trickle) return trickleOn(fd);
        say(fd, "250 queued\r\n");
        if (stall_ == Stall::Quit) return stallOn(fd);
      } else if (verb == "QUIT") {
        say(fd, "221 bye\r\n");
        return;
      } else {
        say(fd, "502 not here\r\n");
      }
    }
  }

  Stall stall_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int fillers_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string pending_;
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

// A client pointed at the server, with short time-outs.
void aim(MailClient& c, const LoopbackSmtpServer& s) {
  ASSERT_EQ(c.setServer("127.0.0.1"), mail::kOk);
  ASSERT_EQ(c.setPort(s.port()), mail::kOk);
  c.setConnectTimeout(std::chrono::seconds(5));
  c.setTotalTimeout(std::chrono::seconds(20));
  if (!s.certificateFile().empty()) c.setCaFile(s.certificateFile().string());
}

// A client with a short message pointed at a peer that falls silent: the connect time-out is far longer
// than the total, so only the total can end a wait.
void aimAtSilence(MailClient& c, const StallingSmtpPeer& peer, std::chrono::seconds total) {
  ASSERT_EQ(c.setServer("127.0.0.1"), mail::kOk);
  ASSERT_EQ(c.setPort(peer.port()), mail::kOk);
  c.setConnectTimeout(std::chrono::seconds(60));
  c.setTotalTimeout(total);
  ASSERT_EQ(c.compose("me@x.test", "you@x.test", "", "", "Hi", "body"), mail::kOk);
}

TEST(MailFormat, AddressListsSplitOnCommaAndSemicolon) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"a@x.test", {"a@x.test"}},
      {" a@x.test , b@x.test;c@x.test ", {"a@x.test", "b@x.test", "c@x.test"}},
      {";;a@x.test,, ;", {"a@x.test"}},
      {"", {}},
      {"Ann Lee <ann@x.test>; bob@x.test", {"Ann Lee <ann@x.test>", "bob@x.test"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::splitAddresses(c.in), c.out) << c.in;
  EXPECT_EQ(mail::addressPart("Ann Lee <ann@x.test>"), "ann@x.test");
  EXPECT_EQ(mail::addressPart(" bob@x.test "), "bob@x.test");
}

TEST(MailFormat, HeaderTextIsEncodedOnlyWhenNotAscii) {
  EXPECT_EQ(mail::encodeHeaderText("Order 42"), "Order 42");
  EXPECT_EQ(mail::encodeHeaderText("Bestellung f\xc3\xbcr Kunde"),
            "=?UTF-8?B?QmVzdGVsbHVuZyBmw7xyIEt1bmRl?=");
  // A long text becomes several words, each at most 75 characters and none splitting a character.
  std::string jp;
  for (int i = 0; i < 40; ++i) jp += "\xe9\x83\xa8";  // 部
  const std::string enc = mail::encodeHeaderText(jp);
  std::size_t start = 0, words = 0;
  while (start < enc.size()) {
    std::size_t end = enc.find("\r\n ", start);
    const std::string word = enc.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u);
    ++words;
    start = end == std::string::npos ? enc.size() : end + 3;
  }
  EXPECT_GE(words, 3u);
  EXPECT_EQ(mail::dateHeader(1797260610), "Mon, 14 Dec 2026 15:03:30 +0000");
}

TEST(MailCompose, RefusesWhatCouldChangeTheMessageOrTheEnvelope) {
  struct Case {
    const char* what;
    std::string from, to, cc, bcc, subject;
    int status;
  } cases[] = {
      {"fine", "me@x.test", "you@x.test", "", "", "Hi", mail::kOk},
      {"LF in To", "me@x.test", "you@x.test\nBcc: evil@x.test", "", "", "Hi", mail::kInvalidAddress},
      {"CR in From", "me@x.test\r", "you@x.test", "", "", "Hi", mail::kInvalidAddress},
      {"CRLF in Cc", "me@x.test", "you@x.test", "c@x.test\r\nX: 1", "", "Hi", mail::kInvalidAddress},
      {"LF in Bcc", "me@x.test", "you@x.test", "", "b@x.test\n", "Hi", mail::kInvalidAddress},
      {"LF in subject", "me@x.test", "you@x.test", "", "", "Hi\nBcc: evil@x.test", mail::kInvalidText},
      {"no To", "me@x.test", " ; ", "", "", "Hi", mail::kInvalidAddress},
      {"no @", "me@x.test", "you", "", "", "Hi", mail::kInvalidAddress},
      {"blank inside", "me@x.test", "y ou@x.test", "", "", "Hi", mail::kInvalidAddress},
      {"bad sender", "me", "you@x.test", "", "", "Hi", mail::kInvalidAddress},
  };
  for (const auto& c : cases) {
    MailClient client;
    EXPECT_EQ(client.compose(c.from, c.to, c.cc, c.bcc, c.subject, "body"), c.status) << c.what;
    if (c.status != mail::kOk) {
      EXPECT_FALSE(client.lastErrorText().empty()) << c.what;
    }
  }
  MailClient client;
  EXPECT_EQ(client.addHeader("X-Franchise", "ZPW"), mail::kNotComposed);
  ASSERT_EQ(client.compose("me@x.test", "you@x.test", "", "", "Hi", "body"), mail::kOk);
  EXPECT_EQ(client.addHeader("X-Franchise", "ZPW\r\nBcc: evil@x.test"), mail::kInvalidText);
  EXPECT_EQ(client.addHeader("X Bad", "1"), mail::kInvalidText);
  EXPECT_EQ(client.addHeader("X-Franchise", "ZPW"), mail::kOk);
  EXPECT_EQ(client.setPort(-1), mail::kInvalidPort);
  EXPECT_EQ(client.setPort(65536), mail::kInvalidPort);
  EXPECT_EQ(client.setPort(0), mail::kOk);
  EXPECT_EQ(client.serverUrl(), "smtp://:25");
  EXPECT_EQ(client.setServer("mail.x.test/evil"), mail::kInvalidServer);
  EXPECT_EQ(client.setServer("mail.x.test"), mail::kOk);
  EXPECT_EQ(client.setPort(465), mail::kOk);
  EXPECT_EQ(client.serverUrl(), "smtps://mail.x.test:465");
  const std::string link = (testsupport::setUpPrivateEnvironment() / "link.pdf").string();
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink("/etc/hostname", link.c_str()), 0);
  EXPECT_EQ(client.attach(link), mail::kAttachmentFailed);
  ::unlink(link.c_str());
}

TEST(MailSend, TheServerReceivesEnvelopeHeadersAndAttachmentAsSent) {
  LoopbackSmtpServer server;
  server.start();
  testsupport::TempDir dir;
  std::string pdf = "%PDF-1.4\n";
  for (int i = 0; i < 3000; ++i) pdf += static_cast<char>(i * 7 % 256);
  testsupport::writeFile(dir / "Order_20261214.pdf", pdf);

  MailClient c;
  aim(c, server);
  std::vector<float> progress;
  c.setProgressHandler([&](std::int64_t, std::int64_t, float p) { progress.push_back(p); });
  const std::string subject = "Bestellung f\xc3\xbcr K\xc3\xb6ln \xe9\x83\xa8\xe5\x93\x81";
  const std::string body =
      "Gr\xc3\xbc\xc3\x9f"
      "e,\nanbei die Bestellung.\n";
  ASSERT_EQ(c.compose("Dealer Desk <desk@dealer.test>", "a@shop.test; b@shop.test", "c@shop.test",
                      "desk@dealer.test", subject, body),
            mail::kOk);
  c.setMailer("Veltrane");
  ASSERT_EQ(c.addHeader("X-Application", "Veltrane"), mail::kOk);
  ASSERT_EQ(c.addHeader("X-Franchise", "ZPW"), mail::kOk);
  ASSERT_EQ(c.attach((dir / "Order_20261214.pdf").string()), mail::kOk);
  ASSERT_EQ(c.send(), mail::kOk) << c.lastErrorText();
  c.disconnect();

  ASSERT_TRUE(server.waitForMessages(1));
  const testsupport::ReceivedMail m = server.messages().at(0);
  EXPECT_EQ(m.mailFrom, "desk@dealer.test");
  EXPECT_EQ(m.rcptTos,
            (std::vector<std::string>{"a@shop.test", "b@shop.test", "c@shop.test", "desk@dealer.test"}));
  EXPECT_EQ(m.header("From"), "Dealer Desk <desk@dealer.test>");
  EXPECT_EQ(m.header("To"), "a@shop.test, b@shop.test");
  EXPECT_EQ(m.header("Cc"), "c@shop.test");
  EXPECT_EQ(m.header("Bcc"), "");
  // The blind copy appears nowhere in the message, only in the envelope.
  std::size_t mentions = 0;
  for (std::size_t at = m.data.find("desk@dealer.test"); at != std::string::npos;
       at = m.data.find("desk@dealer.test", at + 1))
    ++mentions;
  EXPECT_EQ(mentions, 1u) << "only the From header names the blind-copy address";
  EXPECT_EQ(m.header("X-Mailer"), "Veltrane");
  EXPECT_EQ(m.header("X-Application"), "Veltrane");
  EXPECT_EQ(m.header("X-Franchise"), "ZPW");
  EXPECT_FALSE(m.header("Date").empty());
  EXPECT_TRUE(contains(m.header("Message-ID"), "@dealer.test>"));
  EXPECT_TRUE(contains(m.header("Subject"), "=?UTF-8?B?"));

  const testsupport::ParsedMail parsed = testsupport::parseMail(m.data);
  EXPECT_EQ(parsed.subject, subject);
  EXPECT_EQ(parsed.textCharset, "utf-8");
  EXPECT_EQ(parsed.text,
            "Gr\xc3\xbc\xc3\x9f"
            "e,\nanbei die Bestellung.\n");
  ASSERT_EQ(parsed.attachments.size(), 1u);
  EXPECT_EQ(parsed.attachments[0].fileName, "Order_20261214.pdf");
  EXPECT_EQ(parsed.attachments[0].contentType, "application/pdf");
  EXPECT_EQ(parsed.attachments[0].transferEncoding, "base64");
  EXPECT_EQ(parsed.attachments[0].bytes, pdf);
  ASSERT_FALSE(progress.empty());
  EXPECT_FLOAT_EQ(progress.back(), 100.0f);
}

TEST(MailSend, WithoutAttachmentTheTextGoesAlone) {
  LoopbackSmtpServer server;
  server.start();
  MailClient c;
  aim(c, server);
  ASSERT_EQ(c.compose("me@x.test", "you@x.test", "", "", "Plain", "Line one\r\nLine two"), mail::kOk);
  ASSERT_EQ(c.send(), mail::kOk) << c.lastErrorText();
  ASSERT_TRUE(server.waitForMessages(1));
  const auto parsed = testsupport::parseMail(server.messages()[0].data);
  EXPECT_EQ(parsed.subject, "Plain");
  EXPECT_EQ(parsed.text, "Line one\nLine two");
  EXPECT_TRUE(parsed.attachments.empty());
}

// However long the total time-out, or none (0), a server that answers at once takes the message.
TEST(MailSend, AnyTotalTimeOutLetsAPromptServerTakeTheMessage) {
  LoopbackSmtpServer server;
  server.start();
  const std::chrono::milliseconds totals[] = {std::chrono::milliseconds(0), std::chrono::hours(24),
                                              std::chrono::milliseconds::max()};
  for (const auto total : totals) {
    SCOPED_TRACE(total.count());
    MailClient c;
    aim(c, server);
    c.setTotalTimeout(total);
    ASSERT_EQ(c.compose("me@x.test", "you@x.test", "", "", "Plain", "body"), mail::kOk);
    EXPECT_EQ(c.send(), mail::kOk) << c.lastErrorText();
  }
  EXPECT_TRUE(server.waitForMessages(3));
}

TEST(MailSend, StartTlsWithAuthDeliversAndAWrongPasswordIsRefusedWithTheServersReply) {
  LoopbackSmtpServer server({LoopbackSmtpServer::Transport::StartTls, "desk", "s3cret pass ", true});
  server.start();
  {
    MailClient c;
    aim(c, server);
    c.setUserName("desk");
    c.setPassword("s3cret pass ");  // trailing blank is part of the password
    ASSERT_EQ(c.compose("desk@dealer.test", "you@x.test", "", "", "Secure", "body"), mail::kOk);
    ASSERT_EQ(c.send(), mail::kOk) << c.lastErrorText();
  }
  ASSERT_TRUE(server.waitForMessages(1));
  ASSERT_EQ(server.authAttempts().size(), 1u);
  EXPECT_TRUE(contains(server.authAttempts()[0], "desk ok")) << server.authAttempts()[0];

  MailClient c;
  aim(c, server);
  c.setUserName("desk");
  c.setPassword("wrong-Pa55");
  ASSERT_EQ(c.compose("desk@dealer.test", "you@x.test", "", "", "Secure", "body"), mail::kOk);
  EXPECT_EQ(c.send(), mail::kSendFailed);
  EXPECT_EQ(c.lastErrorCode(), 535);
  EXPECT_TRUE(contains(c.lastErrorText(), "535")) << c.lastErrorText();
  EXPECT_FALSE(contains(c.lastErrorText(), "wrong-Pa55"));
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST(MailSend, TlsFromTheFirstByteAndAnUntrustedCertificateIsRefused) {
  LoopbackSmtpServer server({LoopbackSmtpServer::Transport::Tls, "", "", false});
  server.start();
  MailClient c;
  aim(c, server);
  c.setSecurity(mail::Security::ImplicitTls);
  ASSERT_EQ(c.compose("me@x.test", "you@x.test", "", "", "Implicit", "body"), mail::kOk);
  ASSERT_EQ(c.send(), mail::kOk) << c.lastErrorText();
  ASSERT_TRUE(server.waitForMessages(1));

  MailClient untrusting;
  aim(untrusting, server);
  untrusting.setCaFile("");
  untrusting.setSecurity(mail::Security::ImplicitTls);
  ASSERT_EQ(untrusting.compose("me@x.test", "you@x.test", "", "", "Implicit", "body"), mail::kOk);
  EXPECT_EQ(untrusting.send(), mail::kSendFailed);
  EXPECT_EQ(untrusting.lastErrorCode(), CURLE_PEER_FAILED_VERIFICATION) << untrusting.lastErrorText();
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST(MailSend, CredentialsNeverCrossAConnectionWithoutTls) {
  // The server would take AUTH in the clear; the client must not offer it.
  LoopbackSmtpServer server({LoopbackSmtpServer::Transport::Plain, "desk", "secret", false});
  server.start();
  MailClient c;
  aim(c, server);
  c.setUserName("desk");
  c.setPassword("secret");
  ASSERT_EQ(c.compose("me@x.test", "you@x.test", "", "", "Hi", "body"), mail::kOk);
  EXPECT_EQ(c.send(), mail::kSendFailed);
  EXPECT_EQ(c.lastErrorCode(), CURLE_USE_SSL_FAILED) << c.lastErrorText();
  EXPECT_TRUE(server.authAttempts().empty());
  EXPECT_TRUE(server.messages().empty());
}

TEST(MailSend, RefusalsCarryCodeAndText) {
  LoopbackSmtpServer server;
  server.start();
  MailClient c;
  aim(c, server);
  ASSERT_EQ(c.compose("me@x.test", "reject-me@x.test", "", "", "Hi", "body"), mail::kOk);
  EXPECT_EQ(c.send(), mail::kSendFailed);
  EXPECT_EQ(c.lastErrorCode(), 550);
  EXPECT_TRUE(contains(c.lastErrorText(), "Recipient refused")) << c.lastErrorText();

  MailClient refused;
  ASSERT_EQ(refused.setServer("127.0.0.1"), mail::kOk);
  ASSERT_EQ(refused.setPort(closedPort()), mail::kOk);
  ASSERT_EQ(refused.compose("me@x.test", "you@x.test", "", "", "Hi", "body"), mail::kOk);
  EXPECT_EQ(refused.send(), mail::kSendFailed);
  EXPECT_EQ(refused.lastErrorCode(), CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(refused.lastErrorText().empty());

  MailClient unsent;
  EXPECT_EQ(unsent.send(), mail::kNotComposed);
}

// The total time-out bounds the whole send, whichever wait the server leaves unanswered: each ends as a
// time-out at the time set, not after the mail library's own two minutes per reply, nor a second whole
// wait for the reply to QUIT.
TEST(MailSend, TheTotalTimeOutEndsEveryWaitForTheServer) {
  using Stall = StallingSmtpPeer::Stall;
  const struct {
    const char* what;
    Stall stall;
    mail::Security security;
  } rows[] = {
      {"connect", Stall::Connect, mail::Security::Auto},
      {"greeting", Stall::Greeting, mail::Security::Auto},
      {"TLS handshake from the first byte", Stall::Greeting, mail::Security::ImplicitTls},
      {"reply to EHLO", Stall::Ehlo, mail::Security::Auto},
      {"reply to STARTTLS", Stall::StartTls, mail::Security::Auto},
      {"TLS handshake after STARTTLS", Stall::TlsHandshake, mail::Security::Auto},
      {"reply to MAIL FROM", Stall::Mail, mail::Security::Auto},
      {"reply to RCPT TO", Stall::Rcpt, mail::Security::Auto},
      {"reply to DATA", Stall::Data, mail::Security::Auto},
      {"no reply to the final dot", Stall::EndOfMessage, mail::Security::Auto},
      {"a 250- line every second", Stall::Trickle, mail::Security::Auto},
  };
  constexpr auto kTotal = std::chrono::seconds(3);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StallingSmtpPeer peer(row.stall);
    MailClient c;
    c.setSecurity(row.security);
    ASSERT_NO_FATAL_FAILURE(aimAtSilence(c, peer, kTotal));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.send(), mail::kSendFailed);
    // A second wait as long as the total, the fault this guards against, would take twice the total at
    // least: anything short of that passes, so a loaded machine has all the margin there is.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kTotal - std::chrono::milliseconds(100));
    EXPECT_EQ(c.lastErrorCode(), CURLE_OPERATION_TIMEDOUT) << c.lastErrorText();
    EXPECT_FALSE(c.lastErrorText().empty());
    EXPECT_TRUE(peer.stalled()) << "the dialogue did not reach the silent step";
  }
}

// What the server answered before the total time ran out stands, however long it then leaves the client
// waiting to close: a message it took is sent, a recipient it refused is told with its own code, never as
// a time-out. Each ends short of a second whole wait.
TEST(MailSend, AnAnswerGivenBeforeTheTotalTimeOutStands) {
  using Stall = StallingSmtpPeer::Stall;
  const struct {
    const char* what;
    Stall stall;
    int result;
    int code;
    const char* text;
  } rows[] = {
      {"the message taken, no reply to QUIT", Stall::Quit, mail::kOk, 0, ""},
      {"the recipient refused, then silent", Stall::RefusedRcpt, mail::kSendFailed, 550, "no such mailbox"},
  };
  constexpr auto kTotal = std::chrono::seconds(2);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StallingSmtpPeer peer(row.stall);
    MailClient c;
    ASSERT_NO_FATAL_FAILURE(aimAtSilence(c, peer, kTotal));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.send(), row.result) << c.lastErrorText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kTotal - std::chrono::milliseconds(100));
    EXPECT_EQ(c.lastErrorCode(), row.code) << c.lastErrorText();
    EXPECT_TRUE(contains(c.lastErrorText(), row.text)) << c.lastErrorText();
    EXPECT_TRUE(peer.stalled()) << "the dialogue did not reach the silent step";
  }
}

}  // namespace
