// The mapping of messages to and from AMQP basic properties and headers, and received bodies.

#include <cstdlib>
#include <cstring>

#include "apps/zova/lib/zova_internal.h"
#include "lib/misc/hooks.h"

using namespace zova;

namespace {

const char* const kHeaderInterface = "ZOVA_Interface";
const char* const kHeaderMethod = "ZOVA_Method";
const char* const kHeaderObjectPath = "ZOVA_ObjectPath";
const char* const kHeaderErrorName = "ZOVA_ErrorName";
const char* const kHeaderErrorText = "ZOVA_ErrorText";
const char* const kHeaderMandatory = "ZOVA_Mandatory";

// The AMQP field letter of each property type, index = type code.
const char kLetters[] = {0, 't', 'b', 'B', 's', 'u', 'I', 'i', 'l', 'f', 'd', 'S'};

// Copies received bytes into text that the message owns (Message_KeepText), so the text outlives
// the frame. Callers treat a null result as exhaustion.
char* copyBytes(ZovaMessage* m, const amqp_bytes& b) {
  return Message_KeepText(m, b.bytes, b.len);
}

// Wraps a C string as amqp_bytes without copying. The result points into the string, so the string
// must stay alive until the frame is encoded.
amqp_bytes view(const char* text) {
  return amqp_bytes_cstring(text);
}

// Write cursor into the header array. addProperty fills entries[count] and then advances count.
// Message_ToAmqpProperties reserves room for every entry before the cursor is used.
struct HeaderBuilder {
  AMQP_TableEntry* entries;
  int count;
};

// HashTable_ForEach callback that turns one property into one header entry whose kind letter is
// kLetters[type]. It always returns 0, so iteration continues over the whole table.
int addProperty(const void* key, void* value, void* data) {
  auto* b = static_cast<HeaderBuilder*>(data);
  auto* p = static_cast<ZovaProperty*>(value);
  AMQP_TableEntry& e = b->entries[b->count++];
  e.key = view(static_cast<const char*>(key));
  // Guards the kLetters lookup, since a type outside the table would index past its end.
  if (p->type < ZOVA_PROPERTY_BOOLEAN || p->type > ZOVA_PROPERTY_STRING) NOT_REACHED();
  e.value.kind = static_cast<uint8_t>(kLetters[p->type]);
  switch (p->type) {
    case ZOVA_PROPERTY_BOOLEAN:
      e.value.value.boolean = p->value.u8 != 0;
      break;
    case ZOVA_PROPERTY_INT8:
      e.value.value.i8 = p->value.i8;
      break;
    case ZOVA_PROPERTY_UINT8:
      e.value.value.u8 = p->value.u8;
      break;
    case ZOVA_PROPERTY_INT16:
      e.value.value.i16 = p->value.i16;
      break;
    case ZOVA_PROPERTY_UINT16:
      e.value.value.u16 = p->value.u16;
      break;
    case ZOVA_PROPERTY_INT32:
      e.value.value.i32 = p->value.i32;
      break;
    case ZOVA_PROPERTY_UINT32:
      e.value.value.u32 = p->value.u32;
      break;
    case ZOVA_PROPERTY_INT64:
      e.value.value.i64 = p->value.i64;
      break;
    case ZOVA_PROPERTY_FLOAT:
      e.value.value.f32 = p->value.f32;
      break;
    case ZOVA_PROPERTY_DOUBLE:
      e.value.value.f64 = p->value.f64;
      break;
    // The string case points the entry at p->text, so the property must stay in the table until
    // the headers are sent.
    default:
      e.value.value.bytes = view(p->text);
      break;
  }
  return 0;
}

// A received header entry as a property; false on exhaustion. Entries of other letters are skipped.
bool storeProperty(ZovaMessage* m, const char* name, const AMQP_FieldValue& v) {
  // Finds the type by searching kLetters for the entry's kind. The letters are distinct, so at
  // most one type matches, and type 0 means no match.
  int type = 0;
  for (int t = ZOVA_PROPERTY_BOOLEAN; t <= ZOVA_PROPERTY_STRING; ++t) {
    if (kLetters[t] == static_cast<char>(v.kind)) type = t;
  }
  // Kinds with no letter in the table are skipped with success, so such a header never fails the
  // whole message.
  if (type == 0) return true;
  // Only strings carry text, which is stored in textLength extra bytes past the struct and then
  // NUL-terminated.
  size_t textLength = type == ZOVA_PROPERTY_STRING ? v.value.bytes.len : 0;
  HashTable* table = Message_Properties(m);
  if (!table) return false;
  auto* p = static_cast<ZovaProperty*>(std::calloc(1, sizeof(ZovaProperty) + textLength));
  if (!p) return false;
  p->type = type;
  switch (type) {
    case ZOVA_PROPERTY_BOOLEAN:
      p->value.u8 = v.value.boolean != 0;
      break;
    case ZOVA_PROPERTY_INT8:
      p->value.i8 = v.value.i8;
      break;
    case ZOVA_PROPERTY_UINT8:
      p->value.u8 = v.value.u8;
      break;
    case ZOVA_PROPERTY_INT16:
      p->value.i16 = v.value.i16;
      break;
    case ZOVA_PROPERTY_UINT16:
      p->value.u16 = v.value.u16;
      break;
    case ZOVA_PROPERTY_INT32:
      p->value.i32 = v.value.i32;
      break;
    case ZOVA_PROPERTY_UINT32:
      p->value.u32 = v.value.u32;
      break;
    case ZOVA_PROPERTY_INT64:
      p->value.i64 = v.value.i64;
      break;
    case ZOVA_PROPERTY_FLOAT:
      p->value.f32 = v.value.f32;
      break;
    case ZOVA_PROPERTY_DOUBLE:
      p->value.f64 = v.value.f64;
      break;
    default:
      // The copy is skipped for empty text, but the NUL is still written, giving an empty string.
      if (textLength) std::memcpy(p->text, v.value.bytes.bytes, textLength);
      p->text[textLength] = '\0';
      break;
  }
  // A later header with the same name replaces the earlier one, so the last value wins.
  HashTable_ReplaceOrInsert(table, name, p);
  return true;
}

// Copies an optional basic property into *field when its flag is set; false on exhaustion.
bool copyIfPresent(ZovaMessage* m, char** field, uint16_t flags, uint16_t flag, const amqp_bytes& value) {
  // An absent flag leaves the field as it was and counts as success.
  if (!(flags & flag)) return true;
  char* t = copyBytes(m, value);
  if (!t) return false;
  // The old text is dropped only after the new copy succeeded, so a failed copy leaves the field
  // intact.
  Message_DropText(m, *field);
  *field = t;
  return true;
}

// bodyRelease callback for an adopted frame: it frees the whole frame that the body points into.
void releaseFrame(void* frame) {
  AMQP_FreeFrame(static_cast<AMQP_Frame*>(frame));
}

}  // namespace

