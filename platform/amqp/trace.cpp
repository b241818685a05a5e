// Frame descriptions for the trace log. Login responses and secrets are never written out.

#include <cstring>
#include <string>
#include <string_view>

#include "platform/amqp/internal/codec.h"
#include "platform/text/text.h"

namespace platform::amqp::internal {

namespace {

// Matches field names exactly, whatever the method. Any field with one of these names is masked in
// every method, and a name that differs only in case is not.
bool isSecret(const char* field) {
  return !std::strcmp(field, "response") || !std::strcmp(field, "challenge") ||
         !std::strcmp(field, "newSecret");
}

// Writes at most the first 200 bytes, inside quotes. Printable ASCII other than the quote and the
// backslash is written as it is, and every other byte as \x and two lower-case digits, so "a"
// followed by a newline shows as "a\x0a". A 250-byte text shows 200 bytes and then ... before the
// closing quote.
void appendText(std::string& out, const amqp_bytes& b) {
  out += '"';
  const char* p = static_cast<const char*>(b.bytes);
  for (size_t i = 0; i < b.len && i < 200; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      text::appendHex(out, std::string_view(p + i, 1), text::HexLetters::Lower);
    }
  }
  if (b.len > 200) out += "...";
  out += '"';
}

}  // namespace

// Heartbeat, body and header frames get a one-line summary. Every other type is read as a method
// frame: its name, then, when the method is in the table and has arguments, each field as
// name=value. Each value is read from the argument block at the field's offset, in the width its
// kind gives.
std::string describeFrame(const AMQP_Frame& f) {
  std::string out = "channel " + std::to_string(f.channel) + " ";
  switch (f.type) {
    case AMQP_FRAME_HEARTBEAT:
      return out + "heartbeat";
    case AMQP_FRAME_BODY:
      return out + "body " + std::to_string(f.payload.body.len) + " bytes";
    case AMQP_FRAME_HEADER:
      return out + "header class " + std::to_string(f.payload.header.classId) + " body size " +
             std::to_string(f.payload.header.bodySize) + " flags " +
             std::to_string(f.payload.header.properties.flags);
    default:
      break;
  }
  const MethodInfo* m = findMethod(f.payload.method.id);
  out += methodName(f.payload.method.id);
  // An unknown method, or one without arguments, is described by its name alone.
  if (!m || !f.payload.method.args) return out;
  const auto* base = static_cast<const uint8_t*>(f.payload.method.args);
  for (const FieldInfo& fi : m->fields) {
    out += ' ';
    out += fi.name;
    out += '=';
    const uint8_t* p = base + fi.offset;
    switch (fi.kind) {
      case FieldKind::Octet:
      // A bit field is read as a whole byte and shown as that byte's number.
      case FieldKind::Bit:
        out += std::to_string(*p);
        break;
      case FieldKind::Short:
        out += std::to_string(*reinterpret_cast<const uint16_t*>(p));
        break;
      case FieldKind::Long:
        out += std::to_string(*reinterpret_cast<const uint32_t*>(p));
        break;
      case FieldKind::LongLong:
        out += std::to_string(*reinterpret_cast<const uint64_t*>(p));
        break;
      case FieldKind::ShortStr:
      case FieldKind::LongStr:
        if (isSecret(fi.name)) {
          out += "(masked)";
        } else {
          appendText(out, *reinterpret_cast<const amqp_bytes*>(p));
        }
        break;
      case FieldKind::Table:
        // Only the entry count is shown, so no key or value of a table reaches the log.
        out += "(table of " + std::to_string(reinterpret_cast<const AMQP_Table*>(p)->numEntries) + ")";
        break;
    }
  }
  return out;
}

}  // namespace platform::amqp::internal
