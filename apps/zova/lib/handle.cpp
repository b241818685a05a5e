// Library set-up, statuses, the log handler with the Log/Warning/Panic hooks, and typed handles.

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "apps/zova/lib/zova_internal.h"
#include "lib/misc/hooks.h"
#include "lib/misc/hostinfo.h"
#include "lib/misc/mem.h"
#include "lib/string/str.h"

namespace {

// Magic given to AMQP_ObjectNew and checked by AMQP_ObjectCheck in ZOVA_HandleValid.
constexpr uint32_t kHandleMagic = 0x5A4F5641;  // "ZOVA"

// Behind the AMQP object header; 16 bytes so that handle bodies stay aligned.
struct HandleHeader {
  // Type tag compared by ZOVA_HandleValid, such as kTagHandlerRecord or ZOVA_TAG_MESSAGE.
  uint32_t tag;
  // A connection: the application's references are counted apart from the library's own.
  uint32_t appCounted;
  // Destructor of the body. destroyHandle calls it with the body pointer, not the header.
  ZOVA_DestroyFunc destroy;
};
// Callers get the body, which starts kHeaderSize past the AMQP object. headerOf subtracts the same
// amount to get back.
constexpr size_t kHeaderSize = 16;
static_assert(sizeof(HandleHeader) <= kHeaderSize);

// Precondition: the handle came from ZOVA_HandleCreate. Nothing is checked here.
HandleHeader* headerOf(ZOVA_Handle handle) {
  return reinterpret_cast<HandleHeader*>(static_cast<uint8_t*>(handle) - kHeaderSize);
}

void destroyHandle(void* object) {
  auto* h = static_cast<HandleHeader*>(object);
  if (h->destroy) h->destroy(static_cast<uint8_t*>(object) + kHeaderSize);
}

// Plain values, no lock: ZOVA_SetLogHandler is called before the program starts other threads (zova.h
// says so), and every later read sees the value set then.
ZOVA_LogHandler g_logHandler = nullptr;
void* g_logData = nullptr;

// Levels as the hooks pass them: 0 Panic, 1 Warning, 2 Log. The text is freed once the handler
// returns, so a handler that keeps it must copy it. With no handler set, nothing is formatted.
void logV(int level, const char* fmt, va_list ap) {
  ZOVA_LogHandler handler = g_logHandler;
  if (!handler) return;
  char* text = Str_PrintVAlloc(nullptr, fmt, ap);
  if (!text) return;
  handler("zova", level, text, g_logData);
  Mem_Free(text);
}

}  // namespace

namespace zova {

// holdRef and dropRef count the library's own references. They skip the application counting that
// ZOVA_HandleRef and ZOVA_HandleUnref do for connections.
ZOVA_Handle holdRef(ZOVA_Handle handle) {
  AMQP_HandleRef(headerOf(handle));
  return handle;
}

void dropRef(ZOVA_Handle handle) {
  if (handle) AMQP_HandleUnref(headerOf(handle));
}

// Turns on application counting for this handle. ZOVA_HandleCreate sets it to 0.
void countAppRefs(ZOVA_Handle handle) {
  headerOf(handle)->appCounted = 1;
}

// Returns null instead of the handle when AMQP_HandleTryRef refuses.
ZOVA_Handle tryRef(ZOVA_Handle handle) {
  return AMQP_HandleTryRef(headerOf(handle)) ? handle : nullptr;
}

ZOVA_Status translate(AMQP_Status status) {
  // AMQP_STATUS_NONE becomes TIMEOUT. Any AMQP status not listed becomes UNKNOWN.
  switch (status) {
    case AMQP_STATUS_OK:
      return ZOVA_STATUS_OK;
    case AMQP_STATUS_NONE:
      return ZOVA_STATUS_TIMEOUT;
    case AMQP_STATUS_NO_MEMORY:
      return ZOVA_STATUS_NO_MEMORY;
    case AMQP_STATUS_INVALID_HANDLE:
      return ZOVA_STATUS_INVALID_HANDLE;
    case AMQP_STATUS_INVALID_ARGUMENT:
      return ZOVA_STATUS_INVALID_ARGUMENT;
    case AMQP_STATUS_INVALID_STATE:
      return ZOVA_STATUS_INVALID_STATE;
    case AMQP_STATUS_NOT_IMPLEMENTED:
      return ZOVA_STATUS_NOT_IMPLEMENTED;
    case AMQP_STATUS_INTERRUPTED:
      return ZOVA_STATUS_INTERRUPTED;
    default:
      return ZOVA_STATUS_UNKNOWN;
  }
}

int64_t nowMs() {
  return Hostinfo_SystemTimerNS() / 1000000;
}

int64_t deadlineAfter(int timeoutMs) {
  // A negative timeout means no deadline. A timeout of 0 gives a deadline of now, so msLeft
  // returns 0 at once.
  return timeoutMs < 0 ? kNoDeadline : nowMs() + timeoutMs;
}

int msLeft(int64_t deadline) {
  // Example: a deadline 5000 ms ahead gives 5000, a past one gives 0, and one beyond INT_MAX ms is
  // clamped. No deadline gives -1, the same convention as timeoutMs.
  if (deadline == kNoDeadline) return -1;
  int64_t left = deadline - nowMs();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

char* copyText(const char* text) {
  // text must not be null. Returns null when malloc fails. The copy is freed with std::free.
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

bool isShortText(const char* text) {
  // Compares the length without the terminator, so exactly ZOVA_MAX_SHORT_TEXT characters still
  // passes.
  return std::strlen(text) <= ZOVA_MAX_SHORT_TEXT;
}

}  // namespace zova

// ---- hooks of the shared utility sources ----

void Log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logV(2, fmt, ap);
  va_end(ap);
}

void Warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logV(1, fmt, ap);
  va_end(ap);
}

