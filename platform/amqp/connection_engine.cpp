// The connection engine: the socket, addresses tried in turn, frames read and written, close.
#include "platform/amqp/internal/connection_engine.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/amqp/internal/library.h"

namespace platform::amqp::internal {

namespace {

constexpr char kProtocolHeader[8] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
constexpr int64_t kHandshakeTimeoutMs = 30000;
constexpr int64_t kCloseTimeoutMs = 3000;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kReadBudget = 4 * 1024 * 1024;  // per ProcessIO, so one busy peer cannot starve the caller
constexpr uint32_t kDefaultFrameMax = 131072;
// Output buffers up to this capacity are kept for reuse; a rare larger one goes back to the heap.
constexpr size_t kSpareCapacity = 256 * 1024;

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Engine::Engine(Role role, uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat)
    : role_(role), cfgChannelMax_(channelMax), cfgFrameMax_(frameMax), cfgHeartbeat_(heartbeat) {
  if (cfgFrameMax_ != 0 && cfgFrameMax_ < kMinFrameMax) cfgFrameMax_ = kMinFrameMax;
  // Until tuning, frames are bounded by what we are willing to accept at all.
  frameMax_ = cfgFrameMax_ ? cfgFrameMax_ : kDefaultFrameMax;
}

Engine::~Engine() {
  {
    // A channel outlives its connection when a sender still holds it; such a sender reads the channel's
    // engine under this lock, and finds either the whole engine or none.
    std::lock_guard<std::recursive_mutex> g(*mutex_);
    discardOutput();
    for (auto& [id, ch] : channels_) {
      ch->engine = nullptr;
      AMQP_HandleUnref(ch);
    }
    channels_.clear();
  }
  for (ChannelImpl* ch : newChannels_) AMQP_HandleUnref(ch);
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (!response_.empty()) explicit_bzero(response_.data(), response_.size());
}

void Engine::setLogin(const std::string& mechanism, const std::string& user, const std::string& response) {
  explicit_bzero(response_.data(), response_.size());
  mechanism_ = mechanism;
  user_ = user;
  response_ = response;
}

// ---- starting ----

AMQP_Status Engine::connectAddress(const char* address, int mode) {
  if (state_ != 0) return AMQP_STATUS_INVALID_STATE;
  std::string a = address ? address : "default:";
  std::string host = "localhost", port = "5672", path;
  bool unixSocket = false;
  if (a == "default:") {
  } else if (a.rfind("tcp:", 0) == 0 || a.rfind("unix:", 0) == 0) {
    unixSocket = a[0] == 'u';
    std::string rest = a.substr(unixSocket ? 5 : 4);
    bool haveHost = false;
    size_t pos = 0;
    while (pos < rest.size()) {
      size_t end = rest.find(',', pos);
      if (end == std::string::npos) end = rest.size();
      std::string item = rest.substr(pos, end - pos);
      size_t eq = item.find('=');
      if (eq == std::string::npos) return AMQP_STATUS_INVALID_ARGUMENT;
      std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      if (!unixSocket && key == "host" && !value.empty()) {
        host = value;
        haveHost = true;
      } else if (!unixSocket && key == "port") {
        char* endp = nullptr;
        long p = std::strtol(value.c_str(), &endp, 10);
        if (value.empty() || *endp || p < 1 || p > 65535) return AMQP_STATUS_INVALID_ARGUMENT;
        port = value;
      } else if (unixSocket && key == "path" && !value.empty()) {
        path = value;
      } else {
        return AMQP_STATUS_INVALID_ARGUMENT;
      }
      pos = end + 1;
    }
    if (unixSocket ? path.empty() : !haveHost) return AMQP_STATUS_INVALID_ARGUMENT;
  } else {
    return AMQP_STATUS_INVALID_ARGUMENT;
  }

  addresses_.clear();
  addressLengths_.clear();
  if (unixSocket) {
    sockaddr_un sun{};
    if (path.size() >= sizeof sun.sun_path) return AMQP_STATUS_INVALID_ARGUMENT;
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    sockaddr_storage ss{};
    std::memcpy(&ss, &sun, sizeof sun);
    addresses_.push_back(ss);
    addressLengths_.push_back(sizeof sun);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      setError("cannot resolve " + host + ": " + gai_strerror(rc));
      state_ = AMQP_STATE_CLOSED;
      phase_ = Phase::Closed;
      return AMQP_STATUS_CONNECT_FAILED;
    }
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      addresses_.push_back(ss);
      addressLengths_.push_back(ai->ai_addrlen);
    }
    freeaddrinfo(res);
  }
  tracing_ = (mode & AMQP_MODE_TRACE_CLIENT) != 0;
  ownsFd_ = true;
  nextAddress_ = 0;
  state_ = AMQP_STATE_CONNECTING;
  deadline_ = nowMs() + kHandshakeTimeoutMs;
  if (!tryNextAddress()) {
    state_ = AMQP_STATE_CLOSED;
    phase_ = Phase::Closed;
    return AMQP_STATUS_CONNECT_FAILED;
  }
  return AMQP_STATUS_OK;
}

