#include "tests/support/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/system/quiet_sigpipe.h"
#include "platform/text/text.h"
#include "tests/support/private_env.h"

extern char** environ;

namespace testsupport {

namespace {

// Strips spaces and tabs at the start and spaces, tabs and CR at the end, so " text/html\r" gives
// "text/html"; an all-blank string gives empty.
std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Runs a command found through PATH with its output and errors sent to /dev/null, and waits for
// it. Returns its exit status, or -1 when it could not be started or was ended by a signal.
int runQuietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Statuses not listed get the phrase "Status", which still forms a well-formed status line.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::string HttpRequest::header(const std::string& name, bool* found) const {
  for (const auto& [k, v] : headers) {
    if (platform::text::equalsIgnoreCase(k, name)) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return {};
}

// Owned through shared_ptr so the acceptor thread keeps it alive with its own copy. mu guards
// stopping, queued, fallback, received, openFds and workers.
struct LoopbackHttpServer::State {
  Transport transport = Transport::Plain;
  std::unique_ptr<TempDir> dir;
  std::filesystem::path certFile, keyFile;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<HttpAnswer> queued;
  HttpAnswer fallback = HttpAnswer::ok("");
  std::vector<HttpRequest> received;
  std::vector<int> openFds;
  std::vector<std::thread> workers;

  // One connection: TLS handshake when asked, one request, the scripted answer. The TLS library writes the
  // socket itself, without MSG_NOSIGNAL: a client that went away, or stop() shutting the socket down
  // between the answer and the close alert, makes its write fail instead of ending the test program.
  void serve(int fd) {
    const platform::system::SigpipeBlock quiet;
    SSL* ssl = nullptr;
    if (ctx) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        finish(fd);
        return;
      }
    }
    auto readSome = [&](char* buf, int size) -> int {
      return ssl ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(size), 0));
    };
    auto writeAll = [&](const std::string& data) {
      std::size_t done = 0;
      while (done < data.size()) {
        int n = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                    : static_cast<int>(::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL));
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    };

    std::string in;
    char buf[8192];
    std::size_t headEnd;
    // Reads until the blank line that ends the head. A connection that closes or fails, or a head
    // already past 1 MiB (1,048,576 bytes), is dropped without being recorded.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      int n = readSome(buf, sizeof buf);
      if (n <= 0 || in.size() > (1u << 20)) {
        if (ssl) SSL_free(ssl);
        finish(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    std::string head = in.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // The target lies between the first and last spaces, so "GET /a?b HTTP/1.1" gives method GET
    // and path /a?b; with fewer than two spaces the path stays empty.
    std::size_t sp1 = requestLine.find(' ');
    std::size_t sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    if (sp1 != std::string::npos && sp2 > sp1) req.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos)
        req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
      pos = e + 2;
    }
    std::size_t length = 0;
    bool hasLength = false;
    std::string lengthText = req.header("Content-Length", &hasLength);
    // Without Content-Length, the body is only what arrived in the same reads as the head.
    if (hasLength) length = std::strtoul(lengthText.c_str(), nullptr, 10);
    // A client that sent Expect: 100-continue waits for this interim answer before it sends its
    // body.
    if (platform::text::equalsIgnoreCase(req.header("Expect"), "100-continue"))
      writeAll("HTTP/1.1 100 Continue\r\n\r\n");
    req.body = in.substr(headEnd + 4);
    // Reads until Content-Length bytes are there or the peer stops sending; any extra bytes
    // already read stay in the body.
    while (req.body.size() < length) {
      int n = readSome(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }

    HttpAnswer answer;
    {
      std::unique_lock lock(mu);
      // The request is recorded before its answer is chosen, so waitForRequests sees it even when
      // the answer is silent or delayed.
      received.push_back(req);
      if (!queued.empty()) {
        answer = queued.front();
        queued.erase(queued.begin());
      } else {
        answer = fallback;
      }
      cv.notify_all();
      // These waits release mu, so other connections and the test keep running until stop() sets
      // stopping and notifies.
      if (answer.silent) {
        cv.wait(lock, [&] { return stopping; });
      } else if (answer.delay.count() > 0) {
        cv.wait_for(lock, answer.delay, [&] { return stopping; });
      }
      // When stop() ends a silent or delayed answer, the connection is closed with no answer sent.
      if (stopping && (answer.silent || answer.delay.count() > 0)) {
        lock.unlock();
        if (ssl) SSL_free(ssl);
        finish(fd);
        return;
      }
    }
    // For example HttpAnswer::ok("hi") goes out as "HTTP/1.1 200 OK\r\nContent-Length:
    // 2\r\nConnection: close\r\n\r\nhi".
    std::string out =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
    for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += answer.body;
    writeAll(out);
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    finish(fd);
  }

