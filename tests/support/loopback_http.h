#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One request as the loopback server received it.
struct HttpRequest {
  std::string method;
  std::string path;                                          // the request target as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first header of that name (ASCII case ignored), empty when absent; `found` tells the two apart.
  std::string header(const std::string& name, bool* found = nullptr) const;
};

// What the server does with one request.
struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::chrono::milliseconds delay{0};                        // wait this long before answering
  bool silent = false;  // read the request, then keep the connection open without answering until stop()

  static HttpAnswer ok(std::string body) { return HttpAnswer{200, std::move(body), {}, {}, false}; }
  static HttpAnswer slow(std::chrono::milliseconds delay, std::string body) {
    return HttpAnswer{200, std::move(body), {}, delay, false};
  }
  static HttpAnswer none() { return HttpAnswer{0, {}, {}, {}, true}; }
};

// An HTTP/1.1 server on 127.0.0.1 with a free port, in a thread of the test program, optionally over TLS
// with a self-signed certificate for 127.0.0.1 and localhost made by the openssl command. It records every
// request and answers from a script: queued answers in order, then the default answer. One request per
// connection; the connection closes after the answer.
class LoopbackHttpServer {
 public:
  enum class Transport { Plain, Tls };

  explicit LoopbackHttpServer(Transport transport = Transport::Plain);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Starts listening; throws std::runtime_error when it cannot (no openssl command, no port).
  void start();
  // Stops accepting, ends every open connection and joins the thread; safe to call twice.
  void stop();

  uint16_t port() const;
  // "127.0.0.1:<port>"
  std::string hostPort() const;
  // "http://127.0.0.1:<port>" or "https://..."
  std::string baseUrl() const;
  // The certificate (PEM) a client must trust for the TLS transport; empty for plain.
  const std::filesystem::path& certificateFile() const;

  void setDefaultAnswer(HttpAnswer answer);
  void queueAnswer(HttpAnswer answer);

  std::vector<HttpRequest> requests() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The outcome of one plain GET.
struct HttpFetch {
  bool connected = false;  // the connection was accepted
  int status = 0;          // 0 when the server closed without answering
  std::string head;        // status line and headers
  std::string body;

  // A response header's value (ASCII case ignored), empty when absent.
  std::string header(const std::string& name) const;
};

// GET of an "http://127.0.0.1:<port>/<path>" URL over a fresh connection, reading to the end.
HttpFetch fetchLoopback(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A 127.0.0.1 port on which nothing listens (bound once, then closed), for "connection refused" cases.
uint16_t closedLoopbackPort();

}  // namespace testsupport