void Panic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logV(0, fmt, ap);
  va_end(ap);
  // The handler sees the level 0 text before the process exits with status 255.
  std::exit(255);
}

// ---- exports ----

extern "C" {

ZOVA_Status ZOVA_Init(void) {
  return zova::translate(AMQP_Init());
}

void ZOVA_Cleanup(void) {
  AMQP_Cleanup();
}

const char* ZOVA_GetStatusText(ZOVA_Status status) {
  // Indexed by the status value, so the order must follow the numbering of ZOVA_Status. Values
  // outside the table give "Invalid status code".
  static const char* const texts[] = {"Ok",
                                      "No memory",
                                      "Invalid argument",
                                      "Not implemented",
                                      "Invalid state",
                                      "Invalid address",
                                      "Invalid handle",
                                      "Disconnected",
                                      "Resource temporarily unavailable",
                                      "Not dispatched",
                                      "Not allowed",
                                      "Timeout",
                                      "Unknown status",
                                      "Type mismatch",
                                      "Not found",
                                      "Call failed",
                                      "Interrupted I/O"};
  if (status < 0 || status >= static_cast<int>(sizeof texts / sizeof texts[0])) return "Invalid status code";
  return texts[status];
}

uint64_t ZOVA_GetGQXId(void) {
  return AMQP_GetGQXId();
}

void ZOVA_SetLogHandler(ZOVA_LogHandler handler, void* data) {
  g_logHandler = handler;
  g_logData = data;
  // The same handler and data also go to the AMQP layer, so both layers log through one function.
  AMQP_SetLogHandler(handler, data);
}

ZOVA_Handle ZOVA_HandleCreate(size_t size, ZOVA_DestroyFunc destroy, uint32_t tag) {
  // Refuses sizes whose total with the header would wrap around.
  if (size > SIZE_MAX - kHeaderSize) return nullptr;
  void* object = AMQP_ObjectNew(kHeaderSize + size, kHandleMagic, destroyHandle);
  if (!object) return nullptr;
  auto* h = static_cast<HandleHeader*>(object);
  h->tag = tag;
  h->appCounted = 0;
  h->destroy = destroy;
  return static_cast<uint8_t*>(object) + kHeaderSize;
}

ZOVA_Handle ZOVA_HandleRef(ZOVA_Handle handle) {
  HandleHeader* h = headerOf(handle);
  AMQP_HandleRef(h);
  // A connection's application references are counted apart, so the library can tell when the
  // application's last one goes.
  if (h->appCounted) Connection_AppHold(static_cast<ZovaConnection*>(handle));
  return handle;
}

void ZOVA_HandleUnref(ZOVA_Handle handle) {
  if (!handle) return;
  HandleHeader* h = headerOf(handle);
  // The application's last reference to a connection ends it; the library's own references go later.
  if (h->appCounted) Connection_AppRelease(static_cast<ZovaConnection*>(handle));
  AMQP_HandleUnref(h);
}

int ZOVA_HandleValid(ZOVA_Handle handle, uint32_t tag) {
  // Pointers below kHeaderSize are refused because subtracting the header from them would wrap.
  if (!handle || reinterpret_cast<uintptr_t>(handle) < kHeaderSize) return 0;
  HandleHeader* h = headerOf(handle);
  return AMQP_ObjectCheck(h, kHandleMagic) && h->tag == tag;
}

void ZOVA_Free(void* buffer) {
  // Buffers handed to the caller that came from std::malloc, such as copyText's, are freed here.
  std::free(buffer);
}

}  // extern "C"
