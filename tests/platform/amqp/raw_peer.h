#pragma once

// The test's end of a socket pair: writes raw frames made with the library's codec and reads back what
// the library under test sent.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/amqp/amqp.h"
#include "platform/amqp/internal/codec.h"
#include "tests/platform/amqp/amqp_test_util.h"

namespace amqptest {

class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() { ::close(fd_); }
  // MSG_NOSIGNAL: a library that already closed its end makes this a failed assertion, not a SIGPIPE that
  // kills the whole test program.
  void send(const std::vector<uint8_t>& bytes) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_EQ(sent, static_cast<ssize_t>(bytes.size())) << (sent < 0 ? std::strerror(errno) : "short write");
  }
  void method(uint16_t channel, uint32_t id, const void* args) {
    platform::amqp::internal::Writer w;
    ASSERT_TRUE(platform::amqp::internal::encodeMethodFrame(w, channel, id, args));
    send(w.data());
  }
  void header(uint16_t channel, uint64_t size) {
    platform::amqp::internal::Writer w;
    ASSERT_TRUE(platform::amqp::internal::encodeHeaderFrame(w, channel, size, nullptr));
    send(w.data());
  }
  // Everything a client sends up to connection.open (or short of it), without waiting for answers.
  void clientHandshake(uint16_t heartbeat = 0, bool openConnection = true) {
    send({'A', 'M', 'Q', 'P', 0, 0, 9, 1});
    std::string response("\0user\0secret", 12);
    AMQP_ConnectionStartOkArgs so{};
    so.mechanism = amqp_bytes_cstring("PLAIN");
    so.response = amqp_bytes{response.size(), response.data()};
    so.locale = amqp_bytes_cstring("en_US");
    method(0, AMQP_CONNECTION_START_OK_METHOD, &so);
    AMQP_ConnectionTuneOkArgs to{0, 0x20000, heartbeat};
    method(0, AMQP_CONNECTION_TUNE_OK_METHOD, &to);
    if (!openConnection) return;
    AMQP_ConnectionOpenArgs op{};
    op.virtualHost = amqp_bytes_cstring("/");
    method(0, AMQP_CONNECTION_OPEN_METHOD, &op);
  }
  void publish(uint16_t channel = 1) {
    AMQP_BasicPublishArgs p{};
    p.exchange = amqp_bytes_cstring("zvq.direct");
    p.routingKey = amqp_bytes_cstring("k");
    method(channel, AMQP_BASIC_PUBLISH_METHOD, &p);
  }
  void body(uint16_t channel, const std::string& bytes) {
    platform::amqp::internal::Writer w;
    platform::amqp::internal::encodeBodyFrameHeader(w, channel, static_cast<uint32_t>(bytes.size()));
    w.raw(bytes.data(), bytes.size());
    w.u8(platform::amqp::internal::kFrameEnd);
    send(w.data());
  }
  // Every whole frame the other side has sent so far.
  std::vector<amqptest::FramePtr> frames() {
    char buf[65536];
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      in_.insert(in_.end(), buf, buf + n);
    }
    std::vector<amqptest::FramePtr> out;
    size_t pos = 0;
    if (skipHeader_ && in_.size() >= 8) {
      pos = 8;
      skipHeader_ = false;
    }
    for (;;) {
      size_t consumed = 0;
      AMQP_Frame* f = nullptr;
      platform::amqp::internal::DecodeError err;
      if (platform::amqp::internal::decodeFrame(in_.data() + pos, in_.size() - pos, 0, consumed, f, err) !=
          platform::amqp::internal::DecodeStatus::Frame) {
        break;
      }
      out.emplace_back(f);
      pos += consumed;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
    return out;
  }
  void expectProtocolHeaderFirst() { skipHeader_ = true; }

 private:
  int fd_;
  std::vector<uint8_t> in_;
  bool skipHeader_ = false;
};

}  // namespace amqptest
