// One-shot pages on 127.0.0.1: served once, to the user's own uid only.
#include "platform/web/one_shot_page.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/system/file_io.h"
#include "platform/system/quiet_sigpipe.h"
#include "platform/text/text.h"

namespace platform::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRequestHead = 8192;
constexpr auto kClientReadTime = std::chrono::seconds(5);
constexpr std::size_t kMaxClients = 16;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool parseHexAddress(const std::string& text, uint32_t* addr, uint16_t* port) {
  unsigned a = 0, p = 0;
  if (std::sscanf(text.c_str(), "%8X:%4X", &a, &p) != 2) return false;
  *addr = a;
  *port = static_cast<uint16_t>(p);
  return true;
}

std::string randomPath() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string out;
  text::appendHex(out, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                  text::HexLetters::Lower);
  return out;
}

std::string statusResponse(const char* status) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

struct Client {
  int fd;
  std::string in;
  Clock::time_point deadline;
};

}  // namespace

std::optional<uid_t> loopbackClientUid(const sockaddr_in& client, const sockaddr_in& server) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    uint32_t la, ra;
    uint16_t lp, rp;
    if (!parseHexAddress(local, &la, &lp) || !parseHexAddress(remote, &ra, &rp)) continue;
    // The kernel prints addresses as the raw network-order word and ports in host order.
    if (la == client.sin_addr.s_addr && lp == ntohs(client.sin_port) && ra == server.sin_addr.s_addr &&
        rp == ntohs(server.sin_port)) {
      return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

// Shared by the page's owner and its worker thread, which runs detached: a page that is served or expires
// closes its sockets and ends its thread at once, whether or not its owner is still there.
struct OneShotPage::Impl {
  PageContent content;
  std::string path;
  std::string url;
  int listenFd = -1;
  int wakeFd = -1;  // an eventfd: the owner stops serving
  sockaddr_in serverAddr{};
  Clock::time_point expires;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  State state = State::Waiting;
  std::size_t connected = 0;  // clients being served, counted under `mu`
  bool stopping = false;      // the owner asked the page to stop; a client accepted now is closed

  ~Impl() {
    for (int fd : {listenFd, wakeFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Asks the worker to stop and waits until it has closed its sockets.
  void stop() {
    std::unique_lock lock(mu);
    requestStop();
    cv.wait(lock, [&] { return state != State::Waiting; });
  }

  // Under `mu`.
  void requestStop() {
    stopping = true;
    if (state == State::Waiting && wakeFd >= 0) {
      const uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
  }

  // Counts a client in, unless the owner asked the page to stop (false: the client is closed).
  bool admit() {
    std::lock_guard lock(mu);
    if (stopping) return false;
    ++connected;
    return true;
  }

  void release(std::size_t n) {
    std::lock_guard lock(mu);
    connected -= n;
  }

  void stopListening() {
    std::lock_guard lock(mu);
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
  }

  // Closes the listening socket, so a later fetch is refused outright, and drops the page's bytes (a link
  // may carry a secret). Under the lock: the owner writes to wakeFd only while the page is waiting.
  void finish(State s) {
    std::lock_guard lock(mu);
    for (int* fd : {&listenFd, &wakeFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    content = PageContent{};
    state = s;
    cv.notify_all();
  }

  // Answers one complete request head; true when the page went out and serving ends.
  bool answer(Client& c) {
    const std::string head = c.in.substr(0, c.in.find("\r\n"));
    const std::string expected = "GET /" + path + " ";
    if (head.rfind(expected, 0) == 0 && head.find("HTTP/1.", expected.size()) == expected.size()) {
      // No second client may connect once the page goes out: the listener closes before the first byte.
      stopListening();
      std::string out = "HTTP/1.1 " + content.status + "\r\n";
      if (!content.contentType.empty()) out += "Content-Type: " + content.contentType + "\r\n";
      for (const auto& [k, v] : content.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(content.body.size()) + "\r\nConnection: close\r\n\r\n";
      out += content.body;
      (void)platform::system::sendFully(c.fd, out.data(), out.size());
      return true;
    }
    const std::string reply = head.rfind("GET ", 0) == 0 ? statusResponse("404 Not Found")
                                                         : statusResponse("405 Method Not Allowed");
    (void)platform::system::sendFully(c.fd, reply.data(), reply.size());
    return false;
  }

  void run() {
    std::vector<Client> clients;
    auto closeAll = [&] {
      for (auto& c : clients) ::close(c.fd);
      release(clients.size());
      clients.clear();
    };
    const uid_t self = ::geteuid();
    // While the process has no descriptor to spare, a waiting client stays in the backlog and the listener
    // is left out of the poll for a while: it would report the client again at once, and the loop spin.
    auto acceptAgain = Clock::time_point::min();
    for (;;) {
      const auto now = Clock::now();
      if (now >= expires) {
        closeAll();
        finish(State::Expired);
        return;
      }
      auto next = expires;
      for (auto& c : clients) next = std::min(next, c.deadline);
      const bool accepting = now >= acceptAgain;
      if (!accepting) next = std::min(next, acceptAgain);
      const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;

      std::vector<pollfd> fds{{wakeFd, POLLIN, 0}, {accepting ? listenFd : -1, POLLIN, 0}};
      for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), static_cast<int>(waitMs)) < 0 && errno != EINTR) {
        closeAll();
        finish(State::Expired);
        return;
      }
      if (fds[0].revents) {  // the owner stops serving
        closeAll();
        finish(State::Expired);
        return;
      }
      if (fds[1].revents & POLLIN) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
          acceptAgain = Clock::now() + kAcceptPause;
        } else if (fd >= 0) {
          // Another user's client gets nothing, not even an answer.
          const auto uid = loopbackClientUid(peer, serverAddr);
          if (!uid || *uid != self || clients.size() >= kMaxClients || !admit()) {
            ::close(fd);
          } else {
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            clients.push_back({fd, {}, Clock::now() + kClientReadTime});
          }
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        Client& c = clients[i - 2];
        if (!fds[i].revents) continue;
        char buf[2048];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || c.in.size() > kMaxRequestHead) {
          c.deadline = Clock::time_point::min();  // dropped below
          continue;
        }
        if (c.in.find("\r\n\r\n") == std::string::npos) continue;
        if (answer(c)) {
          closeAll();
          finish(State::Served);
          return;
        }
        c.deadline = Clock::time_point::min();
      }
      const auto after = Clock::now();
      for (auto it = clients.begin(); it != clients.end();) {
        if (it->deadline <= after) {
          ::close(it->fd);
          release(1);
          it = clients.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

OneShotPage::OneShotPage(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

OneShotPage::~OneShotPage() {
  impl_->stop();
}

std::unique_ptr<OneShotPage> OneShotPage::serve(PageContent content, std::chrono::milliseconds lifetime,
                                                std::string* why) {
  auto impl = std::make_shared<Impl>();
  auto fail = [&](const std::string& reason) -> std::unique_ptr<OneShotPage> {
    if (why) *why = reason;
    return nullptr;
  };
  impl->path = randomPath();
  if (impl->path.empty()) return fail("no random bytes for the page address");
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in& addr = impl->serverAddr;
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl->listenFd < 0 || ::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listenFd, 8) != 0 ||
      ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    return fail(std::string("the page server cannot listen: ") + std::strerror(errno));
  }
  impl->url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/" + impl->path;
  impl->content = std::move(content);
  impl->expires = Clock::now() + lifetime;
  try {
    std::thread thread([impl] { impl->run(); });
    // Named, so that a look at the process tells the pages' threads apart; named here rather than by the
    // thread itself, so the name is there once the page is served, however late the thread first runs.
    ::pthread_setname_np(thread.native_handle(), "one-shot-page");
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(std::string("the page server cannot start: ") + e.what());
  }
  return std::unique_ptr<OneShotPage>(new OneShotPage(std::move(impl)));
}

const std::string& OneShotPage::url() const {
  return impl_->url;
}

OneShotPage::State OneShotPage::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

bool OneShotPage::fetching() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state == State::Waiting && impl_->connected > 0;
}

bool OneShotPage::stopIfIdle() {
  std::lock_guard lock(impl_->mu);
  if (impl_->state == State::Waiting && impl_->connected > 0) return false;
  impl_->requestStop();
  return true;
}

bool OneShotPage::waitUntilDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->state != State::Waiting; });
}

}  // namespace platform::web
