#pragma once

// Helpers shared by the AMQP library's test programs: driving a connection until something happens,
// and building tables and properties from plain values.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "platform/amqp/amqp.h"

namespace amqptest {

inline std::string str(const amqp_bytes& b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

// Drives a connection (process, then wait) until pred holds or the time runs out.
// A bound for what must happen: it only ends a hang. A loaded machine can hold a broker's answers back
// for many seconds.
constexpr int kPatientMs = 60000;

inline bool pumpUntil(AMQP_Connection* c, const std::function<bool()>& pred, int ms = kPatientMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    EXPECT_EQ(AMQP_ConnectionProcessIO(c), AMQP_STATUS_OK);
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    AMQP_Status st = AMQP_ConnectionWaitForIO(c, 50);
    EXPECT_TRUE(st == AMQP_STATUS_OK || st == AMQP_STATUS_NONE) << st;
  }
}

inline int stateOf(AMQP_Connection* c) {
  int s = -1;
  EXPECT_EQ(AMQP_ConnectionGetState(c, &s), AMQP_STATUS_OK);
  return s;
}

inline std::string lastError(AMQP_Connection* c) {
  const char* t = nullptr;
  EXPECT_EQ(AMQP_ConnectionGetLastError(c, &t), AMQP_STATUS_OK);
  return t ? t : "";
}

// Next frame on the channel, driving the connection while none is there; null on time-out.
inline AMQP_Frame* nextFrame(AMQP_Connection* c, AMQP_Channel* ch, int ms = kPatientMs) {
  AMQP_Frame* f = nullptr;
  pumpUntil(
      c, [&] { return AMQP_ChannelReceive(ch, &f) == AMQP_STATUS_OK; }, ms);
  return f;
}

struct FrameDeleter {
  void operator()(AMQP_Frame* f) const { AMQP_FreeFrame(f); }
};
using FramePtr = std::unique_ptr<AMQP_Frame, FrameDeleter>;

template <typename Args>
const Args& argsOf(const FramePtr& f) {
  return *static_cast<const Args*>(f->payload.method.args);
}

// Table builder whose entries and strings live as long as the builder.
class TableBuilder {
 public:
  TableBuilder& add(const std::string& key, AMQP_FieldValue v) {
    keys_.push_back(key);
    entries_.push_back(AMQP_TableEntry{});
    values_.push_back(v);
    return *this;
  }
  TableBuilder& str(const std::string& key, const std::string& value) {
    texts_.push_back(value);
    AMQP_FieldValue v{};
    v.kind = 'S';
    v.value.bytes = amqp_bytes{texts_.back().size(), texts_.back().data()};
    return add(key, v);
  }
  AMQP_Table table() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].key = amqp_bytes{keys_[i].size(), keys_[i].data()};
      entries_[i].value = values_[i];
    }
    return AMQP_Table{static_cast<int>(entries_.size()), entries_.data()};
  }

 private:
  std::deque<std::string> keys_, texts_;
  std::deque<AMQP_FieldValue> values_;
  std::vector<AMQP_TableEntry> entries_;
};

inline AMQP_FieldValue fv(uint8_t kind) {
  AMQP_FieldValue v{};
  v.kind = kind;
  return v;
}

// A number or boolean of the given wire kind, stored in the member of the value that the kind reads.
template <typename T>
AMQP_FieldValue fv(uint8_t kind, T x) {
  AMQP_FieldValue v = fv(kind);
  switch (kind) {
    case 't':
      v.value.boolean = static_cast<uint8_t>(x);
      break;
    case 'b':
      v.value.i8 = static_cast<int8_t>(x);
      break;
    case 'B':
      v.value.u8 = static_cast<uint8_t>(x);
      break;
    case 's':
      v.value.i16 = static_cast<int16_t>(x);
      break;
    case 'u':
      v.value.u16 = static_cast<uint16_t>(x);
      break;
    case 'I':
      v.value.i32 = static_cast<int32_t>(x);
      break;
    case 'i':
      v.value.u32 = static_cast<uint32_t>(x);
      break;
    case 'l':
      v.value.i64 = static_cast<int64_t>(x);
      break;
    case 'T':
      v.value.u64 = static_cast<uint64_t>(x);
      break;
    case 'f':
      v.value.f32 = static_cast<float>(x);
      break;
    case 'd':
      v.value.f64 = static_cast<double>(x);
      break;
    default:
      ADD_FAILURE() << "kind " << kind << " holds no number";
      break;
  }
  return v;
}

}  // namespace amqptest
