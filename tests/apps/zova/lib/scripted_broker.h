#pragma once

// The broker's side of one AMQP connection, driven by the test on its own thread over a socket: it answers
// like a broker with one queue unless the test's script takes a frame, records what the client sent, and
// delivers or writes raw frames on request. And a broker that answers a client's set-up only up to a step.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/amqp/amqp.h"
#include "platform/amqp/internal/codec.h"
#include "tests/support/wait_until.h"

namespace zovatest {

inline std::string str(const amqp_bytes& b) {
  return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

// What a test puts into a delivery.
struct Outgoing {
  std::string routingKey;
  std::string correlationId, replyTo, messageId;
  std::vector<std::pair<std::string, std::string>> stringHeaders;
  std::string body;
};

// One message the client published.
struct Published {
  std::string exchange, routingKey;
  bool mandatory = false;
  std::string replyTo, messageId, correlationId;
  std::vector<std::pair<std::string, char>> headers;  // name and field letter, in order
  std::string body;
};

class ScriptedBroker {
 public:
  // Returns true when the script handled the frame itself (the broker frees it either way).
  using Script = std::function<bool(ScriptedBroker&, AMQP_Frame*)>;
  // The bound on what must happen (a flush taken by the client, a state waited for): it only ends a hang.
  static constexpr int kWaitMs = static_cast<int>(testsupport::kPatientWait.count());

  ScriptedBroker(int fd, Script script = nullptr) : script_(std::move(script)) {
    EXPECT_EQ(AMQP_ServerCreate(&server_, 1, 0x20000, 0, AMQP_MODE_CLOSE_SOCKET, fd, 0), AMQP_STATUS_OK);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedBroker() {
    stop_ = true;
    thread_.join();
    if (channel_) AMQP_HandleUnref(channel_);
    AMQP_HandleUnref(server_);
  }

  std::vector<uint32_t> methods() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return methods_;
  }
  std::vector<Published> published() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return published_;
  }
  // The body bytes of the last message the client published that arrived so far (0: none yet), read
  // without copying the body.
  size_t lastBodyBytes() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return published_.empty() ? 0 : published_.back().body.size();
  }
  std::string consumerTag() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return consumerTag_;
  }
  int state() {
    int s = 0;
    AMQP_ServerGetState(server_, &s);
    return s;
  }

  // Waits (up to ms) until pred holds, checked under the broker's lock.
  bool waitFor(const std::function<bool()>& pred, int ms = kWaitMs) {
    return testsupport::waitUntil(
        [&] {
          std::lock_guard<std::recursive_mutex> g(mutex_);
          return pred();
        },
        std::chrono::milliseconds(ms));
  }
  size_t count(uint32_t method) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    size_t n = 0;
    for (uint32_t m : methods_) n += m == method;
    return n;
  }

  void send(uint32_t method, const void* args) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    EXPECT_EQ(AMQP_ChannelSendMethod(channel_, method, args), AMQP_STATUS_OK);
  }
  void closeChannel(uint16_t code, const char* text) {
    AMQP_ChannelCloseArgs a{};
    a.replyCode = code;
    a.replyText = amqp_bytes_cstring(text);
    send(AMQP_CHANNEL_CLOSE_METHOD, &a);
  }
  void closeConnection() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    AMQP_ServerClose(server_);
  }

  void deliver(const Outgoing& o) { EXPECT_EQ(tryDeliver(o), AMQP_STATUS_OK); }
  // The delivery's status: a channel that is closing refuses it.
  AMQP_Status tryDeliver(const Outgoing& o) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    std::vector<AMQP_TableEntry> entries(o.stringHeaders.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].key = amqp_bytes_cstring(o.stringHeaders[i].first.c_str());
      entries[i].value.kind = 'S';
      entries[i].value.value.bytes = amqp_bytes_cstring(o.stringHeaders[i].second.c_str());
    }
    AMQP_BasicProperties p{};
    p.flags = AMQP_BASIC_HEADERS_FLAG;
    p.headers = AMQP_Table{static_cast<int>(entries.size()), entries.data()};
    if (!o.correlationId.empty()) {
      p.flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
      p.correlationId = amqp_bytes_cstring(o.correlationId.c_str());
    }
    if (!o.replyTo.empty()) {
      p.flags |= AMQP_BASIC_REPLY_TO_FLAG;
      p.replyTo = amqp_bytes_cstring(o.replyTo.c_str());
    }
    if (!o.messageId.empty()) {
      p.flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
      p.messageId = amqp_bytes_cstring(o.messageId.c_str());
    }
    auto* copy = new std::string(o.body);
    AMQP_Status st = AMQP_BasicDeliver(
        channel_, amqp_bytes_cstring(consumerTag_.c_str()), ++deliveryTag_, 0,
        amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring(o.routingKey.c_str()), &p,
        amqp_bytes{copy->size(), copy->data()}, [](void* s) { delete static_cast<std::string*>(s); }, copy);
    if (o.body.empty() || st != AMQP_STATUS_OK) delete copy;
    return st;
  }

  // Writes frames made by the test straight onto the socket, after everything the broker queued.
  void sendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    EXPECT_EQ(AMQP_ServerFlush(server_, kWaitMs), AMQP_STATUS_OK);
    int fd = -1, events = 0, ms = 0;
    AMQP_ServerGetWatch(server_, &fd, &events, &ms);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Writes the bytes count times onto the socket as fast as the client takes them; stops early once the
  // client took nothing for stallMs. Returns how many copies went out whole.
  size_t flood(const std::vector<uint8_t>& bytes, size_t count, int stallMs) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    EXPECT_EQ(AMQP_ServerFlush(server_, kWaitMs), AMQP_STATUS_OK);
    int fd = -1, events = 0, ms = 0;
    AMQP_ServerGetWatch(server_, &fd, &events, &ms);
    for (size_t sent = 0; sent < count; ++sent) {
      for (size_t off = 0; off < bytes.size();) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, stallMs) <= 0) return sent;
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return sent;
        if (n > 0) off += static_cast<size_t>(n);
      }
    }
    return count;
  }
  // Keeps the broker from reading and writing while the returned lock lives.
  std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock<std::recursive_mutex>(mutex_); }
  uint16_t channelId() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return AMQP_ChannelGetId(channel_);
  }

 private:
  void run() {
    while (!stop_) {
      {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        AMQP_ServerProcessIO(server_);
        AMQP_Channel* fresh = nullptr;
        AMQP_ServerGetNewChannel(server_, &fresh);
        if (fresh) {
          if (channel_) AMQP_HandleUnref(channel_);
          channel_ = fresh;
        }
        AMQP_Frame* f = nullptr;
        while (channel_ && AMQP_ChannelReceive(channel_, &f) == AMQP_STATUS_OK) {
          if (!script_ || !script_(*this, f)) handle(f);
          AMQP_FreeFrame(f);
        }
      }
      AMQP_ServerWaitForIO(server_, 5);
    }
  }

  void handle(AMQP_Frame* f) {
    if (f->type == AMQP_FRAME_HEADER) {
      if (!published_.empty()) {
        const AMQP_BasicProperties& p = f->payload.header.properties;
        Published& pub = published_.back();
        pub.replyTo = str(p.replyTo);
        pub.messageId = str(p.messageId);
        pub.correlationId = str(p.correlationId);
        for (int i = 0; i < p.headers.numEntries; ++i) {
          pub.headers.emplace_back(str(p.headers.entries[i].key),
                                   static_cast<char>(p.headers.entries[i].value.kind));
        }
      }
      return;
    }
    if (f->type == AMQP_FRAME_BODY) {
      if (!published_.empty()) published_.back().body += str(f->payload.body);
      return;
    }
    uint32_t id = f->payload.method.id;
    methods_.push_back(id);
    const void* args = f->payload.method.args;
    switch (id) {
      case AMQP_CHANNEL_OPEN_METHOD: {
        AMQP_ChannelOpenOkArgs ok{};
        AMQP_ChannelSendMethod(channel_, AMQP_CHANNEL_OPEN_OK_METHOD, &ok);
        break;
      }
      case AMQP_QUEUE_DECLARE_METHOD: {
        AMQP_QueueDeclareOkArgs ok{amqp_bytes_cstring("amq.gen-test"), 0, 0};
        AMQP_ChannelSendMethod(channel_, AMQP_QUEUE_DECLARE_OK_METHOD, &ok);
        break;
      }
      case AMQP_QUEUE_BIND_METHOD:
        AMQP_ChannelSendMethod(channel_, AMQP_QUEUE_BIND_OK_METHOD, nullptr);
        break;
      case AMQP_BASIC_CONSUME_METHOD: {
        consumeQueue_ = str(static_cast<const AMQP_BasicConsumeArgs*>(args)->queue);
        consumerTag_ = "ctag-" + std::to_string(++consumers_);
        AMQP_BasicConsumeOkArgs ok{amqp_bytes_cstring(consumerTag_.c_str())};
        AMQP_ChannelSendMethod(channel_, AMQP_BASIC_CONSUME_OK_METHOD, &ok);
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD:
        AMQP_ChannelCloseOk(channel_);
        break;
      case AMQP_BASIC_PUBLISH_METHOD: {
        const auto& a = *static_cast<const AMQP_BasicPublishArgs*>(args);
        Published p;
        p.exchange = str(a.exchange);
        p.routingKey = str(a.routingKey);
        p.mandatory = a.mandatory;
        published_.push_back(p);
        break;
      }
      default:
        break;
    }
  }

 public:
  // Set by the default consume handling; the queue the client consumed ("" before its declare-ok).
  std::string consumeQueue_;

 private:
  Script script_;
  AMQP_Server* server_ = nullptr;
  AMQP_Channel* channel_ = nullptr;
  std::recursive_mutex mutex_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<uint32_t> methods_;
  std::vector<Published> published_;
  std::string consumerTag_;
  int consumers_ = 0;
  uint64_t deliveryTag_ = 0;
};

