#pragma once

// Pieces shared by the library's source files: object magics, logging and login data.

#include <cstdint>
#include <string>

#include "platform/amqp/amqp.h"

namespace platform::amqp::internal {

constexpr uint32_t magicOf(const char (&s)[5]) {
  return static_cast<uint32_t>(s[0]) << 24 | static_cast<uint32_t>(s[1]) << 16 |
         static_cast<uint32_t>(s[2]) << 8 | static_cast<uint32_t>(s[3]);
}

constexpr uint32_t kAuthMagic = magicOf("AQau");
constexpr uint32_t kConnectionMagic = magicOf("AQcn");
constexpr uint32_t kServerMagic = magicOf("AQsv");
constexpr uint32_t kChannelMagic = magicOf("AQch");

void log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A login: the SASL mechanism and its initial response. The response holds the password and never
// reaches a log or an error text.
struct AuthImpl {
  std::string mechanism;
  std::string user;
  std::string response;
  ~AuthImpl();
};

AuthImpl* authFromHandle(AMQP_Auth* auth);

// A public handle is an opaque pointer to the body of a library object (AMQP_ObjectNew): these two are
// the only conversions between a handle and the object it names. bodyOf checks the handle first and
// gives null for a stale, foreign or other kind of handle.
template <class Body, class Handle>
Body* bodyOf(Handle* handle, uint32_t magic) {
  return AMQP_ObjectCheck(handle, magic) ? static_cast<Body*>(static_cast<void*>(handle)) : nullptr;
}

template <class Handle, class Body>
Handle* handleOf(Body* body) {
  return static_cast<Handle*>(static_cast<void*>(body));
}

int64_t nowMs();

// Frees an object whose body was never constructed, without its destroy callback.
void discardObject(void* object);

}  // namespace platform::amqp::internal