// Starts a received message from a publish, deliver or get-ok method. Its routing key becomes the
// destination, which Message_FromAmqpProperties later moves to topic for signals. Any other method
// id is unreachable.
ZovaMessage* Message_NewFromMethod(uint32_t methodId, const void* args) {
  const amqp_bytes* key;
  switch (methodId) {
    case AMQP_BASIC_PUBLISH_METHOD:
      key = &static_cast<const AMQP_BasicPublishArgs*>(args)->routingKey;
      break;
    case AMQP_BASIC_DELIVER_METHOD:
      key = &static_cast<const AMQP_BasicDeliverArgs*>(args)->routingKey;
      break;
    case AMQP_BASIC_GET_OK_METHOD:
      key = &static_cast<const AMQP_BasicGetOkArgs*>(args)->routingKey;
      break;
    default:
      NOT_REACHED();
  }
  ZovaMessage* m = Message_New(false);
  if (!m) return nullptr;
  // When the copy fails, the new message is unreferenced here, so the caller only sees null.
  if (!(m->destination = copyBytes(m, *key))) {
    ZOVA_HandleUnref(m);
    return nullptr;
  }
  return m;
}

// Builds an error message from a broker reply code. The name comes from AMQP_GetReplyCodeName and
// the text is copied. The returned flag later makes Message_FromAmqpProperties swap the addressing
// and Message_AppendBody ignore the body.
ZovaMessage* Message_NewErrorFromReplyCode(int replyCode, const amqp_bytes& replyText, bool returned) {
  ZovaMessage* m = Message_New(false);
  if (!m) return nullptr;
  m->kind = ZOVA_MESSAGE_ERROR;
  m->returned = returned;
  if (!(m->errorName = copyBytes(m, amqp_bytes_cstring(AMQP_GetReplyCodeName(replyCode)))) ||
      !(m->errorText = copyBytes(m, replyText))) {
    ZOVA_HandleUnref(m);
    return nullptr;
  }
  return m;
}