bool Engine::tryNextAddress() {
  while (nextAddress_ < addresses_.size()) {
    const sockaddr_storage& ss = addresses_[nextAddress_];
    socklen_t len = addressLengths_[nextAddress_];
    ++nextAddress_;
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      setError(std::string("cannot create a socket: ") + strerror(errno));
      continue;
    }
    if (ss.ss_family != AF_UNIX) {
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&ss), len) == 0) {
      onConnected();
      return true;
    }
    if (errno == EINPROGRESS || errno == EAGAIN) {
      phase_ = Phase::TcpConnecting;
      return true;
    }
    setError(std::string("cannot connect: ") + strerror(errno));
    ::close(fd_);
    fd_ = -1;
  }
  return false;
}

AMQP_Status Engine::startOnSocket(int fd, int mode, const char* virtualHost) {
  if (state_ != 0) return AMQP_STATUS_INVALID_STATE;
  if (fd < 0) return AMQP_STATUS_INVALID_ARGUMENT;
  if (virtualHost) virtualHost_ = virtualHost;
  fd_ = fd;
  ownsFd_ = (mode & AMQP_MODE_CLOSE_SOCKET) != 0;
  tracing_ = (mode & (role_ == Role::Client ? AMQP_MODE_TRACE_CLIENT : AMQP_MODE_TRACE_SERVER)) != 0;
  if (!setNonBlocking(fd_)) {
    fd_ = -1;
    return AMQP_STATUS_INVALID_ARGUMENT;
  }
  state_ = AMQP_STATE_CONNECTING;
  deadline_ = nowMs() + kHandshakeTimeoutMs;
  onConnected();
  return AMQP_STATUS_OK;
}

void Engine::onConnected() {
  lastRecv_ = lastSend_ = nowMs();
  if (role_ == Role::Client) {
    OutChunk c;
    c.owned.assign(kProtocolHeader, kProtocolHeader + 8);
    out_.push_back(std::move(c));
    phase_ = Phase::AwaitStart;
  } else {
    phase_ = Phase::AwaitProtocolHeader;
  }
}

// ---- I/O ----

AMQP_Status Engine::processIO() {
  if (state_ == 0) return AMQP_STATUS_INVALID_STATE;
  if (phase_ == Phase::Closed) return AMQP_STATUS_OK;
  if (phase_ == Phase::TcpConnecting) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) {
      checkTimers();
      return AMQP_STATUS_OK;
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      setError(std::string("cannot connect: ") + strerror(err));
      if (!tryNextAddress()) {
        closeNow(lastError_);
        return AMQP_STATUS_OK;
      }
      if (phase_ == Phase::TcpConnecting) return AMQP_STATUS_OK;
    } else {
      onConnected();
    }
  }
  // What the caller queued leaves before the socket is read, so a request is on its way while this pass
  // reads; a failed send is left to the read, which tells a peer that hung up by its own words.
  writeSome(false);
  if (readSome()) parseInput();
  if (phase_ != Phase::Closed) writeSome();
  if (phase_ != Phase::Closed) checkTimers();
  return AMQP_STATUS_OK;
}

