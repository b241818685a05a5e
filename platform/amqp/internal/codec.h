#pragma once

// AMQP 0-9-1 wire codec shared by the client and server roles: frames, method arguments, basic
// properties and field tables. Decoded strings and bodies point into the frame's own copy of the bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/amqp/amqp.h"

namespace platform::amqp {

constexpr uint8_t kFrameEnd = 0xCE;
constexpr size_t kFrameHeaderSize = 7;
constexpr size_t kFrameOverhead = 8;  // header and end octet
constexpr uint32_t kMinFrameMax = 4096;

// Bump allocator whose blocks live as long as the frame they belong to.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  void* allocate(size_t size);

 private:
  // Most frames' arguments fit here, so decoding them allocates nothing more.
  alignas(16) uint8_t inline_[384];
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t left_ = sizeof inline_;
  uint8_t* next_ = inline_;
};

class Writer {
 public:
  Writer() = default;
  // Appends to an existing buffer instead of its own.
  explicit Writer(std::vector<uint8_t>& target) : buf_(&target) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  std::vector<uint8_t>& data() { return *buf_; }
  size_t size() const { return buf_->size(); }
  void u8(uint8_t v) { buf_->push_back(v); }
  void u16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    buf_->insert(buf_->end(), b, b + 2);
  }
  void u32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    buf_->insert(buf_->end(), b, b + 4);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void raw(const void* p, size_t n) {
    if (n) buf_->insert(buf_->end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }
  void putU32At(size_t pos, uint32_t v);
  // False when the text does not fit its length prefix.
  bool shortstr(const amqp_bytes& s);
  bool longstr(const amqp_bytes& s);
  bool table(const AMQP_Table& t, int depth = 0);
  bool array(const AMQP_Array& a, int depth);
  bool fieldValue(const AMQP_FieldValue& v, int depth);

 private:
  std::vector<uint8_t> own_;
  std::vector<uint8_t>* buf_ = &own_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  bool ok() const { return ok_; }
  size_t left() const { return left_; }
  const uint8_t* pos() const { return p_; }
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  amqp_bytes bytes(size_t n);
  amqp_bytes shortstr() { return bytes(u8()); }
  amqp_bytes longstr() { return bytes(u32()); }
  bool table(AMQP_Table& out, Arena& arena, int depth = 0);
  bool array(AMQP_Array& out, Arena& arena, int depth);
  bool fieldValue(AMQP_FieldValue& out, Arena& arena, int depth);
  void fail() { ok_ = false; }

 private:
  const uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

enum class FieldKind : uint8_t { Octet, Short, Long, LongLong, ShortStr, LongStr, Bit, Table };

struct FieldInfo {
  FieldKind kind;
  const char* name;
  size_t offset;
};

struct MethodInfo {
  uint32_t id;
  const char* name;  // "queue.declare"
  size_t argsSize;   // 0 for methods without arguments
  std::vector<FieldInfo> fields;
  bool content;  // followed by a content header and body
};

const MethodInfo* findMethod(uint32_t id);
const std::vector<MethodInfo>& allMethods();

// Method payload (class, method, arguments). False for an unknown method or an oversized text.
bool encodeMethod(Writer& w, uint32_t id, const void* args);
bool encodeProperties(Writer& w, const AMQP_BasicProperties& p);
bool decodeProperties(Reader& r, Arena& arena, AMQP_BasicProperties& p);

// Whole frames, written at the end of w.
bool encodeMethodFrame(Writer& w, uint16_t channel, uint32_t id, const void* args);
bool encodeHeaderFrame(Writer& w, uint16_t channel, uint64_t bodySize, const AMQP_BasicProperties* p);
void encodeBodyFrameHeader(Writer& w, uint16_t channel, uint32_t size);  // body bytes and end octet follow
void encodeHeartbeatFrame(Writer& w);

// Result of decoding one frame from the front of a buffer.
struct DecodeError {
  int replyCode = 0;  // AMQP reply code for the connection.close we send
  std::string text;
  // The frame's own boundary cannot be trusted (size, type or end octet): whatever follows on the stream is
  // the rest of that frame, never a frame of its own.
  bool boundaryLost = false;
};

enum class DecodeStatus { NeedMore, Frame, Error };

// Decodes one frame whose total size is bounded by frameMax (0: no bound beyond the 32-bit size). The
// frame (released with AMQP_FreeFrame) is allocated only after the size was checked.
DecodeStatus decodeFrame(const uint8_t* data, size_t len, uint32_t frameMax, size_t& consumed,
                         AMQP_Frame*& frame, DecodeError& error);

// "queue.declare" or "method 50/99".
std::string methodName(uint32_t id);
void freeFrame(AMQP_Frame* frame);

// Owns a decoded frame: every way out frees it, except handing it on with release().
struct FrameDeleter {
  void operator()(AMQP_Frame* frame) const { freeFrame(frame); }
};
using FrameHandle = std::unique_ptr<AMQP_Frame, FrameDeleter>;

// One line describing a frame for the trace log; the login response and secrets are masked.
std::string describeFrame(const AMQP_Frame& frame);

}  // namespace platform::amqp
