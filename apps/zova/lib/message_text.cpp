// The text dump of a message.

#include <cinttypes>
#include <cstdarg>

#include "apps/zova/lib/zova_internal.h"
#include "lib/string/growbuf_print.h"

namespace {

// The names follow the kind codes, and any out-of-range kind prints as "invalid".
const char* kindName(int kind) {
  static const char* const names[] = {"invalid", "call", "reply", "error", "signal"};
  return kind >= 0 && kind <= 4 ? names[kind] : names[0];
}

// ok turns false at the first failed print and stays false.
struct Dump {
  GrowBuf buf;
  bool ok = true;
};

// Each line only while the earlier ones succeeded.
void line(Dump* d, const char* format, ...) UTIL_PRINTF_FORMAT(2, 3);
// Because failed output stops all later lines, a single check at the end covers the whole dump.
void line(Dump* d, const char* format, ...) {
  if (!d->ok) return;
  va_list ap;
  va_start(ap, format);
  d->ok = GrowBuf_PrintV(&d->buf, format, ap);
  va_end(ap);
}

// HashTable_ForEach callback printing one property as an indented quoted name and its value.
// String values are quoted without escaping, and it returns 0 to continue.
int dumpProperty(const void* key, void* value, void* data) {
  auto* d = static_cast<Dump*>(data);
  auto* p = static_cast<ZovaProperty*>(value);
  line(d, "    \"%s\" : ", static_cast<const char*>(key));
  switch (p->type) {
    case ZOVA_PROPERTY_BOOLEAN:
      line(d, "%s\n", p->value.u8 ? "true" : "false");
      break;
    case ZOVA_PROPERTY_INT8:
      line(d, "%d\n", p->value.i8);
      break;
    case ZOVA_PROPERTY_INT16:
      line(d, "%d\n", p->value.i16);
      break;
    case ZOVA_PROPERTY_INT32:
      line(d, "%d\n", p->value.i32);
      break;
    case ZOVA_PROPERTY_UINT8:
      line(d, "%u\n", p->value.u8);
      break;
    case ZOVA_PROPERTY_UINT16:
      line(d, "%u\n", p->value.u16);
      break;
    case ZOVA_PROPERTY_UINT32:
      line(d, "%u\n", p->value.u32);
      break;
    case ZOVA_PROPERTY_INT64:
      line(d, "%" PRId64 "\n", p->value.i64);
      break;
    case ZOVA_PROPERTY_FLOAT:
      // The float is widened explicitly for %f.
      line(d, "%f\n", static_cast<double>(p->value.f32));
      break;
    case ZOVA_PROPERTY_DOUBLE:
      line(d, "%f\n", p->value.f64);
      break;
    default:
      line(d, "\"%s\"\n", p->text);
      break;
  }
  return 0;
}

}  // namespace

// Returns the detached dump text, or null for an invalid handle or any failed print. Which lines
// appear depends on the kind: calls and answers show a destination, signals a topic, calls their
// path, interface and method, errors their name and text. Every kind except errors shows the
// content type and properties.
extern "C" char* ZOVA_MessageAsString(ZOVA_Message message) {
  ZovaMessage* m = asMessage(message);
  if (!m) return nullptr;
  Dump d;
  GrowBuf_Init(&d.buf);
  line(&d, "Message (%s):\n", kindName(m->kind));
  if (m->messageId) line(&d, "  Id: %s\n", m->messageId);
  bool answer = m->kind == ZOVA_MESSAGE_REPLY || m->kind == ZOVA_MESSAGE_ERROR;
  if (m->kind == ZOVA_MESSAGE_CALL || answer) {
    line(&d, "  Destination: %s\n", m->destination ? m->destination : "");
  }
  if (m->replyTo) line(&d, "  Reply-To: %s\n", m->replyTo);
  if (m->kind == ZOVA_MESSAGE_SIGNAL && m->topic) line(&d, "  Topic: %s\n", m->topic);
  if (m->kind == ZOVA_MESSAGE_CALL) {
    if (m->objectPath) line(&d, "  Path: %s\n", m->objectPath);
    if (m->interfaceName) line(&d, "  Interface: %s\n", m->interfaceName);
    if (m->method) line(&d, "  Method: %s\n", m->method);
  }
  if (m->kind == ZOVA_MESSAGE_ERROR) {
    if (m->errorName) line(&d, "  Error: %s\n", m->errorName);
    if (m->errorText) line(&d, "  Message: %s\n", m->errorText);
  }
  if (m->correlationId) line(&d, "  Correlation ID: %s\n", m->correlationId);
  if (m->kind != ZOVA_MESSAGE_ERROR) {
    if (m->contentType) line(&d, "  Data Type: %s\n", m->contentType);
    if (m->properties && HashTable_GetNumElements(m->properties) > 0) {
      line(&d, "  Properties:\n");
      HashTable_ForEach(m->properties, dumpProperty, &d);
    }
  }
  // An empty text still needs its NUL.
  if (d.ok && d.buf.size == 0) d.ok = GrowBuf_Print(&d.buf, "%s", "");
  // On failure the partial text is destroyed, so nothing is returned half-written.
  if (!d.ok) {
    GrowBuf_Destroy(&d.buf);
    return nullptr;
  }
  return static_cast<char*>(GrowBuf_Detach(&d.buf));
}
