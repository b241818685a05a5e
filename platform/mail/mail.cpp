// Sending mail over SMTP with libcurl: addresses checked, the message with its attachments, progress.
#include "platform/mail/mail.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/system/file_io.h"
#include "platform/text/text.h"

namespace platform::mail {

namespace {

constexpr std::size_t kMaxAttachmentBytes = std::size_t{64} << 20;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string trimBlanks(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool hasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

bool hasLineBreak(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos;
}

bool isAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An addr-spec the envelope can carry: one "@" with text on both sides, no blanks, brackets or controls.
bool validAddrSpec(const std::string& a) {
  const std::size_t at = a.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == a.size()) return false;
  return std::none_of(a.begin(), a.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == ',' || c == ';';
  });
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Uniqueness, not secrecy, is what a message id needs.
    for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>((std::time(nullptr) >> (i % 4)) + i);
  }
  std::string out;
  platform::text::appendHex(out, raw, platform::text::HexLetters::Lower);
  return out;
}

// The domain of the sender, reduced to what a message id may hold.
std::string messageIdDomain(const std::string& from) {
  const std::string spec = addressPart(from);
  const std::size_t at = spec.rfind('@');
  std::string d;
  if (at != std::string::npos) {
    for (char c : spec.substr(at + 1)) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') d += c;
    }
  }
  return d.empty() ? "localhost" : d;
}

// CRLF line ends throughout, as the SMTP body needs them.
std::string crlfLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string contentTypeFor(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::string ext =
      dot == std::string::npos ? "" : text::asciiLower(std::string_view(name).substr(dot + 1));
  if (ext == "pdf") return "application/pdf";
  if (ext == "rtf") return "application/rtf";
  if (ext == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What a send learns from the transfer: the server's last reply line and the progress sink.
struct Transfer {
  std::string errorReply;  // the first refusal (4xx or 5xx) the server sent
  const ProgressHandler* progress = nullptr;
  const char* extraCaFile = nullptr;
};

// The end of a send at its total time. The library keeps its own total only up to the end of the message:
// the wait for the reply to the final dot and then for the reply to QUIT each get a whole reply time-out
// of their own, and a server that keeps a reply going line by line holds them longer still. At the
// deadline this shuts the send's connections down, so every wait on them ends at once whatever the server
// does. The library opens and closes the sockets through it, so no descriptor is shut down once closed
// (its number may be another file's by then).
class SendDeadline {
 public:
  explicit SendDeadline(std::chrono::milliseconds total) {
    if (total.count() <= 0) return;
    const auto at = std::chrono::steady_clock::now() + total;
    watcher_ = std::thread([this, at] {
      std::unique_lock<std::mutex> hold(lock_);
      if (!wake_.wait_until(hold, at, [this] { return finished_; })) {
        expired_ = true;
        for (const curl_socket_t s : open_) ::shutdown(s, SHUT_RDWR);
      }
    });
  }
  ~SendDeadline() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      finished_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }
  SendDeadline(const SendDeadline&) = delete;
  SendDeadline& operator=(const SendDeadline&) = delete;

  bool expired() {
    std::lock_guard<std::mutex> hold(lock_);
    return expired_;
  }

  static curl_socket_t open(void* user, curlsocktype, curl_sockaddr* address) {
    auto* d = static_cast<SendDeadline*>(user);
    std::lock_guard<std::mutex> hold(d->lock_);
    if (d->expired_) return CURL_SOCKET_BAD;
    const curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (s != CURL_SOCKET_BAD) d->open_.push_back(s);
    return s;
  }
  static int close(void* user, curl_socket_t s) {
    auto* d = static_cast<SendDeadline*>(user);
    std::lock_guard<std::mutex> hold(d->lock_);
    d->open_.erase(std::remove(d->open_.begin(), d->open_.end(), s), d->open_.end());
    return ::close(s);
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<curl_socket_t> open_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

// Only the server's replies are kept. What the client sends (AUTH carries the credentials) is never looked
// at.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (t->errorReply.empty() && line.size() >= 3 && (line[0] == '4' || line[0] == '5') &&
      std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])))
    t->errorReply = line;
  return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->progress && *t->progress) {
    float percent = ultotal > 0 ? static_cast<float>(100.0 * static_cast<double>(ulnow) / ultotal) : 0.0f;
    (*t->progress)(ulnow, ultotal, std::clamp(percent, 0.0f, 100.0f));
  }
  return 0;
}

