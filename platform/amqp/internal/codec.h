#pragma once

// AMQP 0-9-1 wire codec shared by the client and server roles: frames, method arguments, basic
// properties and field tables. Decoded strings and bodies point into the frame's own copy of the bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/amqp/amqp.h"

namespace platform::amqp::internal {

constexpr uint8_t kFrameEnd = 0xCE;
constexpr size_t kFrameHeaderSize = 7;
constexpr size_t kFrameOverhead = 8;  // header and end octet
constexpr uint32_t kMinFrameMax = 4096;

// Bump allocator whose blocks live as long as the frame they belong to. It starts in a region the frame
// hands it (usually room behind the frame's own bytes) and takes heap blocks only beyond that.
class Arena {
 public:
  Arena() = default;
  Arena(void* region, size_t size) : left_(size), next_(static_cast<uint8_t*>(region)) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // Zero-filled memory.
  void* allocate(size_t size);
  // Memory the caller fills in whole.
  void* allocateRaw(size_t size);

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t left_ = 0;
  uint8_t* next_ = nullptr;
};

inline void storeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void storeU32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void storeU64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline uint16_t loadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t loadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t loadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Appends big-endian values to a byte vector. The vector is grown ahead in steps, so that most values are
// plain stores: while a writer works on a vector, the vector may hold unwritten room at its end, which
// data() and the writer's end cut off. Use the vector itself only through data() or after the writer.
class Writer {
 public:
  Writer() = default;
  // Appends to an existing buffer instead of its own.
  explicit Writer(std::vector<uint8_t>& target) : buf_(&target) {}
  ~Writer() { trim(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // What was written; the caller may change it (clear it, cut it back) before writing on.
  std::vector<uint8_t>& data() {
    trim();
    return *buf_;
  }
  size_t size() const { return buf_->size() - room_; }
  // Makes room for n more bytes at once.
  void reserve(size_t n) {
    if (room_ < n) grow(n);
  }
  // Drops what was written after the first `size` bytes.
  void truncate(size_t size) {
    trim();
    buf_->resize(size);
  }
  // Space for the next n bytes, to be filled in by the caller.
  uint8_t* append(size_t n) {
    if (room_ < n) grow(n);
    uint8_t* p = buf_->data() + (buf_->size() - room_);
    room_ -= n;
    return p;
  }
  void u8(uint8_t v) { *append(1) = v; }
  void u16(uint16_t v) { storeU16(append(2), v); }
  void u32(uint32_t v) { storeU32(append(4), v); }
  void u64(uint64_t v) { storeU64(append(8), v); }
  void raw(const void* p, size_t n) {
    if (n <= room_) {
      if (n) std::memcpy(append(n), p, n);
      return;
    }
    // Copied straight in: bulk bytes are not worth zero-filled room first.
    trim();
    buf_->insert(buf_->end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }
  void putU32At(size_t pos, uint32_t v) { storeU32(buf_->data() + pos, v); }
  // False when the text does not fit its length prefix.
  bool shortstr(const amqp_bytes& s) {
    if (s.len > 255 || (s.len && !s.bytes)) return false;
    uint8_t* p = append(1 + s.len);
    *p = static_cast<uint8_t>(s.len);
    if (s.len) std::memcpy(p + 1, s.bytes, s.len);
    return true;
  }
  bool longstr(const amqp_bytes& s) {
    if (s.len > UINT32_MAX || (s.len && !s.bytes)) return false;
    u32(static_cast<uint32_t>(s.len));
    raw(s.bytes, s.len);
    return true;
  }
  bool table(const AMQP_Table& t, int depth = 0);
  bool array(const AMQP_Array& a, int depth);
  bool fieldValue(const AMQP_FieldValue& v, int depth);

 private:
  void grow(size_t n);
  void trim() {
    if (room_) {
      buf_->resize(buf_->size() - room_);
      room_ = 0;
    }
  }

  std::vector<uint8_t> own_;
  std::vector<uint8_t>* buf_ = &own_;
  size_t room_ = 0;  // unwritten bytes at the end of *buf_
};

// Reads big-endian values; the first read past the end fails it and every later read fails too.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  bool ok() const { return ok_; }
  size_t left() const { return left_; }
  const uint8_t* pos() const { return p_; }
  // The next n bytes, or null (and the reader failed) when fewer are left.
  const uint8_t* take(size_t n) {
    if (left_ < n) {
      fail();
      return nullptr;
    }
    const uint8_t* p = p_;
    p_ += n;
    left_ -= n;
    return p;
  }
  uint8_t u8() {
    const uint8_t* p = take(1);
    return p ? *p : 0;
  }
  uint16_t u16() {
    const uint8_t* p = take(2);
    return p ? loadU16(p) : 0;
  }
  uint32_t u32() {
    const uint8_t* p = take(4);
    return p ? loadU32(p) : 0;
  }
  uint64_t u64() {
    const uint8_t* p = take(8);
    return p ? loadU64(p) : 0;
  }
  amqp_bytes bytes(size_t n) {
    const uint8_t* p = take(n);
    return p ? amqp_bytes{n, const_cast<uint8_t*>(p)} : amqp_bytes{0, nullptr};
  }
  amqp_bytes shortstr() { return bytes(u8()); }
  amqp_bytes longstr() { return bytes(u32()); }
  bool table(AMQP_Table& out, Arena& arena, int depth = 0);
  bool array(AMQP_Array& out, Arena& arena, int depth);
  bool fieldValue(AMQP_FieldValue& out, Arena& arena, int depth);
  void fail() {
    ok_ = false;
    left_ = 0;
  }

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

// Followed by a content header and body (MethodInfo::content).
inline bool isContentMethod(uint32_t id) {
  return id == AMQP_BASIC_PUBLISH_METHOD || id == AMQP_BASIC_RETURN_METHOD ||
         id == AMQP_BASIC_DELIVER_METHOD || id == AMQP_BASIC_GET_OK_METHOD;
}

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

}  // namespace platform::amqp::internal
