// Library set-up and logging, byte strings, reply-code names and logins.

#include "platform/amqp/internal/library.h"

#include <sys/random.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/amqp/amqp.h"
#include "platform/amqp/internal/codec.h"

namespace platform::amqp::internal {

namespace {

// The handler and its data are swapped together under the lock, so log never pairs one handler
// with another handler's data.
struct LogState {
  std::mutex lock;
  AMQP_LogHandler handler = nullptr;
  void* data = nullptr;
};

LogState& logState() {
  // Allocated on first use and never freed, so logging still finds its state while other static
  // objects are being destroyed at exit.
  static LogState* s = new LogState;
  return *s;
}

}  // namespace

void log(int level, const char* fmt, ...) {
  LogState& s = logState();
  AMQP_LogHandler handler;
  void* data;
  {
    std::lock_guard<std::mutex> g(s.lock);
    handler = s.handler;
    data = s.data;
  }
  if (!handler) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A long entry is cut, but still ends its line.
  if (n >= static_cast<int>(sizeof buf)) buf[sizeof buf - 2] = '\n';
  handler("amqp", level, buf, data);
}

AuthImpl::~AuthImpl() {
  // explicit_bzero wipes the password bytes before the string releases them, and unlike a plain
  // memset it is not dropped by the optimizer.
  if (!response.empty()) explicit_bzero(response.data(), response.size());
}

AuthImpl* authFromHandle(AMQP_Auth* auth) {
  return bodyOf<AuthImpl>(auth, kAuthMagic);
}

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock does not jump when the wall clock is set; 5 s and 250000000 ns give 5250.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace platform::amqp::internal

using namespace platform::amqp::internal;

// ---- library ----

namespace {
std::atomic<int> g_initCount{0};
}

AMQP_Status AMQP_Init(void) {
  g_initCount.fetch_add(1);
  // Creates the log state here rather than at the first log call.
  logState();
  return AMQP_STATUS_OK;
}

void AMQP_Cleanup(void) {
  int n = g_initCount.load();
  // Counts down but never below zero: on a lost race compare_exchange_weak reloads n, so each call
  // takes exactly one, and calls at zero do nothing.
  while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
  }
}

void AMQP_SetLogHandler(AMQP_LogHandler handler, void* data) {
  LogState& s = logState();
  std::lock_guard<std::mutex> g(s.lock);
  s.handler = handler;
  // Removing the handler also drops its data.
  s.data = handler ? data : nullptr;
}

uint64_t AMQP_GetGQXId(void) {
  // Computed once per process; if getrandom cannot fill all 8 bytes, the process id in the high
  // word is mixed with the clock.
  static const uint64_t id = [] {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
      v = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(nowMs());
    }
    return v;
  }();
  return id;
}

// ---- byte strings and memory ----

amqp_bytes amqp_bytes_cstring(const char* text) {
  // Null text gives an empty string with a null pointer.
  if (!text) return amqp_bytes{0, nullptr};
  return amqp_bytes{std::strlen(text), const_cast<char*>(text)};
}

amqp_bytes amqp_bytes_dup(amqp_bytes src) {
  amqp_bytes out{src.len, nullptr};
  // An empty source allocates nothing and returns a null pointer.
  if (src.len == 0) return out;
  out.bytes = std::malloc(src.len);
  if (out.bytes && src.bytes) std::memcpy(out.bytes, src.bytes, src.len);
  return out;
}

amqp_bytes amqp_bytes_strdup(const char* text) {
  return amqp_bytes_dup(amqp_bytes_cstring(text));
}

void amqp_bytes_free(amqp_bytes bytes) {
  std::free(bytes.bytes);
}

char* amqp_bytes_to_cstring(amqp_bytes src) {
  // A length of SIZE_MAX would make len + 1 wrap to zero.
  if (src.len == SIZE_MAX) return nullptr;
  char* out = static_cast<char*>(std::malloc(src.len + 1));
  if (!out) return nullptr;
  if (src.len && src.bytes) std::memcpy(out, src.bytes, src.len);
  out[src.len] = '\0';
  return out;
}

void* AMQP_Calloc(size_t count, size_t size) {
  // A zero count or size is raised to 1, so an empty request still asks calloc for a real block.
  return std::calloc(count ? count : 1, size ? size : 1);
}

void AMQP_Free(void* block) {
  std::free(block);
}

// The method id is ignored: every argument block is released with free.
void amqp_free_method(uint32_t, void* args) {
  std::free(args);
}