  // The fd leaves openFds under mu before it is closed. stop() shuts sockets down under the same
  // mutex, so it never reaches a closed descriptor whose number may have been reused.
  void finish(int fd) {
    std::lock_guard lock(mu);
    auto it = std::find(openFds.begin(), openFds.end(), fd);
    if (it != openFds.end()) openFds.erase(it);
    ::close(fd);
  }

  // Blocks in poll on the listening socket and the wake pipe. The pipe becoming readable, or a
  // poll error other than EINTR, ends the loop; a failed accept is skipped.
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      // Checked under mu, so a connection accepted once stop() has begun is closed, rather than
      // given a worker that stop() did not shut down.
      if (stopping) {
        ::close(fd);
        return;
      }
      openFds.push_back(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

LoopbackHttpServer::LoopbackHttpServer(Transport transport) : state_(std::make_shared<State>()) {
  state_->transport = transport;
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
  if (state_->ctx) SSL_CTX_free(state_->ctx);
}

void LoopbackHttpServer::start() {
  State& s = *state_;
  if (s.transport == Transport::Tls) {
    s.dir = std::make_unique<TempDir>();
    s.certFile = s.dir->path() / "server-cert.pem";
    s.keyFile = s.dir->path() / "server-key.pem";
    int rc =
        runQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", s.keyFile.string(), "-out", s.certFile.string(), "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    if (rc != 0) throw std::runtime_error("openssl could not make the test certificate");
    s.ctx = SSL_CTX_new(TLS_server_method());
    if (!s.ctx || SSL_CTX_use_certificate_chain_file(s.ctx, s.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.ctx, s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("the TLS context of the test server could not be set up");
    }
  }
  // addr is zeroed, so port 0 asks the system for a free port, which getsockname reads back.
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFd, 16) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(s.wake, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("test HTTP server cannot listen: ") + std::strerror(errno));
  }
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([st = state_] { st->acceptLoop(); });
}

void LoopbackHttpServer::stop() {
  State& s = *state_;
  // A server that was never started or is already stopped has no joinable acceptor, so the call
  // returns at once.
  if (!s.acceptor.joinable()) return;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    // Shutting the sockets down makes workers' blocked reads and writes return, and notify_all
    // ends silent and delayed waits.
    for (int fd : s.openFds) ::shutdown(fd, SHUT_RDWR);
    s.cv.notify_all();
  }
  (void)!::write(s.wake[1], "x", 1);
  // The acceptor is joined first so that no worker is added after the list is taken. The workers
  // are joined outside mu because serve and finish lock it.
  s.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mu);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
  ::close(s.listenFd);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  s.listenFd = s.wake[0] = s.wake[1] = -1;
}

uint16_t LoopbackHttpServer::port() const {
  return state_->port;
}

std::string LoopbackHttpServer::hostPort() const {
  return "127.0.0.1:" + std::to_string(state_->port);
}

std::string LoopbackHttpServer::baseUrl() const {
  return std::string(state_->transport == Transport::Tls ? "https://" : "http://") + hostPort();
}

const std::filesystem::path& LoopbackHttpServer::certificateFile() const {
  return state_->certFile;
}

void LoopbackHttpServer::setDefaultAnswer(HttpAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(answer);
}

void LoopbackHttpServer::queueAnswer(HttpAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->queued.push_back(std::move(answer));
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

// Counts every request since start, not only new ones, and returns true at once when there are
// already enough.
bool LoopbackHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->received.size() >= count; });
}

// Skips the status line, then scans the header lines; the head has no trailing CRLF, so its last
// line runs to the end. The first matching header wins.
std::string HttpFetch::header(const std::string& name) const {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && platform::text::equalsIgnoreCase(line.substr(0, colon), name))
      return trim(line.substr(colon + 1));
    pos = end;
  }
  return {};
}

HttpFetch fetchLoopback(const std::string& url, std::chrono::milliseconds timeout) {
  HttpFetch out;
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return out;
  const std::size_t slash = url.find('/', prefix.size());
  const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The timeout bounds each send and receive, not the whole fetch: 1500 ms gives 1 s and 500000
  // µs.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  // With nothing listening on the port, the system may give the socket that very port as its own and
  // connect it to itself: no server accepted it.
  sockaddr_in self{};
  socklen_t selfLength = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) == 0 &&
      self.sin_port == addr.sin_port && self.sin_addr.s_addr == addr.sin_addr.s_addr) {
    ::close(fd);
    return out;
  }
  out.connected = true;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return out;
  }
  std::string in;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Reading stops when the server closes or a receive times out. A reply that does not start with
  // "HTTP/1." or lacks a blank line leaves status 0, with connected still true.
  const std::size_t headEnd = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos) return out;
  out.head = in.substr(0, headEnd);
  out.body = in.substr(headEnd + 4);
  // Offset 9 is where the status code starts in "HTTP/1.1 200 OK".
  out.status = std::atoi(in.c_str() + 9);
  return out;
}

// Binds port 0 without listening to learn a free port, then closes the socket; returns 0 when any
// step fails.
uint16_t closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace testsupport
