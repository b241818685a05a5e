// Messages: creation, identifiers, body, typed properties, header fields and the last-status rule.

#include <atomic>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "apps/zova/lib/zova_internal.h"
#include "lib/misc/random.h"

using namespace zova;

namespace {

// Process-wide counter that forms the first part of each message id. fetch_add keeps the values
// distinct across threads.
std::atomic<uint64_t> g_messageCounter{0};

// Message ids take 16 random bytes each; drawing them in batches spares a system call per message.
struct IdPool {
  // 512 bytes hold 32 ids per refill.
  uint8_t bytes[512];
  // Starts used up, so a thread's first id draws a fresh batch.
  size_t used = sizeof bytes;
};
// One pool per thread, so no lock is needed.
thread_local IdPool t_idPool;

bool randomIdBytes(uint8_t* out) {
  IdPool& pool = t_idPool;
  if (pool.used == sizeof pool.bytes) {
    // On failure the pool stays marked used up, so the next call tries again, and out is left
    // untouched.
    if (!Random_CryptoBytes(sizeof pool.bytes, pool.bytes)) return false;
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, 16);
  pool.used += 16;
  return true;
}

// Eight lower-case hexadecimal digits of x, most significant first, computed a byte lane per digit.
uint64_t hexDigits(uint32_t x) {
  uint64_t d = x;
  // These three steps spread the 8 nibbles into the 8 byte lanes. Example: x = 0x1F gives 0x1F,
  // 0x1F, then 0x10F, so lane 0 holds 0x0F and lane 1 holds 0x01.
  d = (d | d << 16) & 0x0000FFFF0000FFFFull;
  d = (d | d << 8) & 0x00FF00FF00FF00FFull;
  d = (d | d << 4) & 0x0F0F0F0F0F0F0F0Full;  // lane i: digit i, counted from the least significant
  // Adding 6 carries into bit 4 only for lanes of 10 to 15. Example: 0x0F + 6 = 0x15 sets it, but
  // 0x01 + 6 = 0x07 does not.
  uint64_t letters = ((d + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;  // lanes of 10 to 15
  // Each lane gets '0', and letter lanes get 39 more. Example: 15 becomes 0x30 + 15 + 39 = 'f',
  // and 1 becomes '1'.
  d += 0x3030303030303030ull + letters * ('a' - '0' - 10);
  // The most significant digit sits in lane 7 and must come first in memory. On little-endian
  // hosts the byte swap moves it there, so x = 0x1F reads "0000001f".
  return std::endian::native == std::endian::little ? __builtin_bswap64(d) : d;
}

// Lower-case hexadecimal without leading zeros, as printf's %x writes it; p has room for 16 characters.
char* putHex(char* p, uint64_t v) {
  // Example: v = 0x1F has 59 leading zeros, so (64 - 59 + 3) / 4 = 2 digits. v = 0 still writes
  // one digit, "0".
  int digits = v ? (64 - std::countl_zero(v) + 3) / 4 : 1;
  // For 0x1F the shift is 4 * 14 = 56 bits. All 16 bytes are written, but p advances only by
  // digits, so the bytes after the digits are overwritten next or left outside the length.
  v <<= 4 * (16 - digits);  // the first digit to write leads
  uint64_t high = hexDigits(static_cast<uint32_t>(v >> 32)), low = hexDigits(static_cast<uint32_t>(v));
  std::memcpy(p, &high, 8);
  std::memcpy(p + 8, &low, 8);
  return p + digits;
}

bool keptInside(const ZovaMessage* m, const char* text) {
  // Unsigned subtraction: a text below textSpace wraps to a huge value, so one comparison covers
  // both ends.
  auto t = reinterpret_cast<uintptr_t>(text), space = reinterpret_cast<uintptr_t>(m->textSpace);
  return t - space < sizeof m->textSpace;
}

void destroyMessage(ZOVA_Handle handle) {
  auto* m = static_cast<ZovaMessage*>(handle);
  // textApart is set only when some text was malloc'd. Otherwise every text lies in textSpace and
  // the fields need no check.
  if (m->textApart) {
    for (char* t : {m->messageId, m->destination, m->replyTo, m->interfaceName, m->method, m->objectPath,
                    m->topic, m->errorName, m->errorText, m->contentType, m->correlationId}) {
      Message_DropText(m, t);
    }
  }
  if (m->properties) HashTable_Free(m->properties);
  // The body goes back through the release function given with it.
  if (m->bodyRelease) m->bodyRelease(m->releaseArg);
  if (m->assembly.data) GrowBuf_Destroy(&m->assembly);
}

void freeProperty(void* value) {
  std::free(value);
}

// Every accessor but a few records its outcome in the message.
template <typename T>
T recorded(ZovaMessage* m, ZOVA_Status status, T result) {
  m->lastStatus = status;
  return result;
}

ZOVA_Status recorded(ZovaMessage* m, ZOVA_Status status) {
  m->lastStatus = status;
  return status;
}

size_t valueSize(int type) {
  // Byte sizes of non-string values. Every type not listed takes 8 bytes. Strings are stored as
  // text and do not use this size.
  switch (type) {
    case ZOVA_PROPERTY_BOOLEAN:
    case ZOVA_PROPERTY_INT8:
    case ZOVA_PROPERTY_UINT8:
      return 1;
    case ZOVA_PROPERTY_INT16:
    case ZOVA_PROPERTY_UINT16:
      return 2;
    case ZOVA_PROPERTY_INT32:
    case ZOVA_PROPERTY_UINT32:
    case ZOVA_PROPERTY_FLOAT:
      return 4;
    default:
      return 8;
  }
}

// Status of a creation: 0 and a message, or the failure with nothing made.
ZOVA_Status newWithId(int kind, ZovaMessage** out) {
  // Creates a message of the given kind with a generated id.
  ZovaMessage* m = Message_New(true);
  if (!m) return ZOVA_STATUS_NO_MEMORY;
  m->kind = kind;
  *out = m;
  return ZOVA_STATUS_OK;
}

char* keepText(ZovaMessage* m, const char* text) {
  return Message_KeepText(m, text, std::strlen(text));
}

ZOVA_Status failCreation(ZovaMessage* m) {
  // Drops the only reference, so destroyMessage frees whatever texts were kept before the failure.
  ZOVA_HandleUnref(m);
  return ZOVA_STATUS_NO_MEMORY;
}

// Reply and error share this: the answer goes to the call's reply-to, correlated by its id.
ZOVA_Status newAnswer(ZOVA_Message call, int kind, ZovaMessage** out) {
  ZovaMessage* c = asMessage(call);
  if (!c) return ZOVA_STATUS_INVALID_HANDLE;
  // The call must have a reply-to and an id, because the answer's destination and correlation id
  // are copied from them.
  if (c->kind != ZOVA_MESSAGE_CALL || !c->replyTo || !c->messageId) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaMessage* m = nullptr;
  ZOVA_Status st = newWithId(kind, &m);
  if (st != ZOVA_STATUS_OK) return st;
  if (!(m->destination = keepText(m, c->replyTo)) || !(m->correlationId = keepText(m, c->messageId))) {
    return failCreation(m);
  }
  *out = m;
  return ZOVA_STATUS_OK;
}

}  // namespace

HashTable* Message_Properties(ZovaMessage* m) {
  // Created on the first property set. Keys are copied by the table, and freeProperty frees a
  // value when it is replaced or the table is freed.
  if (!m->properties) m->properties = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, freeProperty);
  return m->properties;
}

ZovaMessage* asMessage(ZOVA_Handle handle) {
  return ZOVA_HandleValid(handle, ZOVA_TAG_MESSAGE) ? static_cast<ZovaMessage*>(handle) : nullptr;
}

ZovaMessage* Message_New(bool withId) {
  auto* m =
      static_cast<ZovaMessage*>(ZOVA_HandleCreate(sizeof(ZovaMessage), destroyMessage, ZOVA_TAG_MESSAGE));
  if (!m) return nullptr;
  // The handle came zero-filled: the body buffer is already empty.
  if (withId) {
    // The counter is taken before the random draw, so a failed draw still uses up one counter
    // value.
    uint64_t counter = g_messageCounter.fetch_add(1);
    uint64_t random[2];
    if (!randomIdBytes(reinterpret_cast<uint8_t*>(random))) {
      ZOVA_HandleUnref(m);
      return nullptr;
    }
    // "%I64u.%I64x.%I64x", written directly: this runs for every message sent.
    char text[56];  // 20 digits, 16 hex digits twice, two dots (the last hex number may write 16)
    char* p = std::to_chars(text, text + 20, counter).ptr;
    *p++ = '.';
    p = putHex(p, random[0]);
    *p++ = '.';
    p = putHex(p, random[1]);
    // The length p - text leaves out the bytes putHex wrote past the last digit.
    if (!(m->messageId = Message_KeepText(m, text, static_cast<size_t>(p - text)))) {
      ZOVA_HandleUnref(m);
      return nullptr;
    }
  }
  return m;
}

char* Message_KeepText(ZovaMessage* m, const void* bytes, size_t length) {
  char* t;
  // The strict comparison leaves room for the terminator. With 10 bytes free, a 9-character text
  // fits and uses all 10, while a 10-character text goes to malloc.
  if (length < sizeof m->textSpace - m->textUsed) {
    t = m->textSpace + m->textUsed;
    m->textUsed += static_cast<uint32_t>(length + 1);
  } else if ((t = static_cast<char*>(std::malloc(length + 1)))) {
    // Tells destroyMessage that some field may need std::free.
    m->textApart = true;
  } else {
    return nullptr;
  }
  // Skipped for length 0, so an empty text needs no readable bytes.
  if (length) std::memcpy(t, bytes, length);
  t[length] = '\0';
  return t;
}

bool Message_ReplaceText(ZovaMessage* m, char** field, const char* text) {
  char* copy = nullptr;
  // The new copy is made before the old text is dropped, so a failure leaves the field as it was.
  // A null text clears the field.
  if (text && !(copy = keepText(m, text))) return false;
  Message_DropText(m, *field);
  *field = copy;
  return true;
}

void Message_DropText(ZovaMessage* m, char* text) {
  // Space inside the message is not reused: a text replaced there stays until the message goes.
  if (text && !keptInside(m, text)) std::free(text);
}

extern "C" {

// ---- creation ----

ZOVA_Status ZOVA_MessageNewCall(const char* destination, const char* objectPath, const char* interfaceName,
                                const char* method, ZOVA_Message* out) {
  // out is required as well. On any failure before creation, no status is recorded, because there
  // is no message yet.
  if (!destination || !objectPath || !interfaceName || !method || !out) return ZOVA_STATUS_INVALID_ARGUMENT;
  // Each travels as an AMQP short string; a longer one could never be sent.
  for (const char* t : {destination, objectPath, interfaceName, method}) {
    if (!isShortText(t)) return ZOVA_STATUS_INVALID_ARGUMENT;
  }
  ZovaMessage* m = nullptr;
  ZOVA_Status st = newWithId(ZOVA_MESSAGE_CALL, &m);
  if (st != ZOVA_STATUS_OK) return st;
  if (!(m->destination = keepText(m, destination)) || !(m->objectPath = keepText(m, objectPath)) ||
      !(m->interfaceName = keepText(m, interfaceName)) || !(m->method = keepText(m, method))) {
    return failCreation(m);
  }
  *out = m;
  return ZOVA_STATUS_OK;
}

ZOVA_Status ZOVA_MessageNewSignal(const char* topic, ZOVA_Message* out) {
  if (!topic || !out || !isShortText(topic)) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaMessage* m = nullptr;
  ZOVA_Status st = newWithId(ZOVA_MESSAGE_SIGNAL, &m);
  if (st != ZOVA_STATUS_OK) return st;
  if (!(m->topic = keepText(m, topic))) return failCreation(m);
  *out = m;
  return ZOVA_STATUS_OK;
}

ZOVA_Status ZOVA_MessageNewReply(ZOVA_Message call, ZOVA_Message* out) {
  if (!out) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaMessage* m = nullptr;
  ZOVA_Status st = newAnswer(call, ZOVA_MESSAGE_REPLY, &m);
  if (st == ZOVA_STATUS_OK) *out = m;
  return st;
}

ZOVA_Status ZOVA_MessageNewError(ZOVA_Message call, const char* errorName, const char* errorText,
                                 ZOVA_Message* out) {
  // errorText is optional; when it is null the field stays unset.
  if (!errorName || !out || !isShortText(errorName)) return ZOVA_STATUS_INVALID_ARGUMENT;
  ZovaMessage* m = nullptr;
  ZOVA_Status st = newAnswer(call, ZOVA_MESSAGE_ERROR, &m);
  if (st != ZOVA_STATUS_OK) return st;
  if (!(m->errorName = keepText(m, errorName)) || (errorText && !(m->errorText = keepText(m, errorText)))) {
    return failCreation(m);
  }
  *out = m;
  return ZOVA_STATUS_OK;
}

// ---- body ----

namespace {

// The body of a checked message; bytes is not null.
ZOVA_Status setBody(ZovaMessage* m, void* bytes, uint32_t length, ZOVA_ReleaseFunc release, void* arg) {
  // The previous body is released through its own function before the new one takes its place.
  if (m->bodyRelease) m->bodyRelease(m->releaseArg);
  m->body = bytes;
  m->bodyLength = length;
  m->bodyRelease = release;
  m->releaseArg = arg;
  return recorded(m, ZOVA_STATUS_OK);
}

}  // namespace

ZOVA_Status ZOVA_MessageSetData(ZOVA_Message message, const void* bytes, uint32_t length) {
  ZovaMessage* m = asMessage(message);
  if (!m) return ZOVA_STATUS_INVALID_HANDLE;
  if (!bytes) return recorded(m, ZOVA_STATUS_INVALID_ARGUMENT);
  // The AMQP layer may still hold the old body.
  if (m->sent) return recorded(m, ZOVA_STATUS_INVALID_STATE);
  // Allocating one byte for length 0 keeps copy non-null, as setBody requires.
  void* copy = std::malloc(length ? length : 1);
  if (!copy) return recorded(m, ZOVA_STATUS_INVALID_ARGUMENT);
  std::memcpy(copy, bytes, length);
  // The copy is its own release argument, so std::free gets it back when the body is replaced or
  // the message is destroyed.
  return setBody(m, copy, length, std::free, copy);
}

ZOVA_Status ZOVA_MessageSetDataEx(ZOVA_Message message, void* bytes, uint32_t length,
                                  ZOVA_ReleaseFunc release, void* arg) {
  ZovaMessage* m = asMessage(message);
  if (!m) return ZOVA_STATUS_INVALID_HANDLE;
  if (!bytes) return recorded(m, ZOVA_STATUS_INVALID_ARGUMENT);
  if (m->sent) return recorded(m, ZOVA_STATUS_INVALID_STATE);
  return setBody(m, bytes, length, release, arg);
}

ZOVA_Status ZOVA_MessageGetData(ZOVA_Message message, const void** bytes, uint32_t* length) {
  ZovaMessage* m = asMessage(message);
  if (!m) return ZOVA_STATUS_INVALID_HANDLE;
  if (!bytes || !length) return recorded(m, ZOVA_STATUS_INVALID_ARGUMENT);
  *bytes = m->body;
  *length = m->bodyLength;
  return ZOVA_STATUS_OK;
}

ZOVA_Status ZOVA_MessageSetDataType(ZOVA_Message message, const char* type) {
  ZovaMessage* m = asMessage(message);
  if (!m) return ZOVA_STATUS_INVALID_HANDLE;
  // A null type clears the content type.
  if (type && !isShortText(type)) return recorded(m, ZOVA_STATUS_INVALID_ARGUMENT);
  if (!Message_ReplaceText(m, &m->contentType, type)) return recorded(m, ZOVA_STATUS_NO_MEMORY);
  return recorded(m, ZOVA_STATUS_OK);
}

const char* ZOVA_MessageGetDataType(ZOVA_Message message) {
  ZovaMessage* m = asMessage(message);
  if (!m) return nullptr;
  return recorded(m, ZOVA_STATUS_OK, static_cast<const char*>(m->contentType));
}

// ---- properties ----

ZOVA_Status ZOVA_MessageSetProperty(ZOVA_Message message, const char* name, ZOVA_PropertyType type,
                                    const void* value) {
  ZovaMessage* m = asMessage(message);
  if (!m) return ZOVA_STATUS_INVALID_HANDLE;
  if (!name || !value || type < ZOVA_PROPERTY_BOOLEAN || type > ZOVA_PROPERTY_STRING || !isShortText(name)) {
    return recorded(m, ZOVA_STATUS_INVALID_ARGUMENT);
  }
  // Only strings use textLength. calloc leaves the bytes of the record that are not written below
  // zeroed.
  size_t textLength = type == ZOVA_PROPERTY_STRING ? std::strlen(static_cast<const char*>(value)) : 0;
  HashTable* table = Message_Properties(m);
  auto* p = static_cast<ZovaProperty*>(std::calloc(1, sizeof(ZovaProperty) + textLength));
  if (!table || !p) {
    std::free(p);
    return ZOVA_STATUS_NO_MEMORY;
  }
  p->type = type;
  if (type == ZOVA_PROPERTY_STRING) {
    // The copy includes the terminator, so textLength + 1 bytes.
    std::memcpy(p->text, value, textLength + 1);
  } else {
    // Copies only as many bytes as the type's size; the rest of value stays zero.
    std::memcpy(&p->value, value, valueSize(type));
  }
  // An earlier record of the name goes to the table's free function.
  HashTable_ReplaceOrInsert(table, name, p);
  return recorded(m, ZOVA_STATUS_OK);
}

ZOVA_Status ZOVA_MessageSetStringProperty(ZOVA_Message message, const char* name, const char* text) {
  return ZOVA_MessageSetProperty(message, name, ZOVA_PROPERTY_STRING, text);
}

ZOVA_Status ZOVA_MessageGetProperty(ZOVA_Message message, const char* name, ZOVA_PropertyType type,
                                    void* value) {
  ZovaMessage* m = asMessage(message);
  if (!m) return ZOVA_STATUS_INVALID_HANDLE;
  if (!name || !value) return recorded(m, ZOVA_STATUS_INVALID_ARGUMENT);
  void* found = nullptr;
  if (!m->properties || !HashTable_Lookup(m->properties, name, &found)) {
    return recorded(m, ZOVA_STATUS_NOT_FOUND);
  }
  auto* p = static_cast<ZovaProperty*>(found);
  if (p->type != type) return recorded(m, ZOVA_STATUS_TYPE_MISMATCH);
  if (type == ZOVA_PROPERTY_STRING) {
    // For strings the caller gets a pointer into the stored property. It stays valid until the
    // property is replaced or the message is destroyed.
    const char* text = p->text;
    std::memcpy(value, &text, sizeof text);
  } else if (type == ZOVA_PROPERTY_BOOLEAN) {
    // A boolean is stored in one byte but handed out as int32, so value must have room for 4
    // bytes.
    int32_t b = p->value.i8;
    std::memcpy(value, &b, sizeof b);
  } else {
    std::memcpy(value, &p->value, valueSize(type));
  }
  return recorded(m, ZOVA_STATUS_OK);
}

const char* ZOVA_MessageGetStringProperty(ZOVA_Message message, const char* name) {
  ZovaMessage* m = asMessage(message);
  if (!m) return nullptr;
  const char* text = nullptr;
  if (ZOVA_MessageGetProperty(message, name, ZOVA_PROPERTY_STRING, &text) != ZOVA_STATUS_OK) return nullptr;
  return text;
}

ZOVA_Status ZOVA_MessageGetProperties(ZOVA_Message message, uint32_t* count, const char*** names) {
  ZovaMessage* m = asMessage(message);
  if (!m) return ZOVA_STATUS_INVALID_HANDLE;
  if (!count || !names) return recorded(m, ZOVA_STATUS_INVALID_ARGUMENT);
  const void** keys = nullptr;
  size_t n = 0;
  // A message with no properties gives a count of 0 and null names.
  if (m->properties) HashTable_ToArray(m->properties, &keys, &n);
  *count = static_cast<uint32_t>(n);
  *names = reinterpret_cast<const char**>(keys);
  return recorded(m, ZOVA_STATUS_OK);
}

ZOVA_PropertyType ZOVA_MessageGetPropertyType(ZOVA_Message message, const char* name) {
  ZovaMessage* m = asMessage(message);
  if (!m) return 0;
  // 0 is returned for every failure, together with the recorded status.
  if (!name) return recorded(m, ZOVA_STATUS_INVALID_ARGUMENT, 0);
  void* found = nullptr;
  if (!m->properties || !HashTable_Lookup(m->properties, name, &found)) {
    return recorded(m, ZOVA_STATUS_NOT_FOUND, 0);
  }
  return static_cast<ZovaProperty*>(found)->type;
}

// ---- header fields ----

void ZOVA_MessageSetMandatory(ZOVA_Message message, int mandatory) {
  ZovaMessage* m = asMessage(message);
  if (!m) return;
  // Stored as 0 or 1.
  m->mandatory = mandatory != 0;
  m->lastStatus = ZOVA_STATUS_OK;
}

int ZOVA_MessageSetReplyTo(ZOVA_Message message, const char* replyTo) {
  ZovaMessage* m = asMessage(message);
  if (!m) return 0;
  if (replyTo && !isShortText(replyTo)) return 0;
  // Returns 1 only when a non-null reply-to was stored. Clearing it returns 0.
  return Message_ReplaceText(m, &m->replyTo, replyTo) && replyTo;
}

int ZOVA_MessageGetType(ZOVA_Message message) {
  ZovaMessage* m = asMessage(message);
  // 0 for an invalid handle.
  return m ? m->kind : 0;
}

namespace {

// A text field readable only on messages of the given kinds (a bit per kind; 0 means every kind).
const char* field(ZOVA_Message message, char* ZovaMessage::*member, unsigned kinds) {
  ZovaMessage* m = asMessage(message);
  if (!m) return nullptr;
  // Example: kCall | kReply | kError lets the destination be read on every kind but signals. A
  // signal gets null and INVALID_ARGUMENT.
  if (kinds && !(kinds & (1u << m->kind))) return recorded(m, ZOVA_STATUS_INVALID_ARGUMENT, nullptr);
  return recorded(m, ZOVA_STATUS_OK, static_cast<const char*>(m->*member));
}

constexpr unsigned kCall = 1u << ZOVA_MESSAGE_CALL;
constexpr unsigned kReply = 1u << ZOVA_MESSAGE_REPLY;
constexpr unsigned kError = 1u << ZOVA_MESSAGE_ERROR;
constexpr unsigned kSignal = 1u << ZOVA_MESSAGE_SIGNAL;

}  // namespace

const char* ZOVA_MessageGetDestination(ZOVA_Message m) {
  return field(m, &ZovaMessage::destination, kCall | kReply | kError);
}
const char* ZOVA_MessageGetReplyTo(ZOVA_Message m) {
  return field(m, &ZovaMessage::replyTo, 0);
}
const char* ZOVA_MessageGetInterface(ZOVA_Message m) {
  return field(m, &ZovaMessage::interfaceName, kCall);
}
const char* ZOVA_MessageGetPath(ZOVA_Message m) {
  return field(m, &ZovaMessage::objectPath, kCall);
}
const char* ZOVA_MessageGetMethodName(ZOVA_Message m) {
  return field(m, &ZovaMessage::method, kCall);
}
const char* ZOVA_MessageGetErrorName(ZOVA_Message m) {
  return field(m, &ZovaMessage::errorName, kError);
}
const char* ZOVA_MessageGetErrorText(ZOVA_Message m) {
  return field(m, &ZovaMessage::errorText, kError);
}
const char* ZOVA_MessageGetMessageId(ZOVA_Message m) {
  return field(m, &ZovaMessage::messageId, 0);
}
const char* ZOVA_MessageGetCorrelationId(ZOVA_Message m) {
  return field(m, &ZovaMessage::correlationId, 0);
}
const char* ZOVA_MessageGetTopic(ZOVA_Message m) {
  return field(m, &ZovaMessage::topic, kSignal);
}

ZOVA_Status ZOVA_MessageGetLastStatus(ZOVA_Message message) {
  ZovaMessage* m = asMessage(message);
  // Reports the status stored by the last accessor that records one.
  return m ? m->lastStatus : ZOVA_STATUS_INVALID_HANDLE;
}

int ZOVA_MessageCheck(ZOVA_Handle handle) {
  return asMessage(handle) != nullptr;
}

}  // extern "C"
