// Incoming frames, the connection handshake of both roles, and what the caller sends on channels.

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/amqp/internal/connection_engine.h"
#include "platform/amqp/internal/library.h"

namespace platform::amqp::internal {

namespace {

// Largest 16-bit channel number, used as the channel maximum whenever both sides negotiate 0,
// which means no limit.
constexpr uint16_t kNoChannelLimit = 65535;
// What a publish or deliver method frame and its content header usually take together.
constexpr size_t kUsualFramesSize = 512;

// Copies exactly len bytes, so the wire text needs no terminator and any embedded zero bytes are
// kept.
std::string text(const amqp_bytes& b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

// Builds "who: code NAME - text" without naming the code twice. If the peer's text is "N - gone"
// and the code's name is N, the result is "who: code N - gone". A bare "gone" becomes "who: code N
// - gone", and a text equal to N alone stays "who: code N".
std::string closeReason(const char* who, uint16_t code, const amqp_bytes& reply) {
  std::string name = AMQP_GetReplyCodeName(code), said = text(reply);
  // Brokers begin their texts with the code's name ("CONNECTION_FORCED - broker forced ..."): named once.
  bool named =
      said.rfind(name, 0) == 0 && (said.size() == name.size() || said.compare(name.size(), 3, " - ") == 0);
  // The three-character compare also rejects texts that start with the name but continue
  // differently, such as "NX"; those get the name prefixed.
  return std::string(who) + ": " + std::to_string(code) + " " + (named ? said : name + " - " + said);
}

// Built once on first use by a function-local static, so every handshake shares one table. Each
// key and string points at a string literal and so stays valid for the whole program. Kind 't' is
// a boolean, 'S' a long string and 'F' a nested table.
const AMQP_Table& ourProperties() {
  static const struct Props {
    AMQP_TableEntry caps[6];
    AMQP_TableEntry top[3];
    AMQP_Table table;
    Props() {
      const char* names[] = {"publisher_confirms", "exchange_exchange_bindings",
                             "basic.nack",         "consumer_cancel_notify",
                             "connection.blocked", "authentication_failure_close"};
      // The count 6 must match both the names array and the caps table and its AMQP_Table length.
      for (int i = 0; i < 6; ++i) {
        caps[i].key = amqp_bytes_cstring(names[i]);
        caps[i].value.kind = 't';
        caps[i].value.value.boolean = 1;
      }
      top[0].key = amqp_bytes_cstring("product");
      top[0].value.kind = 'S';
      top[0].value.value.bytes = amqp_bytes_cstring("amqp");
      top[1].key = amqp_bytes_cstring("platform");
      top[1].value.kind = 'S';
      top[1].value.value.bytes = amqp_bytes_cstring("Linux");
      top[2].key = amqp_bytes_cstring("capabilities");
      top[2].value.kind = 'F';
      top[2].value.value.table = AMQP_Table{6, caps};
      table = AMQP_Table{3, top};
    }
  } props;
  // Used for the client's start-ok and for the server's start, so both roles announce the same
  // properties and capabilities.
  return props.table;
}

// 0 stands for "no limit" on either side, so the other value wins. Ours 0 and theirs 2047 give
// 2047; ours 100 and theirs 2047 give 100; both 0 stay 0.
uint32_t negotiate(uint32_t ours, uint32_t theirs) {
  if (ours == 0) return theirs;
  if (theirs == 0) return ours;
  return std::min(ours, theirs);
}

// Matches whole space-separated words only. For "AMQPLAIN PLAIN", the word "PLAIN" fails against
// the first word by length and matches the second. "AMQPLAIN" alone never matches "PLAIN".
bool listContains(const amqp_bytes& list, const std::string& word) {
  std::string s = text(list);
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(' ', pos);
    if (end == std::string::npos) end = s.size();
    if (end - pos == word.size() && s.compare(pos, end - pos, word) == 0) return true;
    // After the last word, pos becomes size + 1, which ends the loop.
    pos = end + 1;
  }
  return false;
}

}  // namespace

// Frames not handed on to a channel are freed by their handle on the way out.
void Engine::handleFrame(FrameHandle frame) {
  // Heartbeats carry no payload and are simply dropped here.
  if (frame->type == AMQP_FRAME_HEARTBEAT) return;
  // Channel 0 carries only connection-class methods, so header or body frames there end the
  // connection.
  if (frame->channel == 0) {
    if (frame->type != AMQP_FRAME_METHOD) {
      return fail(AMQP_REPLY_COMMAND_INVALID, "content frame on channel 0");
    }
    return handleConnectionMethod(*frame);
  }
  // CloseSent is let through so handleChannelFrame can drop the frame quietly, instead of failing
  // a connection that is already closing.
  if (phase_ != Phase::Open && phase_ != Phase::CloseSent) {
    return fail(AMQP_REPLY_CHANNEL_ERROR, "channel frame before the connection was open");
  }
  handleChannelFrame(std::move(frame));
}

void Engine::handleConnectionMethod(const AMQP_Frame& frame) {
  uint32_t id = frame.payload.method.id;
  const void* args = frame.payload.method.args;
  if (id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto& a = *static_cast<const AMQP_ConnectionCloseArgs*>(args);
    std::string why = closeReason("connection closed by the peer", a.replyCode, a.replyText);
    // Crossing means we already sent our own connection.close and the two closes passed each
    // other.
    bool crossing = phase_ == Phase::CloseSent;
    // Only a success code on a crossing close counts as a normal shutdown. Any other peer close is
    // kept as the connection's error.
    bool graceful = a.replyCode == AMQP_REPLY_SUCCESS && crossing;
    if (!graceful) {
      // Recorded first, so that a peer hanging up before our close-ok arrives does not hide the reason.
      setError(why);
      state_ = AMQP_STATE_CLOSING;
    }
    // AMQP 0-9-1: a close is answered with close-ok even when it crosses our own. Then the answer to
    // ours is still awaited (the close-ok deadline runs), so that neither side hangs up on the other.
    queueMethod(0, AMQP_CONNECTION_CLOSE_OK_METHOD, nullptr);
    writeSome();
    // When the closes crossed, the connection stays up until our close-ok deadline or the peer's
    // close-ok. Otherwise it ends right after the reply is queued and a write is attempted.
    if (!crossing) closeNow(why);
    return;
  }
  if (id == AMQP_CONNECTION_CLOSE_OK_METHOD) {
    if (phase_ == Phase::CloseSent) {
      // Stored with release ordering, so a reader using acquire sees it after the answer has been
      // recorded.
      closeAnswered_.store(true, std::memory_order_release);
      // The error kept from a failed close is reported only when an error close set CLOSING. A
      // clean crossing close ends with an empty reason.
      closeNow(state_ == AMQP_STATE_CLOSING ? lastError_ : "");
    } else {
      fail(AMQP_REPLY_UNEXPECTED_FRAME, "connection.close-ok without connection.close");
    }
    return;
  }
  // Close and close-ok are handled above, so a closing connection still finishes its shutdown.
  if (phase_ == Phase::CloseSent) return;  // everything else is discarded while closing
  // Each case is taken only in its own role and handshake phase. Anything else, including a
  // repeat, falls through to the command-invalid failure below.
  switch (id) {
    case AMQP_CONNECTION_START_METHOD:
      if (role_ == Role::Client && phase_ == Phase::AwaitStart) {
        return clientOnStart(*static_cast<const AMQP_ConnectionStartArgs*>(args));
      }
      break;
    case AMQP_CONNECTION_TUNE_METHOD:
      if (role_ == Role::Client && phase_ == Phase::AwaitTune) {
        return clientOnTune(*static_cast<const AMQP_ConnectionTuneArgs*>(args));
      }
      break;
    case AMQP_CONNECTION_SECURE_METHOD:
      if (role_ == Role::Client && phase_ == Phase::AwaitTune) {
        // PLAIN and EXTERNAL carry everything in the initial response.
        return fail(AMQP_REPLY_NOT_IMPLEMENTED, "login challenges are not supported");
      }
      break;
    case AMQP_CONNECTION_OPEN_OK_METHOD:
      if (role_ == Role::Client && phase_ == Phase::AwaitOpenOk) {
        // The handshake is over, so the deadline is set to -1. Any message left over from the
        // handshake is cleared so it is not reported as an error of the open connection.
        phase_ = Phase::Open;
        state_ = AMQP_STATE_OPEN;
        deadline_ = -1;
        lastError_.clear();
        return;
      }
      break;
    case AMQP_CONNECTION_START_OK_METHOD:
      if (role_ == Role::Server && phase_ == Phase::AwaitStartOk) {
        return serverOnStartOk(*static_cast<const AMQP_ConnectionStartOkArgs*>(args));
      }
      break;
    case AMQP_CONNECTION_TUNE_OK_METHOD:
      if (role_ == Role::Server && phase_ == Phase::AwaitTuneOk) {
        return serverOnTuneOk(*static_cast<const AMQP_ConnectionTuneOkArgs*>(args));
      }
      break;
    case AMQP_CONNECTION_OPEN_METHOD:
      if (role_ == Role::Server && phase_ == Phase::AwaitOpen) {
        // The server answers open with default open-ok arguments whatever virtual host the client
        // asked for.
        AMQP_ConnectionOpenOkArgs ok{};
        queueMethod(0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok);
        phase_ = Phase::Open;
        state_ = AMQP_STATE_OPEN;
        deadline_ = -1;
        return;
      }
      break;
    case AMQP_CONNECTION_BLOCKED_METHOD:
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      // Blocking by the peer is only logged; nothing here holds back sends.
      if (phase_ == Phase::Open) {
        log(AMQP_LOG_INFO, "connection %s by the peer\n",
            id == AMQP_CONNECTION_BLOCKED_METHOD ? "blocked" : "unblocked");
        return;
      }
      break;
    default:
      break;
  }
  fail(AMQP_REPLY_COMMAND_INVALID, "unexpected " + methodName(id) + " on channel 0");
}

void Engine::clientOnStart(const AMQP_ConnectionStartArgs& a) {
  // Only 0-9 is spoken. On a mismatch closeNow ends the connection directly, with no
  // connection.close sent.
  if (a.versionMajor != 0 || a.versionMinor != 9) {
    closeNow("the broker speaks AMQP " + std::to_string(a.versionMajor) + "-" +
             std::to_string(a.versionMinor));
    return;
  }
  // mechanism_ must be one of the broker's space-separated offers, or the login could not proceed.
  if (!listContains(a.mechanisms, mechanism_)) {
    closeNow("the broker does not offer the login mechanism " + mechanism_ +
             " (offers: " + text(a.mechanisms) + ")");
    return;
  }
  AMQP_ConnectionStartOkArgs ok{};
  ok.clientProperties = ourProperties();
  ok.mechanism = amqp_bytes_cstring(mechanism_.c_str());
  // These bytes point into the engine's own strings rather than copies.
  ok.response = amqp_bytes{response_.size(), response_.data()};
  ok.locale = amqp_bytes_cstring("en_US");
  queueMethod(0, AMQP_CONNECTION_START_OK_METHOD, &ok);
  phase_ = Phase::AwaitTune;
}

void Engine::clientOnTune(const AMQP_ConnectionTuneArgs& a) {
  // AMQP 0-9-1 sets a floor under frame-max; a smaller one cannot carry our own handshake frames.
  if (a.frameMax != 0 && a.frameMax < kMinFrameMax) {
    return fail(AMQP_REPLY_NOT_ALLOWED, "frame-max " + std::to_string(a.frameMax) + " below the minimum " +
                                            std::to_string(kMinFrameMax));
  }
  channelMax_ = static_cast<uint16_t>(negotiate(cfgChannelMax_, a.channelMax));
  // A negotiated 0 means no limit, so the whole 16-bit channel range is allowed.
  if (channelMax_ == 0) channelMax_ = kNoChannelLimit;
  uint32_t fm = negotiate(cfgFrameMax_, a.frameMax);
  // frameMax_ is the working limit used in size checks: unlimited becomes UINT32_MAX, and a
  // configured value below the floor is raised to kMinFrameMax. The tune-ok still sends fm. So
  // ours 0 and theirs 131072 give 131072 both ways, while ours 0 and theirs 0 send 0 and keep
  // UINT32_MAX.
  frameMax_ = fm == 0 ? UINT32_MAX : std::max(fm, kMinFrameMax);
  // Our heartbeat 0 turns heartbeats off; otherwise the smaller of both wishes.
  heartbeat_ = cfgHeartbeat_ == 0 ? 0 : static_cast<uint16_t>(negotiate(cfgHeartbeat_, a.heartbeat));
  // Both liveness clocks start at the tune, so heartbeat timing never counts handshake time.
  lastRecv_ = lastSend_ = nowMs();
  AMQP_ConnectionTuneOkArgs ok{channelMax_, fm, heartbeat_};
  queueMethod(0, AMQP_CONNECTION_TUNE_OK_METHOD, &ok);
  AMQP_ConnectionOpenArgs open{};
  open.virtualHost = amqp_bytes{virtualHost_.size(), virtualHost_.data()};
  // Open is queued right behind tune-ok without waiting for a reply; the next frame expected is
  // open-ok.
  queueMethod(0, AMQP_CONNECTION_OPEN_METHOD, &open);
  phase_ = Phase::AwaitOpenOk;
}

void Engine::serverSendStart() {
  AMQP_ConnectionStartArgs a{};
  a.versionMajor = 0;
  a.versionMinor = 9;
  a.serverProperties = ourProperties();
  // These two are exactly the names serverOnStartOk accepts.
  a.mechanisms = amqp_bytes_cstring("PLAIN EXTERNAL");
  a.locales = amqp_bytes_cstring("en_US");
  queueMethod(0, AMQP_CONNECTION_START_METHOD, &a);
  phase_ = Phase::AwaitStartOk;
}

void Engine::serverOnStartOk(const AMQP_ConnectionStartOkArgs& a) {
  std::string mech = text(a.mechanism);
  if (mech != "PLAIN" && mech != "EXTERNAL") {
    // Only the first 40 characters of the peer's mechanism name go into the message.
    fail(AMQP_REPLY_ACCESS_REFUSED, "login mechanism " + mech.substr(0, 40) + " is not offered");
    return;
  }
  // The application owns the socket and vouches for the peer; credentials are not checked here.
  AMQP_ConnectionTuneArgs t{cfgChannelMax_, cfgFrameMax_, cfgHeartbeat_};
  // The configured limits are offered as they are, with 0 meaning no limit. The client may only
  // lower them in its tune-ok.
  queueMethod(0, AMQP_CONNECTION_TUNE_METHOD, &t);
  phase_ = Phase::AwaitTuneOk;
}

void Engine::serverOnTuneOk(const AMQP_ConnectionTuneOkArgs& a) {
  // A client value of 0 passes these checks even when we offered a limit, and then falls back to
  // our offer below. With an offer of 4096, a reply of 8192 fails and 0 yields 4096.
  if (cfgFrameMax_ && a.frameMax > cfgFrameMax_) {
    return fail(AMQP_REPLY_NOT_ALLOWED, "frame-max " + std::to_string(a.frameMax) + " above the offered " +
                                            std::to_string(cfgFrameMax_));
  }
  if (cfgChannelMax_ && a.channelMax > cfgChannelMax_) {
    return fail(AMQP_REPLY_NOT_ALLOWED, "channel-max " + std::to_string(a.channelMax) +
                                            " above the offered " + std::to_string(cfgChannelMax_));
  }
  // The client's channel-max wins. If it is 0, our offer wins, and if both are 0 the full 16-bit
  // range applies.
  channelMax_ = a.channelMax ? a.channelMax : (cfgChannelMax_ ? cfgChannelMax_ : kNoChannelLimit);
  uint32_t fm = a.frameMax ? a.frameMax : cfgFrameMax_;
  frameMax_ = fm == 0 ? UINT32_MAX : std::max(fm, kMinFrameMax);
  // The server takes the client's heartbeat as given, including 0 for none.
  heartbeat_ = a.heartbeat;
  lastRecv_ = lastSend_ = nowMs();
  // Liveness clocks restart here, and the next expected frame is connection.open.
  phase_ = Phase::AwaitOpen;
}

// ---- channels ----

void Engine::handleChannelFrame(FrameHandle frame) {
  uint16_t id = frame->channel;
  auto it = channels_.find(id);
  bool isMethod = frame->type == AMQP_FRAME_METHOD;
  uint32_t mid = isMethod ? frame->payload.method.id : 0;
  // While the connection is closing, every channel frame is dropped and freed by its handle.
  if (phase_ == Phase::CloseSent) return;
  if (it == channels_.end()) {
    // Only a server creates channels on the peer's request. Channel 0 never reaches here because
    // handleFrame routes it to connection methods.
    if (role_ == Role::Server && mid == AMQP_CHANNEL_OPEN_METHOD) {
      if (id > channelMax_) {
        return fail(AMQP_REPLY_CHANNEL_ERROR, "channel " + std::to_string(id) + " above channel-max");
      }
      ChannelImpl* ch = newChannelObject();
      if (!ch) return fail(AMQP_REPLY_INTERNAL_ERROR, "out of memory");
      ch->engine = this;
      // The channel shares the engine's mutex.
      ch->mutex = mutex_;
      ch->id = id;
      ch->state = ChannelImpl::State::Open;
      // The open frame itself is queued, so the application reading the channel sees the open.
      queueFrame(ch, std::move(frame));
      channels_[id] = ch;  // the engine's reference
      AMQP_HandleRef(ch);  // the one ServerGetNewChannel hands out
      // takeNewChannel hands these out in arrival order.
      newChannels_.push_back(ch);
      return;
    }
    // A close-ok may cross our close-ok of a close both sides sent at once.
    if (mid == AMQP_CHANNEL_CLOSE_OK_METHOD) return;
    return fail(AMQP_REPLY_CHANNEL_ERROR, "frame on channel " + std::to_string(id) + ", which is not open");
  }
  ChannelImpl* ch = it->second;
  using S = ChannelImpl::State;
  // Only close and close-ok are acted on; any other frame is dropped.
  if (ch->state == S::ClosingByUs) {
    // AMQP 0-9-1: after sending channel.close, only close and close-ok count.
    if (mid == AMQP_CHANNEL_CLOSE_OK_METHOD) {
      ch->closeOkReceived = true;
      queueFrame(ch, std::move(frame));
      // If the peer also sent close, the channel stays registered until our close-ok to it is
      // queued. sendMethod then sets peerCloseAnswered and forgets the channel.
      if (!ch->peerClosedWhileClosing || ch->peerCloseAnswered) {
        ch->state = S::Closed;
        forgetChannel(ch);
      }
    } else if (mid == AMQP_CHANNEL_CLOSE_METHOD) {
      ch->peerClosedWhileClosing = true;
      queueFrame(ch, std::move(frame));
    }
    return;
  }
  // After a peer close only our close-ok may follow, and that goes through sendMethod; incoming
  // frames are dropped.
  if (ch->state == S::ClosedByPeer || ch->state == S::Closed) return;
  if (isMethod) {
    // A method arriving while a header or body pieces are still owed breaks the content sequence.
    if (ch->content != ChannelImpl::Content::None) {
      return fail(AMQP_REPLY_UNEXPECTED_FRAME,
                  methodName(mid) + " inside content on channel " + std::to_string(id));
    }
    // The peer's close is recorded as the error and still queued for the caller, who must answer
    // with close-ok. sendMethod allows that in ClosedByPeer.
    if (mid == AMQP_CHANNEL_CLOSE_METHOD) {
      const auto& a = *static_cast<const AMQP_ChannelCloseArgs*>(frame->payload.method.args);
      setError(closeReason(("channel " + std::to_string(id) + " closed by the peer").c_str(), a.replyCode,
                           a.replyText));
      log(AMQP_LOG_WARNING, "%s\n", lastError_.c_str());
      ch->state = S::ClosedByPeer;
    } else if (mid == AMQP_CHANNEL_OPEN_OK_METHOD && ch->state == S::Opening) {
      ch->state = S::Open;
    } else if (mid == AMQP_CHANNEL_OPEN_METHOD) {
      return fail(AMQP_REPLY_CHANNEL_ERROR, "channel " + std::to_string(id) + " opened twice");
    }
    // Content-carrying methods such as publish or deliver must be followed by a header frame.
    if (isContentMethod(mid)) ch->content = ChannelImpl::Content::Header;
    queueFrame(ch, std::move(frame));
    return;
  }
  if (frame->type == AMQP_FRAME_HEADER) {
    if (ch->content != ChannelImpl::Content::Header) {
      return fail(AMQP_REPLY_UNEXPECTED_FRAME,
                  "content header without a method on channel " + std::to_string(id));
    }
    uint64_t size = frame->payload.header.bodySize;
    // Body sizes from 2^32 bytes upward are refused as a frame error.
    if (size >= (uint64_t{1} << 32)) {
      return fail(AMQP_REPLY_FRAME_ERROR, "content body of " + std::to_string(size) + " bytes is too large");
    }
    ch->bodyLeft = size;
    // A body size of 0 completes the content at the header, so no body frame may follow.
    ch->content = size ? ChannelImpl::Content::Body : ChannelImpl::Content::None;
    queueFrame(ch, std::move(frame));
    return;
  }
  // Body piece.
  if (ch->content != ChannelImpl::Content::Body) {
    return fail(AMQP_REPLY_UNEXPECTED_FRAME,
                "content body without a header on channel " + std::to_string(id));
  }
  // Pieces may not overrun the announced size. With 10 announced, pieces of 6 and 4 leave 4 and
  // then 0. A third piece then fails as a body without a header.
  if (frame->payload.body.len > ch->bodyLeft) {
    return fail(AMQP_REPLY_FRAME_ERROR, "body piece of " + std::to_string(frame->payload.body.len) +
                                            " bytes beyond the " + std::to_string(ch->bodyLeft) +
                                            " still announced");
  }
  ch->bodyLeft -= frame->payload.body.len;
  if (ch->bodyLeft == 0) ch->content = ChannelImpl::Content::None;
  queueFrame(ch, std::move(frame));
}

// queuedBytes and queuedTotal_ grow by the same cost, which forgetChannel later subtracts.
void Engine::queueFrame(ChannelImpl* ch, FrameHandle frame) {
  size_t cost = queuedCost(*frame);
  ch->frames.push_back(std::move(frame));
  ch->queuedBytes += cost;
  queuedTotal_ += cost;
  // Published after the push with release ordering, so the count never exceeds the frames already
  // in the deque.
  ch->waiting.store(ch->frames.size(), std::memory_order_release);
}

void Engine::forgetChannel(ChannelImpl* ch) {
  auto it = channels_.find(ch->id);
  // Does nothing if the id is no longer registered or now maps to another channel object, so a
  // second call is harmless.
  if (it == channels_.end() || it->second != ch) return;
  channels_.erase(it);
  queuedTotal_ -= ch->queuedBytes;
  // A cleared engine makes sendable report AMQP_STATUS_CLOSED for any later send on this channel.
  ch->engine = nullptr;
  // Drops the engine's reference taken when the channel was registered.
  AMQP_HandleUnref(ch);
}

// Passes the reference taken for the caller at channel creation; the caller then owns it. Returns
// null when no peer has opened a channel.
ChannelImpl* Engine::takeNewChannel() {
  if (newChannels_.empty()) return nullptr;
  ChannelImpl* ch = newChannels_.front();
  newChannels_.pop_front();
  return ch;
}

// Only a client picks channel ids. A server gets its channels from the peer's channel.open.
AMQP_Status Engine::openChannel(ChannelImpl* ch) {
  if (role_ != Role::Client) return AMQP_STATUS_INVALID_STATE;
  if (phase_ != Phase::Open)
    return phase_ == Phase::Closed || phase_ == Phase::CloseSent ? AMQP_STATUS_CLOSED
                                                                 : AMQP_STATUS_INVALID_STATE;
  uint16_t id = 0;
  // Picks the lowest free id from 1 upward; with 1 and 2 in use, 3 is chosen. The counter is
  // 32-bit, so a channelMax_ of 65535 still ends the loop.
  for (uint32_t candidate = 1; candidate <= channelMax_; ++candidate) {
    if (!channels_.count(static_cast<uint16_t>(candidate))) {
      id = static_cast<uint16_t>(candidate);
      break;
    }
  }
  // Every id up to channelMax_ is taken.
  if (id == 0) return AMQP_STATUS_TOO_LARGE;
  AMQP_ChannelOpenArgs a{};
  AMQP_Status st = queueMethod(id, AMQP_CHANNEL_OPEN_METHOD, &a);
  // The channel is registered only after channel.open is queued, so a failed queue leaves ch
  // untouched.
  if (st != AMQP_STATUS_OK) return st;
  ch->engine = this;
  ch->mutex = mutex_;
  ch->id = id;
  ch->state = ChannelImpl::State::Opening;
  channels_[id] = ch;
  AMQP_HandleRef(ch);
  return AMQP_STATUS_OK;
}

namespace {

// A channel whose engine was cleared by forgetChannel reports closed even while the connection is
// open.
AMQP_Status sendable(int state, const ChannelImpl* ch) {
  if (!ch->engine || state == AMQP_STATE_CLOSED || state == AMQP_STATE_CLOSING) return AMQP_STATUS_CLOSED;
  if (state != AMQP_STATE_OPEN) return AMQP_STATUS_INVALID_STATE;
  return AMQP_STATUS_OK;
}

}  // namespace

AMQP_Status Engine::sendMethod(ChannelImpl* ch, uint32_t id, const void* args) {
  AMQP_Status st = sendable(state_, ch);
  if (st != AMQP_STATUS_OK) return st;
  // Methods whose arguments are required must come with args.
  const MethodInfo* m = findMethod(id);
  if (!m || (m->argsSize && !args)) return AMQP_STATUS_INVALID_ARGUMENT;
  if (m->content || (id >> 16) == 10) return AMQP_STATUS_INVALID_ARGUMENT;  // content and connection class
  using S = ChannelImpl::State;
  // Close-ok is allowed only as the answer to a peer close. That means after ClosedByPeer, or when
  // closes crossed and the peer's close is not yet answered. Every other method needs an Open or
  // Opening channel.
  if (id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
    if (ch->state != S::ClosedByPeer &&
        !(ch->state == S::ClosingByUs && ch->peerClosedWhileClosing && !ch->peerCloseAnswered)) {
      return AMQP_STATUS_INVALID_STATE;
    }
  } else if (ch->state != S::Open && ch->state != S::Opening) {
    return AMQP_STATUS_INVALID_STATE;
  }
  st = queueMethod(ch->id, id, args);
  if (st != AMQP_STATUS_OK) return st;
  // State changes only after the method is queued, so a failed queue leaves the channel as it was.
  if (id == AMQP_CHANNEL_CLOSE_METHOD) {
    ch->state = S::ClosingByUs;
  } else if (id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
    if (ch->state == S::ClosingByUs && !ch->closeOkReceived) {
      // The peer's close-ok to our own close is still to come; the caller waits for it.
      ch->peerCloseAnswered = true;
    } else {
      ch->state = S::Closed;
      forgetChannel(ch);
    }
  }
  return AMQP_STATUS_OK;
}

// Only records the message; the connection stays up and the caller gets AMQP_STATUS_TOO_LARGE.
AMQP_Status Engine::refuseFrame(const char* what, size_t size) {
  setError("the " + std::string(what) + " frame of " + std::to_string(size) +
           " bytes is larger than the frame maximum of " + std::to_string(frameMax_) +
           " bytes; nothing was sent");
  return AMQP_STATUS_TOO_LARGE;
}

// Encodes the header into a scratch buffer just to measure it. The body size is a fixed 64-bit
// field in AMQP 0-9-1 content headers, so encoding it as 0 gives the same size as the real one.
AMQP_Status Engine::checkContentHeader(ChannelImpl* ch, const AMQP_BasicProperties* props) {
  std::vector<uint8_t> scratch;
  size_t size = 0;
  {
    Writer w(scratch);
    if (!encodeHeaderFrame(w, ch->id, 0, props)) return AMQP_STATUS_INVALID_ARGUMENT;
    size = w.size();
  }
  return size > frameMax_ ? refuseFrame("content header", size) : AMQP_STATUS_OK;
}

AMQP_Status Engine::sendContent(ChannelImpl* ch, uint32_t id, const void* args,
                                const AMQP_BasicProperties* props, amqp_bytes body, AMQP_ReleaseFunc release,
                                void* releaseArg) {
  AMQP_Status st = sendable(state_, ch);
  if (st != AMQP_STATUS_OK) return st;
  if (ch->state != ChannelImpl::State::Open && ch->state != ChannelImpl::State::Opening) {
    return AMQP_STATUS_INVALID_STATE;
  }
  // A null pointer is accepted only for an empty body.
  if (body.len && !body.bytes) return AMQP_STATUS_INVALID_ARGUMENT;
  if (body.len >= (uint64_t{1} << 32)) return AMQP_STATUS_TOO_LARGE;
  // Small bodies are copied into the output buffer. Larger ones are sent from the caller's memory
  // as external chunks and released only after the last piece.
  bool copy = body.len <= kCopyBodyLimit;
  size_t left = body.len;  // of the body, still to be queued
  {
    Writer w(tail());
    // start marks where this message begins, so truncate(start) can remove frames written so far
    // for it.
    size_t start = w.size();
    // Room for the usual method and header frames and a small copied body, made at once: room is
    // zero-filled first, which pays for itself only up to a few kilobytes.
    w.reserve(kUsualFramesSize + (copy && body.len <= kCopyBodyLimit / 2 ? body.len + kFrameOverhead : 0));
    if (!encodeMethodFrame(w, ch->id, id, args)) return AMQP_STATUS_INVALID_ARGUMENT;
    size_t middle = w.size();
    if (!encodeHeaderFrame(w, ch->id, body.len, props)) {
      w.truncate(start);
      return AMQP_STATUS_INVALID_ARGUMENT;
    }
    // Either frame beyond the negotiated maximum would make the peer close the connection.
    size_t methodSize = middle - start, headerSize = w.size() - middle;
    // With a frame maximum of 4096 and a 5000-byte header, the header is named and 5000 reported.
    if (methodSize > frameMax_ || headerSize > frameMax_) {
      w.truncate(start);
      return refuseFrame(methodSize > frameMax_ ? "method" : "content header",
                         std::max(methodSize, headerSize));
    }
    // A body that fits one frame and is copied goes into the same buffer.
    if (copy && left > 0 && left <= frameMax_ - kFrameOverhead) {
      encodeBodyFrameHeader(w, ch->id, static_cast<uint32_t>(left));
      w.raw(body.bytes, left);
      w.u8(kFrameEnd);
      left = 0;
    }
  }
  if (tracing_) traceOut(ch->id, id, args);
  // Each body frame carries at most piece bytes. A body of 2*piece+1 bytes goes out as frames of
  // piece, piece and 1 bytes.
  size_t piece = frameMax_ - kFrameOverhead;
  const uint8_t* p = static_cast<const uint8_t*>(body.bytes);
  while (left > 0) {
    size_t n = std::min(left, piece);
    {
      Writer w(tail());
      encodeBodyFrameHeader(w, ch->id, static_cast<uint32_t>(n));
      if (copy) {
        w.raw(p, n);
        w.u8(kFrameEnd);
      }
    }
    // The external bytes follow the frame header as their own chunk. The frame-end byte is
    // appended through tail() only after the chunk is pushed, which keeps the order header, body,
    // end.
    if (!copy) {
      OutChunk c;
      c.ext = p;
      c.extLen = n;
      // Release rides on the last piece only, so the caller's body stays untouched until every
      // piece has been queued.
      if (left == n) {
        c.release = release;
        c.releaseArg = releaseArg;
      }
      out_.push_back(std::move(c));
      tail().push_back(kFrameEnd);
    }
    p += n;
    left -= n;
  }
  // Copied bodies are no longer needed once the frames are queued. An empty body was never handed over,
  // so its release is not called: callers take a reference only for a body they hand over.
  if (copy && body.len > 0 && release) release(releaseArg);
  return AMQP_STATUS_OK;
}

// ---- trace ----

void Engine::trace(const char* direction, const AMQP_Frame& frame) {
  // Each frame is logged at info level as one line after its direction word.
  log(AMQP_LOG_INFO, "%s %s\n", direction, describeFrame(frame).c_str());
}

void Engine::traceOut(uint16_t channel, uint32_t id, const void* args) {
  // A throwaway method frame is built only so describeFrame can format the outgoing method like an
  // incoming one.
  AMQP_Frame f{};
  f.type = AMQP_FRAME_METHOD;
  f.channel = channel;
  f.payload.method.id = id;
  f.payload.method.args = const_cast<void*>(args);
  trace("sending", f);
}

ChannelImpl* Engine::newChannelObject() {
  // The object is tagged with kChannelMagic. Its release callback runs only the ChannelImpl
  // destructor, because the object system owns the memory.
  void* body = AMQP_ObjectNew(sizeof(ChannelImpl), kChannelMagic,
                              [](void* o) { static_cast<ChannelImpl*>(o)->~ChannelImpl(); });
  if (!body) return nullptr;
  // Placement-new constructs the channel in the memory just allocated. A null return makes
  // handleChannelFrame fail the connection with an internal error.
  return new (body) ChannelImpl;
}

}  // namespace platform::amqp::internal