// Fills publish properties that point into m's own strings, so m must outlive the publish.
// Message_FreeHeaders must follow to release the entry array. The message id is always sent, as an
// empty string when m has none.
bool Message_ToAmqpProperties(ZovaMessage* m, AMQP_BasicProperties* props, amqp_bytes* body,
                              HeaderSpace* space) {
  std::memset(props, 0, sizeof *props);
  props->flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_HEADERS_FLAG;
  if (m->contentType) {
    props->flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props->contentType = view(m->contentType);
  }
  if (m->correlationId) {
    props->flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props->correlationId = view(m->correlationId);
  }
  if (m->replyTo) {
    props->flags |= AMQP_BASIC_REPLY_TO_FLAG;
    props->replyTo = view(m->replyTo);
  }
  props->messageId = view(m->messageId ? m->messageId : "");

  // Six slots cover the five fixed headers plus mandatory, and each property takes one more. For
  // example, 3 properties need 9 slots, taken from space when it holds at least 9 and from calloc
  // otherwise.
  uint32_t count = 6 + (m->properties ? HashTable_GetNumElements(m->properties) : 0);
  constexpr uint32_t kRoom = sizeof space->entries / sizeof space->entries[0];
  auto* entries = count <= kRoom ? space->entries
                                 : static_cast<AMQP_TableEntry*>(std::calloc(count, sizeof(AMQP_TableEntry)));
  // Allocation failure returns false before any header is written.
  if (!entries) return false;
  HeaderBuilder b{entries, 0};
  const struct {
    const char* name;
    const char* value;
  } fixed[] = {{kHeaderInterface, m->interfaceName},
               {kHeaderMethod, m->method},
               {kHeaderObjectPath, m->objectPath},
               {kHeaderErrorName, m->errorName},
               {kHeaderErrorText, m->errorText}};
  // Null fields are skipped, so count is only an upper bound and b.count holds the real number of
  // entries.
  for (const auto& f : fixed) {
    if (!f.value) continue;
    AMQP_TableEntry& e = entries[b.count++];
    e.key = view(f.name);
    e.value.kind = 'S';
    e.value.value.bytes = view(f.value);
  }
  if (m->mandatory) {
    AMQP_TableEntry& e = entries[b.count++];
    e.key = view(kHeaderMandatory);
    e.value.kind = 't';
    e.value.value.boolean = 1;
  }
  if (m->properties && HashTable_ForEach(m->properties, addProperty, &b) != 0) NOT_REACHED();
  props->headers = AMQP_Table{b.count, entries};
  *body = amqp_bytes{m->bodyLength, m->body};
  // Marks the message as sent once its properties and body are handed out.
  m->sent = 1;
  return true;
}

// Frees the entry array only when it was allocated rather than taken from space. Resetting the
// headers makes a repeated call free only null.
void Message_FreeHeaders(AMQP_BasicProperties* props, HeaderSpace* space) {
  if (props->headers.entries != space->entries) std::free(props->headers.entries);
  props->headers = AMQP_Table{0, nullptr};
}