// Adds the trust anchors of the extra CA file to those of the system's store.
CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->extraCaFile) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (!store || X509_STORE_load_file(store, t->extraCaFile) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

struct MailClient::Message {
  std::string from;
  std::vector<std::string> to, cc, bcc;
  std::string subject;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string attachmentName;
  std::string attachmentBytes;
  bool attached = false;
};

MailClient::MailClient() = default;
MailClient::~MailClient() {
  // The password leaves memory with the client.
  std::fill(password_.begin(), password_.end(), '\0');
}

int MailClient::fail(int status, int code, std::string text) {
  lastErrorCode_ = code;
  lastErrorText_ = std::move(text);
  return status;
}

int MailClient::compose(const std::string& from, const std::string& to, const std::string& cc,
                        const std::string& bcc, const std::string& subject, const std::string& body) {
  message_.reset();
  lastErrorCode_ = 0;
  lastErrorText_.clear();
  for (const std::string* field : {&from, &to, &cc, &bcc}) {
    if (hasLineBreak(*field) || hasControl(*field))
      return fail(kInvalidAddress, kInvalidAddress, "An address holds a line break or a control character");
  }
  if (hasLineBreak(subject) || hasControl(subject))
    return fail(kInvalidText, kInvalidText, "The subject holds a line break or a control character");
  auto m = std::make_unique<Message>();
  m->from = trimBlanks(from);
  m->to = splitAddresses(to);
  m->cc = splitAddresses(cc);
  m->bcc = splitAddresses(bcc);
  if (!validAddrSpec(addressPart(m->from)))
    return fail(kInvalidAddress, kInvalidAddress, "The sender's address is not valid");
  if (m->to.empty()) return fail(kInvalidAddress, kInvalidAddress, "The message has no recipient");
  for (const auto* list : {&m->to, &m->cc, &m->bcc}) {
    for (const std::string& a : *list) {
      if (!validAddrSpec(addressPart(a)))
        return fail(kInvalidAddress, kInvalidAddress, "The address \"" + a + "\" is not valid");
    }
  }
  m->subject = subject;
  m->body = body;
  message_ = std::move(m);
  return kOk;
}

int MailClient::setServer(const std::string& host) {
  const std::string h = trimBlanks(host);
  const bool ok = !h.empty() && h.size() <= 253 && std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':';
  });
  if (!ok) {
    host_.clear();
    return fail(kInvalidServer, kInvalidServer, "The mail server \"" + host + "\" is not a host name");
  }
  host_ = h;
  return kOk;
}

int MailClient::setPort(long port) {
  if (port < 0 || port > 65535) return fail(kInvalidPort, kInvalidPort, "The port must be 0 to 65535");
  port_ = port;
  return kOk;
}

void MailClient::setMailer(const std::string& name) {
  if (!hasLineBreak(name) && !hasControl(name)) mailer_ = name;
}

int MailClient::addHeader(const std::string& name, const std::string& value) {
  if (!message_) return fail(kNotComposed, kNotComposed, "No message is composed");
  const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ':';
  });
  if (!nameOk || hasLineBreak(value) || hasControl(value))
    return fail(kInvalidText, kInvalidText, "The header \"" + name + "\" is not valid");
  message_->headers.emplace_back(name, value);
  return kOk;
}

int MailClient::attach(const std::string& path) {
  if (!message_) return fail(kNotComposed, kNotComposed, "No message is composed");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxAttachmentBytes) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return fail(
        kAttachmentFailed, kAttachmentFailed,
        "The attachment " + path + " cannot be read" + (fd < 0 ? std::string(": ") + std::strerror(e) : ""));
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  const long n = system::readUpTo(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (n < 0 || static_cast<std::size_t>(n) != bytes.size())
    return fail(kAttachmentFailed, kAttachmentFailed, "The attachment " + path + " cannot be read");
  const std::size_t slash = path.find_last_of('/');
  message_->attachmentName = slash == std::string::npos ? path : path.substr(slash + 1);
  message_->attachmentBytes = std::move(bytes);
  message_->attached = true;
  return kOk;
}

void MailClient::disconnect() {
  message_.reset();
}

std::vector<std::string> MailClient::envelopeRecipients() const {
  std::vector<std::string> out;
  if (!message_) return out;
  for (const auto* list : {&message_->to, &message_->cc, &message_->bcc}) {
    for (const std::string& a : *list) out.push_back(addressPart(a));
  }
  return out;
}

