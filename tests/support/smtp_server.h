#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/wait_until.h"

namespace testsupport {

// One message as the SMTP server received it.
struct ReceivedMail {
  std::string mailFrom;              // the envelope sender
  std::vector<std::string> rcptTos;  // the envelope recipients, in order
  std::string data;                  // the message as sent (headers and body, CRLF line ends)
  std::string header(const std::string& name) const;  // first header of that name, unfolded; empty if none
};

// A message decoded by Python's email package (an independent MIME reader): the subject with its encoded
// words decoded, the text part and every attachment.
struct MailAttachment {
  std::string fileName;
  std::string contentType;
  std::string transferEncoding;
  std::string bytes;
};
struct ParsedMail {
  std::string subject;
  std::string text;
  std::string textCharset;
  std::vector<MailAttachment> attachments;
};
// Throws std::runtime_error when the message cannot be decoded.
ParsedMail parseMail(const std::string& data);

// An aiosmtpd server (Debian's python3-aiosmtpd under /usr/bin/python3) on 127.0.0.1 with a free port,
// in a child process of its own, recording every message and every AUTH attempt in a private folder.
//   Plain:    no TLS offered.
//   StartTls: STARTTLS offered with a certificate for 127.0.0.1 and localhost made by `openssl req`;
//             AUTH only after STARTTLS.
//   Tls:      TLS from the first byte with the same kind of certificate.
// With a user and password set, AUTH PLAIN/LOGIN accepts exactly those (on any transport, so a client that
// would send credentials in the clear is caught) and `authRequired` refuses mail from unauthenticated
// sessions. Recipients whose address starts with "reject" are refused with 550.
class LoopbackSmtpServer {
 public:
  enum class Transport { Plain, StartTls, Tls };
  struct Options {
    Transport transport = Transport::Plain;
    std::string user;
    std::string password;
    bool authRequired = false;
  };

  LoopbackSmtpServer();
  explicit LoopbackSmtpServer(Options options);
  ~LoopbackSmtpServer();
  LoopbackSmtpServer(const LoopbackSmtpServer&) = delete;
  LoopbackSmtpServer& operator=(const LoopbackSmtpServer&) = delete;

  // Starts the server and waits until it listens; throws std::runtime_error with the reason otherwise.
  void start();
  // Stops the server process; safe to call twice. Messages stay readable.
  void stop();
  bool running() const;

  uint16_t port() const;
  // The certificate (PEM) to trust for StartTls and Tls; empty for Plain.
  const std::filesystem::path& certificateFile() const;
  // The folder the server records into (messages under "mail/", AUTH attempts in "auth.log").
  const std::filesystem::path& folder() const;

  std::vector<ReceivedMail> messages() const;
  bool waitForMessages(std::size_t count,
                       std::chrono::milliseconds timeout = testsupport::kPatientWait) const;
  // One line per AUTH attempt: mechanism and login (never the password) and "ok" or "refused".
  std::vector<std::string> authAttempts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testsupport