bool Engine::readSome() {
  size_t total = 0;
  bool got = false;
  while (phase_ != Phase::Closed && total < kReadBudget && !inputHeld()) {
    if (inPos_ > 0 && inPos_ == in_.size()) {
      in_.clear();
      inPos_ = 0;
    }
    if (!readBuf_) readBuf_.reset(new uint8_t[kReadChunk]);
    ssize_t n = ::recv(fd_, readBuf_.get(), kReadChunk, 0);
    if (n > 0) {
      size_t count = static_cast<size_t>(n);
      total += count;
      got = true;
      if (heartbeat_) lastRecv_ = nowMs();
      // Parse as we go so the buffer never holds more than one frame's worth beyond what was read. With
      // nothing left over from before, whole frames are taken from the read buffer itself.
      if (inPos_ == in_.size() && !inputLost_) {
        in_.clear();
        inPos_ = 0;
        size_t used = parseFrames(readBuf_.get(), count);
        if (used < count && phase_ != Phase::Closed)
          in_.assign(readBuf_.get() + used, readBuf_.get() + count);
      } else {
        in_.insert(in_.end(), readBuf_.get(), readBuf_.get() + count);
        parseInput();
      }
      // A short read took all the socket held; asking again would only be told to wait. What arrives
      // later makes the socket readable again for the caller's next wait.
      if (static_cast<size_t>(n) < kReadChunk) break;
      continue;
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      std::string why = phase_ == Phase::Open || phase_ == Phase::CloseSent
                            ? "connection closed by the peer"
                            : "connection closed by the peer during the handshake (login refused?)";
      closeNow(why);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    closeNow(std::string("receive failed: ") + strerror(errno));
    return false;
  }
  return got;
}

AMQP_Status Engine::sendQueued(std::unique_lock<std::recursive_mutex>& lock, bool* left) {
  if (state_ == 0) return AMQP_STATUS_INVALID_STATE;
  if (writing_) return AMQP_STATUS_OK;  // the writing thread sends this output too
  writing_ = true;
  while (phase_ != Phase::Closed && phase_ != Phase::TcpConnecting && fd_ >= 0 && !out_.empty()) {
    iovec iov[64];
    int n = gatherOutput(iov, 64);
    inFlight_ = static_cast<size_t>(n);
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    int fd = fd_;
    lock.unlock();
    ssize_t sent;
    do {
      sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    lock.lock();
    inFlight_ = 0;
    // Would block or failed: the caller's processing takes it up (and ends the connection on a failure).
    if (sent < 0) break;
    if (heartbeat_) lastSend_ = nowMs();
    consumeOutput(static_cast<size_t>(sent));
  }
  writing_ = false;
  // Closed meanwhile: what was being sent goes now, and so does the socket.
  if (phase_ == Phase::Closed) discardOutput();
  if (closeAfterWrite_ >= 0) {
    ::close(closeAfterWrite_);
    closeAfterWrite_ = -1;
  }
  *left = phase_ == Phase::Closed || fd_ < 0 || !out_.empty();
  return AMQP_STATUS_OK;
}

int Engine::gatherOutput(iovec* iov, int max) const {
  int n = 0;
  for (auto it = out_.begin(); it != out_.end() && n < max; ++it, ++n) {
    iov[n].iov_base = const_cast<uint8_t*>(it->data() + it->offset);
    iov[n].iov_len = it->size() - it->offset;
  }
  return n;
}

void Engine::consumeOutput(size_t sent) {
  while (sent > 0 || (!out_.empty() && out_.front().size() == out_.front().offset)) {
    OutChunk& c = out_.front();
    size_t take = std::min(sent, c.size() - c.offset);
    c.offset += take;
    sent -= take;
    if (c.offset < c.size()) break;
    AMQP_ReleaseFunc release = c.release;
    void* arg = c.releaseArg;
    if (!c.ext && c.owned.capacity() > spare_.capacity() && c.owned.capacity() <= kSpareCapacity) {
      spare_ = std::move(c.owned);
      spare_.clear();
    }
    out_.pop_front();
    if (release) release(arg);
  }
}

bool Engine::writeSome(bool closeOnError) {
  if (writing_) return true;
  while (!out_.empty() && fd_ >= 0) {
    iovec iov[64];
    int n = gatherOutput(iov, 64);
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (!closeOnError) return true;
      closeNow(std::string("send failed: ") + strerror(errno));
      return false;
    }
    if (heartbeat_) lastSend_ = nowMs();
    consumeOutput(static_cast<size_t>(sent));
  }
  return true;
}

void Engine::parseInput() {
  if (inputLost_) {
    in_.clear();
    inPos_ = 0;
    return;
  }
  inPos_ += parseFrames(in_.data() + inPos_, in_.size() - inPos_);
  if (inPos_ >= in_.size()) {
    in_.clear();
    inPos_ = 0;
  } else if (inPos_ > 0 && inPos_ >= in_.size() / 2) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inPos_));
    inPos_ = 0;
  }
}

