#pragma once

// Helpers of zova's test programs: owning handles, a connected pair of sockets, and one call answered.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "apps/zova/lib/zova.h"

namespace zovatest {

// One reference to a zova handle, released at the end of the scope.
class Ref {
 public:
  Ref() = default;
  explicit Ref(ZOVA_Handle h) : h_(h) {}
  ~Ref() { ZOVA_HandleUnref(h_); }
  Ref(Ref&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  ZOVA_Handle get() const { return h_; }
  ZOVA_Handle* out() {
    ZOVA_HandleUnref(h_);
    h_ = nullptr;
    return &h_;
  }
  operator ZOVA_Handle() const { return h_; }

 private:
  ZOVA_Handle h_ = nullptr;
};

inline Ref newConnection() {
  Ref c;
  EXPECT_EQ(ZOVA_ConnectionCreate(c.out()), ZOVA_STATUS_OK);
  return c;
}

inline Ref newCall(const char* destination, const char* method = "Ping") {
  Ref m;
  EXPECT_EQ(ZOVA_MessageNewCall(destination, "/obj", "com.example.Test", method, m.out()), ZOVA_STATUS_OK);
  return m;
}

inline int stateOf(ZOVA_Connection c) {
  int s = -1;
  EXPECT_EQ(ZOVA_ConnectionGetConnectionState(c, &s), ZOVA_STATUS_OK);
  return s;
}

inline std::string lastError(ZOVA_Connection c) {
  const char* t = nullptr;
  EXPECT_EQ(ZOVA_ConnectionGetLastError(c, &t), ZOVA_STATUS_OK);
  return t ? t : "";
}

inline std::string body(ZOVA_Message m) {
  const void* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(ZOVA_MessageGetData(m, &bytes, &length), ZOVA_STATUS_OK);
  return bytes ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

// A value of every numeric property type, each set as the property named after its field ("t", "i8", ...).
struct TypedProperties {
  uint8_t t = 1;
  int8_t i8 = -5;
  uint8_t u8 = 250;
  int16_t i16 = -300;
  uint16_t u16 = 65000;
  int32_t i32 = -70000;
  uint32_t u32 = 4000000000u;
  int64_t i64 = -5000000000LL;
  float f = 1.5f;
  double d = -2.25;

  void setOn(ZOVA_Message m) const {
    const struct {
      const char* name;
      ZOVA_PropertyType type;
      const void* value;
    } rows[] = {{"t", ZOVA_PROPERTY_BOOLEAN, &t},    {"i8", ZOVA_PROPERTY_INT8, &i8},
                {"u8", ZOVA_PROPERTY_UINT8, &u8},    {"i16", ZOVA_PROPERTY_INT16, &i16},
                {"u16", ZOVA_PROPERTY_UINT16, &u16}, {"i32", ZOVA_PROPERTY_INT32, &i32},
                {"u32", ZOVA_PROPERTY_UINT32, &u32}, {"i64", ZOVA_PROPERTY_INT64, &i64},
                {"f", ZOVA_PROPERTY_FLOAT, &f},      {"d", ZOVA_PROPERTY_DOUBLE, &d}};
    for (const auto& r : rows)
      ASSERT_EQ(ZOVA_MessageSetProperty(m, r.name, r.type, r.value), ZOVA_STATUS_OK) << r.name;
  }
};

// A connected pair of stream sockets; each end is closed unless taken.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, &a), 0); }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  int takeA() { return std::exchange(a, -1); }
  int takeB() { return std::exchange(b, -1); }
};

// How long a test waits for something that should happen: a connect, a reply, a message. Generous, because a
// ThreadSanitizer build on a loaded machine runs many times slower; a passing test never waits it out.
constexpr int kPatientMs = 60000;

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Receives one call on the responder and answers it with a reply carrying the same body.
inline void answerOneCall(ZOVA_Connection responder, int timeoutMs = kPatientMs) {
  Ref call;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(responder, call.out(), timeoutMs), ZOVA_STATUS_OK);
  ASSERT_EQ(ZOVA_MessageGetType(call), ZOVA_MESSAGE_CALL);
  Ref reply;
  ASSERT_EQ(ZOVA_MessageNewReply(call, reply.out()), ZOVA_STATUS_OK);
  std::string b = body(call);
  if (!b.empty()) {
    ASSERT_EQ(ZOVA_MessageSetData(reply, b.data(), static_cast<uint32_t>(b.size())), ZOVA_STATUS_OK);
  }
  ASSERT_EQ(ZOVA_ConnectionSendMessage(responder, reply), ZOVA_STATUS_OK);
}

// Drives a library-driven connection, dispatching its queues to its handlers, until pred holds.
inline bool pumpUntil(ZOVA_Connection c, const std::function<bool()>& pred, int ms = kPatientMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ZOVA_ConnectionProcessIO(c);
    ZOVA_ConnectionDispatchQueue(c);
    ZOVA_ConnectionWaitForIO(c, 10);
  }
  return true;
}

}  // namespace zovatest
