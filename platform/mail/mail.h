#pragma once

// The mail control of the print module: composes one message and sends it over SMTP through libcurl.
//
// The calls follow the control's order: compose (addresses, subject, body), server, port, user name,
// password, the secure-when-offered switch, mailer name, extra headers, one attachment, send, disconnect.
// Every call that can fail returns a status (0 = done) and leaves the reason in lastErrorText() and
// lastErrorCode(): the server's reply code and line when the server refused, else libcurl's code and text.
//
// Security: To and Cc are split on "," and ";" and go into the envelope and the headers; Bcc goes into the
// envelope only. CR or LF in an address, the subject or a header is refused, so no outside text can add a
// header or an SMTP command. Port 465 (or Security::ImplicitTls) speaks TLS from the first byte, any other
// port STARTTLS; with a user name or a password set TLS is required (no credentials ever cross a plain
// connection). The server certificate is always verified: the system's trust store plus an optional CA
// file. The password is never trimmed, logged or put into an error text.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::mail {

// Status codes of the calls below.
enum Status : int {
  kOk = 0,
  kInvalidAddress = 1,  // an address without "@", with blanks or control characters, or no To at all
  kInvalidText = 2,     // CR, LF or another control character in a subject, header name or value
  kNotComposed = 3,     // send or attach before a successful compose
  kInvalidServer = 4,   // no server, or one that is no host name or address
  kInvalidPort = 5,     // outside 0 (the default) to 65535
  kAttachmentFailed = 6,
  kSendFailed = 7,  // connection, TLS, authentication or the server's refusal: see lastErrorCode()
};

enum class Security {
  Auto,         // TLS from the start on port 465, else STARTTLS
  StartTls,     // STARTTLS on any port
  ImplicitTls,  // TLS from the start on any port
};

// Called on the sending thread while the message goes out: bytes sent, bytes in all (0 while unknown) and
// the share sent in percent (0 to 100).
using ProgressHandler = std::function<void(std::int64_t sent, std::int64_t total, float percent)>;

class MailClient {
 public:
  MailClient();
  ~MailClient();
  MailClient(const MailClient&) = delete;
  MailClient& operator=(const MailClient&) = delete;

  // Starts a new message; `to`, `cc` and `bcc` may each hold several addresses separated by "," or ";".
  int compose(const std::string& from, const std::string& to, const std::string& cc, const std::string& bcc,
              const std::string& subject, const std::string& body);

  int setServer(const std::string& host);
  // 0 picks the default (465 with ImplicitTls, else 25).
  int setPort(long port);
  void setUserName(const std::string& user) { user_ = user; }
  void setPassword(const std::string& password) { password_ = password; }
  // Without credentials: use STARTTLS when the server offers it (on) or never (off). With credentials TLS is
  // required whatever this says.
  void setSecureWhenOffered(bool on) { secureWhenOffered_ = on; }
  void setSecurity(Security security) { security_ = security; }
  // A PEM file of further trust anchors beside the system's store (empty: none).
  void setCaFile(const std::string& path) { caFile_ = path; }
  void setConnectTimeout(std::chrono::milliseconds t) { connectTimeout_ = t; }
  // Bounds the whole send (0: unbounded), the waits for the replies to the end of the message and to QUIT
  // included, whatever the server sends meanwhile: at that time the connection is shut down and the send
  // ends as a time-out (lastErrorCode() CURLE_OPERATION_TIMEDOUT). A message the server took before then
  // is sent, whatever QUIT then finds.
  void setTotalTimeout(std::chrono::milliseconds t) { totalTimeout_ = t; }
  void setMailer(const std::string& name);
  int addHeader(const std::string& name, const std::string& value);
  // Reads the regular file (no symlink) now; the message carries it base64-encoded under its own name.
  int attach(const std::string& path);
  void setProgressHandler(ProgressHandler handler) { progress_ = std::move(handler); }

  // Connects, authenticates when credentials are set, and delivers the composed message.
  int send();
  // Forgets the composed message and its attachment; the server settings stay.
  void disconnect();

  int lastErrorCode() const { return lastErrorCode_; }
  const std::string& lastErrorText() const { return lastErrorText_; }

  // The envelope's recipients (To, Cc and Bcc addresses) of the composed message.
  std::vector<std::string> envelopeRecipients() const;
  // The URL send() connects to (no credentials in it).
  std::string serverUrl() const;

 private:
  int fail(int status, int code, std::string text);

  struct Message;
  std::unique_ptr<Message> message_;
  std::string host_;
  long port_ = 0;
  std::string user_, password_;
  bool secureWhenOffered_ = true;
  Security security_ = Security::Auto;
  std::string caFile_;
  std::chrono::milliseconds connectTimeout_{30000};
  std::chrono::milliseconds totalTimeout_{300000};
  std::string mailer_;
  ProgressHandler progress_;
  int lastErrorCode_ = 0;
  std::string lastErrorText_;
};

// Helpers of the message format, open for tests.
// Splits on "," and ";", trims blanks, drops empty items.
std::vector<std::string> splitAddresses(const std::string& list);
// The addr-spec of "Name <addr>" or of a bare address.
std::string addressPart(const std::string& address);
// ASCII text as it stands; anything else as RFC 2047 encoded words (UTF-8, base64), folded between words.
std::string encodeHeaderText(const std::string& utf8);
// RFC 5322 date in UTC, e.g. "Mon, 14 Dec 2026 15:03:30 +0000".
std::string dateHeader(std::time_t when);

}  // namespace platform::mail