size_t Engine::parseFrames(const uint8_t* data, size_t len) {
  size_t pos = 0;
  DecodeError err;  // filled in only when decoding fails, which ends the loop
  while (phase_ != Phase::Closed && pos < len) {
    const uint8_t* p = data + pos;
    size_t left = len - pos;
    if (phase_ == Phase::AwaitProtocolHeader) {
      if (left < 8) break;
      if (std::memcmp(p, kProtocolHeader, 8) != 0) {
        // AMQP 0-9-1: answer with the header we support, then close.
        OutChunk c;
        c.owned.assign(kProtocolHeader, kProtocolHeader + 8);
        out_.push_back(std::move(c));
        writeSome();
        closeNow("the peer does not speak AMQP 0-9-1");
        return len;
      }
      pos += 8;
      serverSendStart();
      continue;
    }
    if (phase_ == Phase::AwaitStart && left >= 4 && std::memcmp(p, "AMQP", 4) == 0) {
      closeNow("the broker does not speak AMQP 0-9-1");
      return len;
    }
    size_t consumed = 0;
    AMQP_Frame* decoded = nullptr;
    DecodeStatus st = decodeFrame(p, left, frameMax_, consumed, decoded, err);
    FrameHandle frame(decoded);
    if (st == DecodeStatus::NeedMore) break;
    if (st == DecodeStatus::Error) {
      // The stream cannot be resynchronised inside the bad frame; what follows our close is read afresh,
      // unless the bad frame's own extent is unknown: then the rest of it would pass for frames. Either
      // way nothing read so far is parsed further.
      if (err.boundaryLost) inputLost_ = true;
      fail(err.replyCode, err.text);
      return len;
    }
    pos += consumed;
    if (tracing_) trace("received", *frame);
    handleFrame(std::move(frame));
  }
  return pos;
}