void AMQP_FreeFrame(AMQP_Frame* frame) {
  // Accepts null.
  if (frame) freeFrame(frame);
}

// ---- reply codes ----

const char* AMQP_GetReplyCodeName(int replyCode) {
  // Codes not listed here give "UNKNOWN".
  switch (replyCode) {
    case AMQP_REPLY_SUCCESS:
      return "REPLY_SUCCESS";
    case AMQP_REPLY_CONTENT_TOO_LARGE:
      return "CONTENT_TOO_LARGE";
    case AMQP_REPLY_NO_ROUTE:
      return "NO_ROUTE";
    case AMQP_REPLY_NO_CONSUMERS:
      return "NO_CONSUMERS";
    case AMQP_REPLY_CONNECTION_FORCED:
      return "CONNECTION_FORCED";
    case AMQP_REPLY_INVALID_PATH:
      return "INVALID_PATH";
    case AMQP_REPLY_ACCESS_REFUSED:
      return "ACCESS_REFUSED";
    case AMQP_REPLY_NOT_FOUND:
      return "NOT_FOUND";
    case AMQP_REPLY_RESOURCE_LOCKED:
      return "RESOURCE_LOCKED";
    case AMQP_REPLY_PRECONDITION_FAILED:
      return "PRECONDITION_FAILED";
    case AMQP_REPLY_FRAME_ERROR:
      return "FRAME_ERROR";
    case AMQP_REPLY_SYNTAX_ERROR:
      return "SYNTAX_ERROR";
    case AMQP_REPLY_COMMAND_INVALID:
      return "COMMAND_INVALID";
    case AMQP_REPLY_CHANNEL_ERROR:
      return "CHANNEL_ERROR";
    case AMQP_REPLY_UNEXPECTED_FRAME:
      return "UNEXPECTED_FRAME";
    case AMQP_REPLY_RESOURCE_ERROR:
      return "RESOURCE_ERROR";
    case AMQP_REPLY_NOT_ALLOWED:
      return "NOT_ALLOWED";
    case AMQP_REPLY_NOT_IMPLEMENTED:
      return "NOT_IMPLEMENTED";
    case AMQP_REPLY_INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    default:
      return "UNKNOWN";
  }
}

// ---- logins ----

namespace {

// Runs only the destructor, which wipes the response; the block itself is not freed here.
void destroyAuth(void* object) {
  static_cast<AuthImpl*>(object)->~AuthImpl();
}

AMQP_Status newAuth(AMQP_Auth** out, const char* mechanism, const std::string& user,
                    const std::string& response) {
  void* body = AMQP_ObjectNew(sizeof(AuthImpl), kAuthMagic, destroyAuth);
  if (!body) return AMQP_STATUS_NO_MEMORY;
  // The AuthImpl is fully constructed before any copy can throw, so the object dropped on
  // bad_alloc is a whole one.
  try {
    auto* a = new (body) AuthImpl;
    a->mechanism = mechanism;
    a->user = user;
    a->response = response;
  } catch (const std::bad_alloc&) {
    AMQP_HandleUnref(body);
    return AMQP_STATUS_NO_MEMORY;
  }
  *out = handleOf<AMQP_Auth>(body);
  return AMQP_STATUS_OK;
}

}  // namespace

AMQP_Status AMQP_AuthPlainCreateClient(AMQP_Auth** out, const char* user, const char* password) {
  // On an invalid argument *out is left untouched.
  if (!out || !user || !password) return AMQP_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  // SASL PLAIN (RFC 4616): authzid NUL authcid NUL passwd; NUL cannot appear inside either text.
  std::string response;
  try {
    response.reserve(std::strlen(user) + std::strlen(password) + 2);
    response.push_back('\0');
    response += user;
    response.push_back('\0');
    response += password;
  } catch (const std::bad_alloc&) {
    return AMQP_STATUS_NO_MEMORY;
  }
  AMQP_Status st = newAuth(out, "PLAIN", user, response);
  // newAuth copied the response into the login, so this local copy is wiped whatever the result.
  explicit_bzero(response.data(), response.size());
  return st;
}

AMQP_Status AMQP_AuthExternalCreate(AMQP_Auth** out) {
  if (!out) return AMQP_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  // EXTERNAL carries an empty user and an empty response.
  return newAuth(out, "EXTERNAL", "", "");
}

AMQP_Status AMQP_AuthSspiCreate(AMQP_Auth** out, int) {
  // Always NOT_IMPLEMENTED; *out is cleared when given.
  if (out) *out = nullptr;
  return AMQP_STATUS_NOT_IMPLEMENTED;
}