// A listening TCP socket on 127.0.0.1 (a free port) whose connections are accepted only by the test.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string address;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    address = "tcp:host=127.0.0.1,port=" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentListener() { ::close(fd); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
};

// A broker over TCP on 127.0.0.1 (a free port) that answers the client's set-up, frame by frame, only up to a
// given step and then stops: silent from then on, or resetting the connection. It answers a client's
// connection (start, tune, open-ok), then its channel, queue and consumer requests, and then its channel's
// and connection's close, as a broker does. It
// takes one connection, and tells whether the client has closed its socket since.
class HandshakePeer {
 public:
  // After the last answer: silence, a reset of the connection, or (for a request on a channel) a refusal
  // that closes the channel, followed by silence.
  enum class Then { kSilent, kReset, kCloseChannel };
  // answers: how many of the client's requests get their answer (0: not even the connection.start the
  // protocol header asks for; 3: up to connection.open-ok; 7: the whole set-up, 9: its close as well).
  HandshakePeer(int answers, Then then) : answers_(answers), then_(then) {
    thread_ = std::thread([this] { run(); });
  }
  ~HandshakePeer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& address() const { return listener_.address; }
  // The client closed its end of the connection (the peer read its end of stream).
  bool clientHungUp() const { return hungUp_; }

 private:
  void run() {
    while (!stop_ && fd_ < 0) {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) fd_ = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    std::vector<uint8_t> in;
    bool header = false;
    while (!stop_ && fd_ >= 0 && !hungUp_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        hungUp_ = n == 0 || errno == ECONNRESET;
        continue;
      }
      in.insert(in.end(), buf, buf + n);
      if (!header) {
        if (in.size() < 8) continue;
        in.erase(in.begin(), in.begin() + 8);
        header = true;
        AMQP_ConnectionStartArgs start{};
        start.versionMajor = 0;
        start.versionMinor = 9;
        start.mechanisms = amqp_bytes_cstring("PLAIN EXTERNAL");
        start.locales = amqp_bytes_cstring("en_US");
        answer(0, AMQP_CONNECTION_START_METHOD, &start);
      }
      // Whole frames: type, channel, size, payload, end octet; a method payload starts with its id.
      while (in.size() >= platform::amqp::internal::kFrameOverhead) {
        size_t size = platform::amqp::internal::loadU32(in.data() + 3);
        if (in.size() < size + platform::amqp::internal::kFrameOverhead) break;
        if (in[0] == AMQP_FRAME_METHOD && size >= 4) {
          onMethod(platform::amqp::internal::loadU16(in.data() + 1),
                   platform::amqp::internal::loadU32(in.data() + 7));
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size + 8));
      }
    }
  }
  void onMethod(uint16_t channel, uint32_t id) {
    switch (id) {
      case AMQP_CONNECTION_START_OK_METHOD: {
        AMQP_ConnectionTuneArgs tune{0, 0x20000, 0};
        answer(0, AMQP_CONNECTION_TUNE_METHOD, &tune);
        break;
      }
      case AMQP_CONNECTION_OPEN_METHOD: {
        AMQP_ConnectionOpenOkArgs ok{};
        answer(0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok);
        break;
      }
      case AMQP_CHANNEL_OPEN_METHOD: {
        AMQP_ChannelOpenOkArgs ok{};
        answer(channel, AMQP_CHANNEL_OPEN_OK_METHOD, &ok);
        break;
      }
      case AMQP_QUEUE_DECLARE_METHOD: {
        AMQP_QueueDeclareOkArgs ok{amqp_bytes_cstring("amq.gen-stalled"), 0, 0};
        answer(channel, AMQP_QUEUE_DECLARE_OK_METHOD, &ok);
        break;
      }
      case AMQP_QUEUE_BIND_METHOD:
        answer(channel, AMQP_QUEUE_BIND_OK_METHOD, nullptr);
        break;
      case AMQP_BASIC_CONSUME_METHOD: {
        AMQP_BasicConsumeOkArgs ok{amqp_bytes_cstring("ctag-stalled")};
        answer(channel, AMQP_BASIC_CONSUME_OK_METHOD, &ok);
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD:
        answer(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, nullptr);
        break;
      case AMQP_CONNECTION_CLOSE_METHOD:
        answer(0, AMQP_CONNECTION_CLOSE_OK_METHOD, nullptr);
        break;
      default:
        break;  // tune-ok needs no answer
    }
  }
  // Sends the next answer while the peer still answers; the first one past them ends the answering.
  void answer(uint16_t channel, uint32_t id, const void* args) {
    if (given_ < answers_) {
      ++given_;
      write(channel, id, args);
      return;
    }
    if (ended_) return;
    ended_ = true;
    if (then_ == Then::kReset) {
      linger off{1, 0};  // closing with no linger time sends a reset
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      ::close(std::exchange(fd_, -1));
    } else if (then_ == Then::kCloseChannel) {
      AMQP_ChannelCloseArgs close{};
      close.replyCode = 404;
      close.replyText = amqp_bytes_cstring("NOT_FOUND - refused by the test");
      write(channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
    }
  }
  void write(uint16_t channel, uint32_t id, const void* args) {
    platform::amqp::internal::Writer w;
    EXPECT_TRUE(platform::amqp::internal::encodeMethodFrame(w, channel, id, args));
    const std::vector<uint8_t>& bytes = w.data();
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  int answers_;
  Then then_;
  SilentListener listener_;
  int fd_ = -1;
  int given_ = 0;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hungUp_{false};
  std::thread thread_;
};

}  // namespace zovatest