// Reads the content header into a received message. replyTo and messageId come first because a
// returned message needs nothing else.
bool Message_FromAmqpProperties(ZovaMessage* m, const AMQP_Frame* header) {
  const AMQP_BasicProperties& p = header->payload.header.properties;
  if (!copyIfPresent(m, &m->replyTo, p.flags, AMQP_BASIC_REPLY_TO_FLAG, p.replyTo) ||
      !copyIfPresent(m, &m->messageId, p.flags, AMQP_BASIC_MESSAGE_ID_FLAG, p.messageId)) {
    return false;
  }
  // Headers and body size are not read for a returned message. The destination becomes the
  // sender's replyTo, which may be null.
  if (m->returned) {
    // A returned call comes back to its sender as an error answering it.
    Message_DropText(m, m->destination);
    m->destination = m->replyTo;
    m->correlationId = m->messageId;
    m->replyTo = nullptr;
    m->messageId = nullptr;
    return true;
  }
  if (!copyIfPresent(m, &m->correlationId, p.flags, AMQP_BASIC_CORRELATION_ID_FLAG, p.correlationId) ||
      !copyIfPresent(m, &m->contentType, p.flags, AMQP_BASIC_CONTENT_TYPE_FLAG, p.contentType)) {
    return false;
  }
  if (p.flags & AMQP_BASIC_HEADERS_FLAG) {
    struct {
      const char* name;
      char** field;
    } fixed[] = {{kHeaderInterface, &m->interfaceName},
                 {kHeaderMethod, &m->method},
                 {kHeaderObjectPath, &m->objectPath},
                 {kHeaderErrorName, &m->errorName},
                 {kHeaderErrorText, &m->errorText}};
    for (int i = 0; i < p.headers.numEntries; ++i) {
      const AMQP_TableEntry& e = p.headers.entries[i];
      // A header name is an AMQP short string: it always fits here with its terminating NUL.
      char name[256];
      // Over-long keys are clamped to fit anyway.
      size_t nameLength = e.key.len < sizeof name ? e.key.len : sizeof name - 1;
      if (nameLength) std::memcpy(name, e.key.bytes, nameLength);
      name[nameLength] = '\0';
      bool taken = false;
      if (e.value.kind == 'S') {
        for (auto& f : fixed) {
          // Only the first 'S' entry of each fixed name fills its field. Repeats of that name, and
          // entries of other kinds, go to the properties.
          if (!*f.field && std::strcmp(name, f.name) == 0) {
            if (!(*f.field = copyBytes(m, e.value.value.bytes))) return false;
            taken = true;
            break;
          }
        }
      }
      if (!taken && !storeProperty(m, name, e.value)) return false;
    }
  }
  // Classification: a correlation id makes a reply, or an error when an error name arrived. A
  // replyTo alone makes a call. With neither, the message is a signal and the routing key becomes
  // its topic.
  if (m->correlationId) {
    m->kind = m->errorName ? ZOVA_MESSAGE_ERROR : ZOVA_MESSAGE_REPLY;
  } else if (m->replyTo) {
    m->kind = ZOVA_MESSAGE_CALL;
  } else {
    m->kind = ZOVA_MESSAGE_SIGNAL;
    m->topic = m->destination;
    m->destination = nullptr;
  }
  // The announced body size, which Message_AppendBody compares each frame against.
  m->bodyLength = static_cast<uint32_t>(header->payload.header.bodySize);
  return true;
}

// Adds one body frame, where bytesExpected is what remains before this frame. A lone frame holding
// the whole body is adopted, and *adopted tells the caller not to free it. Otherwise pieces are
// gathered, for example 10 bytes arriving as 6 then 4: the first call (expected 10) appends, and
// the second (expected 4) appends and completes the body.
bool Message_AppendBody(ZovaMessage* m, AMQP_Frame* frame, uint32_t bytesExpected, bool* adopted) {
  *adopted = false;
  // Bodies of returned messages are discarded with success.
  if (m->returned) return true;
  const amqp_bytes& piece = frame->payload.body;
  if (piece.len == m->bodyLength && bytesExpected == m->bodyLength) {
    m->body = piece.bytes;
    m->bodyRelease = releaseFrame;
    m->releaseArg = frame;
    *adopted = true;
    return true;
  }
  // The buffer grows with what arrives, so an announced size alone never allocates anything.
  if (piece.len > bytesExpected) return true;
  if (!GrowBuf_Append(&m->assembly, piece.bytes, piece.len)) return false;
  if (bytesExpected == piece.len) {
    uint32_t size = m->assembly.size;
    void* data = GrowBuf_Detach(&m->assembly);
    // Re-initialising leaves the assembly buffer empty, so later cleanup never touches the
    // detached data.
    GrowBuf_Init(&m->assembly);
    m->body = data;
    m->bodyRelease = std::free;
    m->releaseArg = data;
    // The final length is what was actually gathered.
    m->bodyLength = size;
  }
  return true;
}