std::string MailClient::serverUrl() const {
  const bool implicit = security_ == Security::ImplicitTls || (security_ == Security::Auto && port_ == 465);
  const long port = port_ != 0 ? port_ : (implicit ? 465 : 25);
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return std::string(implicit ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
}

int MailClient::send() {
  if (!message_) return fail(kNotComposed, kNotComposed, "No message is composed");
  if (host_.empty()) return fail(kInvalidServer, kInvalidServer, "No mail server is set");
  globalInit();
  // A total past any real wait (milliseconds::max() among them) is cut to a century, which the clock's time
  // points can hold: added to the time now, it would overflow and end the send at once.
  const std::chrono::milliseconds total =
      std::min<std::chrono::milliseconds>(totalTimeout_, std::chrono::hours(24 * 365 * 100));
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  std::unique_ptr<curl_mime, CurlFree> mime(curl ? curl_mime_init(curl.get()) : nullptr);
  if (!curl || !mime) return fail(kSendFailed, CURLE_OUT_OF_MEMORY, "The mail library cannot start");
  const Message& m = *message_;

  // Headers: what the user typed for To and Cc, the rest made here.
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : ", ") + a;
    return s;
  };
  std::vector<std::string> headerLines = {"From: " + m.from, "To: " + join(m.to)};
  if (!m.cc.empty()) headerLines.push_back("Cc: " + join(m.cc));
  headerLines.push_back("Subject: " + encodeHeaderText(m.subject));
  headerLines.push_back("Date: " + dateHeader(std::time(nullptr)));
  headerLines.push_back("Message-ID: <" + randomHex(16) + "@" + messageIdDomain(m.from) + ">");
  if (!mailer_.empty()) headerLines.push_back("X-Mailer: " + encodeHeaderText(mailer_));
  for (const auto& [name, value] : m.headers) headerLines.push_back(name + ": " + encodeHeaderText(value));
  curl_slist* headers = nullptr;
  for (const std::string& h : headerLines) headers = curl_slist_append(headers, h.c_str());
  std::unique_ptr<curl_slist, CurlFree> headerList(headers);

  curl_slist* rcpt = nullptr;
  for (const std::string& a : envelopeRecipients()) rcpt = curl_slist_append(rcpt, ("<" + a + ">").c_str());
  std::unique_ptr<curl_slist, CurlFree> rcptList(rcpt);

  const std::string body = crlfLines(m.body);
  curl_mimepart* text = curl_mime_addpart(mime.get());
  curl_mime_data(text, body.data(), body.size());
  curl_mime_type(text, "text/plain; charset=UTF-8");
  curl_mime_encoder(text, "quoted-printable");
  if (m.attached) {
    curl_mimepart* file = curl_mime_addpart(mime.get());
    curl_mime_data(file, m.attachmentBytes.data(), m.attachmentBytes.size());
    curl_mime_filename(file, m.attachmentName.c_str());
    curl_mime_type(file, contentTypeFor(m.attachmentName).c_str());
    curl_mime_encoder(file, "base64");
  }

  Transfer transfer;
  transfer.progress = &progress_;
  if (!caFile_.empty()) transfer.extraCaFile = caFile_.c_str();
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  const std::string url = serverUrl();
  const std::string mailFrom = "<" + addressPart(m.from) + ">";
  const bool credentials = !user_.empty() || !password_.empty();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  // The library leaves the wait for the reply to the end of the message out of the total and gives it two
  // minutes of its own: no reply may be waited for longer than the whole send may take (whole seconds, up).
  if (total.count() > 0)
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((total.count() + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   credentials ? CURLUSESSL_ALL : (secureWhenOffered_ ? CURLUSESSL_TRY : CURLUSESSL_NONE));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &transfer);
  if (credentials) {
    curl_easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
  }
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  SendDeadline deadline(total);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &SendDeadline::open);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &deadline);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &SendDeadline::close);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &deadline);
  const CURLcode rc = curl_easy_perform(c);
  long reply = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
  // The connection goes (QUIT and its reply included) while the deadline still watches it.
  curl.reset();
  // A refusal the server sent ended the send before the deadline did (the library gives up at the first),
  // even when the deadline then cut the wait for QUIT's reply: the refusal, with its code, is the reason.
  const bool timedOut = deadline.expired() && transfer.errorReply.empty();
  if (rc == CURLE_OK) {
    if (progress_) progress_(0, 0, 100.0f);
    lastErrorCode_ = 0;
    lastErrorText_.clear();
    return kOk;
  }
  std::string why = timedOut
                        ? "The send took longer than the " + std::to_string(total.count()) + " ms it may take"
                    : errorBuffer[0] ? errorBuffer
                                     : curl_easy_strerror(rc);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  if (!transfer.errorReply.empty()) {
    why += " (server: " + transfer.errorReply + ")";
    if (reply < 400) reply = std::atol(transfer.errorReply.substr(0, 3).c_str());
  }
  if (timedOut) return fail(kSendFailed, CURLE_OPERATION_TIMEDOUT, why);
  return fail(kSendFailed, reply >= 400 ? static_cast<int>(reply) : static_cast<int>(rc), why);
}

std::vector<std::string> splitAddresses(const std::string& list) {
  std::vector<std::string> out;
  std::string item;
  auto flush = [&] {
    std::string t = trimBlanks(item);
    if (!t.empty()) out.push_back(t);
    item.clear();
  };
  for (char c : list) {
    if (c == ',' || c == ';') {
      flush();
    } else {
      item += c;
    }
  }
  flush();
  return out;
}

std::string addressPart(const std::string& address) {
  const std::size_t open = address.rfind('<');
  const std::size_t close = address.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open)
    return trimBlanks(address.substr(open + 1, close - open - 1));
  return trimBlanks(address);
}

std::string encodeHeaderText(const std::string& utf8) {
  if (isAscii(utf8)) return utf8;
  // Encoded words of at most 75 characters: 45 bytes of text make 60 of base64 plus 12 of framing. A word
  // never splits a UTF-8 sequence.
  std::string out;
  for (std::string_view rest(utf8); !rest.empty();) {
    const std::string_view word = text::cutToBytes(rest, 45);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(std::string(word)) + "?=";
    rest.remove_prefix(word.size());
  }
  return out;
}

std::string dateHeader(std::time_t when) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  gmtime_r(&when, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[t.tm_wday], t.tm_mday,
                months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

}  // namespace platform::mail
