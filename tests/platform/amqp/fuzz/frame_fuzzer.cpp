// libFuzzer target: the frame decoder on raw bytes, then the same bytes as the traffic of a peer that has
// completed the handshake, through the server role (content tracking, channel states, close paths) or, when
// the first byte is odd, the client role.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/amqp/amqp.h"
#include "platform/amqp/internal/codec.h"

namespace {

// Decodes frames back to back with a 0x20000 frame limit, the same limit both roles are created
// with, and describes and frees each one. It stops at the first status other than Frame, so a
// truncated or malformed tail ends the walk rather than being skipped.
void decodeAll(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (pos < size) {
    size_t consumed = 0;
    AMQP_Frame* f = nullptr;
    platform::amqp::internal::DecodeError err;
    if (platform::amqp::internal::decodeFrame(data + pos, size - pos, 0x20000, consumed, f, err) !=
        platform::amqp::internal::DecodeStatus::Frame)
      return;
    platform::amqp::internal::describeFrame(*f);
    AMQP_FreeFrame(f);
    pos += consumed;
  }
}

// Builds the broker's side of the handshake (Start, Tune, Open-Ok), all on channel 0. The Tune
// frame limit of 0x20000 matches the one the client connection is created with.
std::vector<uint8_t> brokerHandshake() {
  platform::amqp::internal::Writer w;
  AMQP_ConnectionStartArgs st{};
  st.versionMinor = 9;
  st.mechanisms = amqp_bytes_cstring("PLAIN AMQPLAIN");
  st.locales = amqp_bytes_cstring("en_US");
  platform::amqp::internal::encodeMethodFrame(w, 0, AMQP_CONNECTION_START_METHOD, &st);
  AMQP_ConnectionTuneArgs tu{0, 0x20000, 0};
  platform::amqp::internal::encodeMethodFrame(w, 0, AMQP_CONNECTION_TUNE_METHOD, &tu);
  AMQP_ConnectionOpenOkArgs ok{};
  platform::amqp::internal::encodeMethodFrame(w, 0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok);
  return w.data();
}

void clientTraffic(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  AMQP_Connection* conn = nullptr;
  AMQP_ConnectionCreate(&conn, nullptr, 0, 0x20000, 0);
  AMQP_ConnectionConnectSocket(conn, sv[0], nullptr, AMQP_MODE_CLOSE_SOCKET);
  // Built once and reused by every run, since it never depends on the input.
  static const std::vector<uint8_t> hello = brokerHandshake();
  // On a short write the handshake is not processed. The receive loop checks ch first, so a
  // channel that did not open is never read.
  if (write(sv[1], hello.data(), hello.size()) == static_cast<ssize_t>(hello.size())) {
    AMQP_ConnectionProcessIO(conn);
  }
  AMQP_Channel* ch = nullptr;
  AMQP_ConnectionOpenChannel(conn, &ch);
  size_t pos = 0;
  while (pos < size) {
    // The slice length comes from the byte at the slice start, giving 1 to 1249 bytes. For
    // example, byte 5 gives 1 + 5*13 = 66, so the same input always splits the same way and frames
    // arrive cut at varying points.
    size_t n = std::min<size_t>(size - pos, 1 + (data[pos] % 97) * 13);
    if (write(sv[1], data + pos, n) != static_cast<ssize_t>(n)) break;
    pos += n;
    AMQP_ConnectionProcessIO(conn);
    // Answering each Channel.Close with Close-Ok drives the channel close path as well as plain
    // delivery.
    for (AMQP_Frame* f = nullptr; ch && AMQP_ChannelReceive(ch, &f) == AMQP_STATUS_OK;) {
      if (f->type == AMQP_FRAME_METHOD && f->payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        AMQP_ChannelCloseOk(ch);
      }
      AMQP_FreeFrame(f);
    }
    int state = 0;
    AMQP_ConnectionGetState(conn, &state);
    if (state == AMQP_STATE_CLOSED) break;
    char sink[65536];
    // Drains whatever the connection wrote so its output never fills the pair's buffer. With
    // MSG_DONTWAIT the loop ends as soon as nothing is left.
    while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  if (ch) AMQP_HandleUnref(ch);
  AMQP_HandleUnref(conn);
  // Only sv[1] is closed here, because sv[0] was handed to the connection with
  // AMQP_MODE_CLOSE_SOCKET.
  close(sv[1]);
}

// Builds a client handshake that ends by opening channel 1, so the fuzz bytes that follow reach an
// open connection with one open channel.
std::vector<uint8_t> handshake() {
  platform::amqp::internal::Writer w;
  const uint8_t header[8] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
  w.raw(header, 8);
  AMQP_ConnectionStartOkArgs so{};
  so.mechanism = amqp_bytes_cstring("PLAIN");
  so.response = amqp_bytes_cstring("");
  platform::amqp::internal::encodeMethodFrame(w, 0, AMQP_CONNECTION_START_OK_METHOD, &so);
  AMQP_ConnectionTuneOkArgs to{0, 0x20000, 0};
  platform::amqp::internal::encodeMethodFrame(w, 0, AMQP_CONNECTION_TUNE_OK_METHOD, &to);
  AMQP_ConnectionOpenArgs op{};
  platform::amqp::internal::encodeMethodFrame(w, 0, AMQP_CONNECTION_OPEN_METHOD, &op);
  AMQP_ChannelOpenArgs co{};
  platform::amqp::internal::encodeMethodFrame(w, 1, AMQP_CHANNEL_OPEN_METHOD, &co);
  return w.data();
}

void serverTraffic(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  static const std::vector<uint8_t> hello = handshake();
  // The handshake is prepended to the fuzz bytes, so it is sliced by the same rule and can also
  // arrive split.
  std::vector<uint8_t> all = hello;
  all.insert(all.end(), data, data + size);
  AMQP_Server* server = nullptr;
  if (AMQP_ServerCreate(&server, 0, 0x20000, 0, AMQP_MODE_CLOSE_SOCKET, sv[0], 0) != AMQP_STATUS_OK) {
    close(sv[0]);
    close(sv[1]);
    return;
  }
  // Written in slices so frames also arrive split.
  size_t pos = 0;
  std::vector<AMQP_Channel*> channels;
  while (pos < all.size()) {
    size_t n = std::min<size_t>(all.size() - pos, 1 + (all[pos] % 97) * 13);
    if (write(sv[1], all.data() + pos, n) != static_cast<ssize_t>(n)) break;
    pos += n;
    AMQP_ServerProcessIO(server);
    // Collects every channel the peer opened during this round; the loop ends when none is left or
    // the one returned is null.
    for (AMQP_Channel* ch = nullptr; AMQP_ServerGetNewChannel(server, &ch) == AMQP_STATUS_OK && ch;) {
      channels.push_back(ch);
    }
    for (AMQP_Channel* ch : channels) {
      for (AMQP_Frame* f = nullptr; AMQP_ChannelReceive(ch, &f) == AMQP_STATUS_OK;) {
        if (f->type == AMQP_FRAME_METHOD && f->payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
          AMQP_ChannelCloseOk(ch);
        }
        AMQP_FreeFrame(f);
      }
    }
    int state = 0;
    AMQP_ServerGetState(server, &state);
    if (state == AMQP_STATE_CLOSED) break;
    char sink[65536];
    while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  const char* text = nullptr;
  // Fetched only so the error-text path runs; the text itself is not checked.
  AMQP_ServerGetLastError(server, &text);
  for (AMQP_Channel* ch : channels) AMQP_HandleUnref(ch);
  AMQP_HandleUnref(server);
  close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decodeAll(data, size);
  // An odd first byte selects the client role and is stripped from its traffic. Otherwise the
  // server receives every byte, the first one included.
  if (size > 0 && (data[0] & 1)) {
    clientTraffic(data + 1, size - 1);
  } else {
    serverTraffic(data, size);
  }
  return 0;
}