AMQP_Status Engine::waitForIO(int timeoutMs, bool* wakeTaken) {
  if (wakeTaken) *wakeTaken = false;
  int fd, events, libraryMs, wakeFd;
  {
    std::lock_guard<std::recursive_mutex> g(*mutex_);
    if (state_ == 0) return AMQP_STATUS_INVALID_STATE;
    if (timeoutMs < -1) return AMQP_STATUS_INVALID_ARGUMENT;
    if (phase_ == Phase::Closed || fd_ < 0) return AMQP_STATUS_OK;
    watch(&fd, &events, &libraryMs);
    // Without an eventfd (descriptors exhausted) the wait still ends with the socket or its time.
    if (wakeFd_ < 0 && timeoutMs != 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wakeFd = wakeFd_;
    ++waiters_;
  }
  int wait = timeoutMs;
  bool libraryFirst = false;
  if (libraryMs >= 0 && (wait < 0 || libraryMs <= wait)) {
    wait = libraryMs;
    libraryFirst = true;
  }
  pollfd p[2] = {{fd,
                  static_cast<short>(((events & AMQP_WATCH_READ) ? POLLIN : 0) |
                                     ((events & AMQP_WATCH_WRITE) ? POLLOUT : 0)),
                  0},
                 {wakeFd, POLLIN, 0}};
  int rc = ::poll(p, wakeFd >= 0 ? 2 : 1, wait);
  int pollErrno = errno;
  bool woken = false;
  {
    std::lock_guard<std::recursive_mutex> g(*mutex_);
    if (--waiters_ == 0 && wakeFd >= 0 && rc > 0 && (p[1].revents & POLLIN)) {
      // The last waiter out takes the wake-up; one that came after the poll ended wakes the next wait once.
      uint64_t count;
      woken = ::read(wakeFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
      bool asked = woken && std::exchange(wakeAsked_, false);
      if (wakeTaken) *wakeTaken = asked;
    }
  }
  if (rc < 0) return pollErrno == EINTR ? AMQP_STATUS_INTERRUPTED : AMQP_STATUS_IO_ERROR;
  if (rc > 0 || libraryFirst || woken) return AMQP_STATUS_OK;
  return AMQP_STATUS_NONE;
}

void Engine::wakeWaiters() {
  if (waiters_ == 0 || wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // the counter cannot overflow with ones, and a waiter already awake needs nothing
}

AMQP_Status Engine::wake() {
  if (state_ == 0) return AMQP_STATUS_INVALID_STATE;
  // The caller may have read its deadlines before this and not be polling yet: the count stays until a wait
  // takes it, so that wait returns at once. Without an eventfd (descriptors exhausted) waits end with the
  // socket or their time only.
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return AMQP_STATUS_NO_MEMORY;
  wakeAsked_ = true;
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // the counter cannot overflow with ones
  return AMQP_STATUS_OK;
}

AMQP_Status Engine::flush(int timeoutMs) {
  if (timeoutMs < -1) return AMQP_STATUS_INVALID_ARGUMENT;
  int64_t end = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
  bool woken = false;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> g(*mutex_);
      if (state_ == 0) return AMQP_STATUS_INVALID_STATE;
      processIO();
      if (phase_ == Phase::Closed) return out_.empty() ? AMQP_STATUS_OK : AMQP_STATUS_CLOSED;
      if (out_.empty() && phase_ != Phase::TcpConnecting) return AMQP_STATUS_OK;
    }
    // The caller asked for its deadlines to be taken again (a close it runs itself, say): the flush ends
    // here, as a wait would, once what the wake-up let in was processed.
    if (woken) return AMQP_STATUS_NONE;
    int left = -1;
    if (end >= 0) {
      int64_t l = end - nowMs();
      if (l <= 0) return AMQP_STATUS_NONE;
      left = static_cast<int>(std::min<int64_t>(l, INT_MAX));
    }
    AMQP_Status st = waitForIO(left, &woken);
    if (st == AMQP_STATUS_INTERRUPTED) return st;
  }
}

void Engine::watch(int* fd, int* events, int* timeoutMs) {
  if (phase_ == Phase::Closed || fd_ < 0 || state_ == 0) {
    *fd = -1;
    *events = 0;
    *timeoutMs = -1;
    return;
  }
  *fd = fd_;
  *events = inputHeld() ? 0 : AMQP_WATCH_READ;
  // Output a thread is writing is that thread's: it sends what is queued meanwhile as well.
  if ((!out_.empty() && !writing_) || phase_ == Phase::TcpConnecting) *events |= AMQP_WATCH_WRITE;
  int64_t d = nextDeadline();
  if (d < 0) {
    *timeoutMs = -1;
  } else {
    int64_t left = d - nowMs();
    *timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
  }
}

int64_t Engine::nextDeadline() const {
  int64_t d = deadline_;
  if (heartbeat_ > 0 && phase_ == Phase::Open) {
    int64_t interval = int64_t{heartbeat_} * 1000;
    // A heartbeat is only sent when no output waits; waiting output wakes the caller through the socket.
    int64_t sendAt = out_.empty() ? lastSend_ + interval / 2 : -1;
    int64_t deadAt = lastRecv_ + 2 * interval;
    for (int64_t t : {sendAt, deadAt}) {
      if (t >= 0 && (d < 0 || t < d)) d = t;
    }
  }
  return d;
}

void Engine::checkTimers() {
  if (deadline_ < 0 && (heartbeat_ == 0 || phase_ != Phase::Open)) return;
  int64_t now = nowMs();
  if (deadline_ >= 0 && now >= deadline_) {
    closeNow(phase_ == Phase::CloseSent ? "timed out waiting for connection.close-ok"
                                        : "timed out during the connection handshake");
    return;
  }
  if (heartbeat_ > 0 && phase_ == Phase::Open) {
    int64_t interval = int64_t{heartbeat_} * 1000;
    if (inputHeld()) lastRecv_ = now;  // heartbeats wait unread with everything else; the peer is not late
    if (now - lastRecv_ >= 2 * interval) {
      closeNow("missed heartbeats from the peer");
      return;
    }
    if (now - lastSend_ >= interval / 2 && out_.empty()) {
      {
        Writer w(tail());
        encodeHeartbeatFrame(w);
      }
      writeSome();
    }
  }
}

bool Engine::inputHeld() const {
  return receiveLimit_ != 0 && queuedTotal_ >= receiveLimit_;
}

// ---- closing ----

void Engine::setError(const std::string& reason) {
  std::string r = reason;
  // Never show a password, even if a peer echoes it back.
  size_t nul = response_.find('\0', 1);
  if (mechanism_ == "PLAIN" && nul != std::string::npos && nul + 1 < response_.size()) {
    std::string password = response_.substr(nul + 1);
    // Searching on after each mask, so a password that the mask itself holds ("*") cannot match forever.
    for (size_t p = 0; (p = r.find(password, p)) != std::string::npos; p += 3)
      r.replace(p, password.size(), "***");
    explicit_bzero(password.data(), password.size());
  }
  lastError_ = r;
}

void Engine::discardOutput() {
  // While a thread sends, everything stays until its send returns and it discards the output itself: a
  // body's release runs with its last piece, and the pieces before that may be the ones in flight.
  if (inFlight_ > 0) return;
  while (!out_.empty()) {
    AMQP_ReleaseFunc release = out_.back().release;
    void* arg = out_.back().releaseArg;
    out_.pop_back();
    if (release) release(arg);
  }
}

void Engine::closeNow(const std::string& reason) {
  if (phase_ == Phase::Closed) return;
  if (!reason.empty() && (lastError_.empty() || state_ != AMQP_STATE_CLOSING)) setError(reason);
  if (!reason.empty()) log(AMQP_LOG_WARNING, "connection ended: %s\n", lastError_.c_str());
  phase_ = Phase::Closed;
  state_ = AMQP_STATE_CLOSED;
  deadline_ = -1;
  discardOutput();
  if (fd_ >= 0 && ownsFd_) {
    // A thread sending on it closes it when done, so that the number is not reused under its send.
    if (inFlight_ > 0) {
      closeAfterWrite_ = fd_;
    } else {
      ::close(fd_);
    }
  }
  fd_ = -1;
  for (auto& [id, ch] : channels_) {
    ch->state = ChannelImpl::State::Closed;
    ch->engine = nullptr;
    AMQP_HandleUnref(ch);
  }
  channels_.clear();
  queuedTotal_ = 0;
}

void Engine::fail(int replyCode, const std::string& reason) {
  if (phase_ == Phase::Closed) return;
  // A failure while our close is under way ends the connection, but the first reason stays the one shown.
  if (phase_ == Phase::CloseSent && state_ == AMQP_STATE_CLOSING && !lastError_.empty()) {
    closeNow(lastError_);
    return;
  }
  bool canSend = phase_ != Phase::TcpConnecting && phase_ != Phase::AwaitProtocolHeader &&
                 phase_ != Phase::AwaitStart && phase_ != Phase::CloseSent && fd_ >= 0;
  setError(std::to_string(replyCode) + " " + AMQP_GetReplyCodeName(replyCode) + " - " + reason);
  if (!canSend) {
    closeNow(lastError_);
    return;
  }
  AMQP_ConnectionCloseArgs a{};
  a.replyCode = static_cast<uint16_t>(replyCode);
  std::string text = reason.substr(0, 255);
  a.replyText = amqp_bytes{text.size(), text.data()};
  // Whatever was queued stays ahead of the close; nothing more is accepted from the caller.
  queueMethod(0, AMQP_CONNECTION_CLOSE_METHOD, &a);
  phase_ = Phase::CloseSent;
  state_ = AMQP_STATE_CLOSING;
  deadline_ = nowMs() + kCloseTimeoutMs;
  writeSome();
}

AMQP_Status Engine::close() {
  switch (phase_) {
    case Phase::Idle:
      return AMQP_STATUS_INVALID_STATE;
    case Phase::Closed:
    case Phase::CloseSent:
      return AMQP_STATUS_OK;
    case Phase::TcpConnecting:
    case Phase::AwaitProtocolHeader:
    case Phase::AwaitStart:
      closeNow("");
      return AMQP_STATUS_OK;
    default:
      break;
  }
  AMQP_ConnectionCloseArgs a{};
  a.replyCode = AMQP_REPLY_SUCCESS;
  a.replyText = amqp_bytes_cstring("Goodbye");
  queueMethod(0, AMQP_CONNECTION_CLOSE_METHOD, &a);
  phase_ = Phase::CloseSent;
  state_ = AMQP_STATE_CLOSING;
  deadline_ = nowMs() + kCloseTimeoutMs;
  // A thread waiting on the socket (for as long as its call may take) learns of the close and its deadline.
  wakeWaiters();
  return AMQP_STATUS_OK;
}

// ---- output ----

std::vector<uint8_t>& Engine::tail() {
  // Small frames are appended to the last owned chunk, so a burst of methods goes out in one send.
  // Nor to a chunk another thread is sending.
  if (out_.empty() || out_.size() <= inFlight_ || out_.back().ext || out_.back().release ||
      out_.back().owned.size() > 65536) {
    out_.emplace_back();
    out_.back().owned.swap(spare_);
  }
  return out_.back().owned;
}

AMQP_Status Engine::queueMethod(uint16_t channel, uint32_t id, const void* args) {
  {
    Writer w(tail());
    size_t start = w.size();
    if (!encodeMethodFrame(w, channel, id, args)) return AMQP_STATUS_INVALID_ARGUMENT;
    // The peer would refuse a frame beyond the negotiated maximum and close the connection.
    if (w.size() - start > frameMax_) {
      w.truncate(start);
      return AMQP_STATUS_TOO_LARGE;
    }
  }
  if (tracing_) traceOut(channel, id, args);
  return AMQP_STATUS_OK;
}

}  // namespace platform::amqp::internal
