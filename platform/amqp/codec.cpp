// AMQP 0-9-1 frames and methods: encoding and decoding from the method table, field tables included.
#include "platform/amqp/internal/codec.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/text/text.h"

namespace platform::amqp::internal {

namespace {

// Nesting limit for tables and arrays from the wire, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 32;

// Builds the dotted method name from the constant's spelling: the first underscore becomes '.',
// every later one '-', and each other character is lowered, so "CONNECTION_START_OK" traces to
// "connection.start-ok".
std::string dottedName(const char* constant) {
  std::string out;
  bool first = true;
  for (const char* c = constant; *c; ++c) {
    if (*c == '_') {
      out += first ? '.' : '-';
      first = false;
    } else {
      out += platform::text::asciiLower(*c);
    }
  }
  return out;
}

// These aliases let AMQP_F paste its lowercase kind argument onto "kind_" and land on a FieldKind
// value, as in kind_shortstr.
constexpr FieldKind kind_octet = FieldKind::Octet;
constexpr FieldKind kind_short = FieldKind::Short;
constexpr FieldKind kind_long = FieldKind::Long;
constexpr FieldKind kind_longlong = FieldKind::LongLong;
constexpr FieldKind kind_shortstr = FieldKind::ShortStr;
constexpr FieldKind kind_longstr = FieldKind::LongStr;
constexpr FieldKind kind_bit = FieldKind::Bit;
constexpr FieldKind kind_table = FieldKind::Table;

// Expands amqp_methods.def into one MethodInfo per method, in file order; methods with arguments
// get their argument struct's size and one FieldInfo per field, and those without get size 0 and
// no fields.
std::vector<MethodInfo> buildMethods() {
  std::vector<MethodInfo> v;
// Each field becomes its kind, its name as a string, and its byte offset inside A, the argument
// struct aliased in the enclosing AMQP_METHOD block.
#define AMQP_F(kind, fname) FieldInfo{kind_##kind, #fname, offsetof(A, fname)},
#define AMQP_METHOD(Name, CONST, cls, mth, fields)                                       \
  {                                                                                      \
    using A = AMQP_##Name##Args;                                                         \
    v.push_back(MethodInfo{AMQP_##CONST##_METHOD, nullptr, sizeof(A), {fields}, false}); \
    v.back().name = #CONST;                                                              \
  }
#define AMQP_METHOD0(Name, CONST, cls, mth) \
  v.push_back(MethodInfo{AMQP_##CONST##_METHOD, #CONST, 0, {}, false});
#include "platform/amqp/amqp_methods.def"
#undef AMQP_METHOD
#undef AMQP_METHOD0
#undef AMQP_F
  // The content flag is filled in only once the whole list is built.
  for (auto& m : v) m.content = isContentMethod(m.id);
  return v;
}

// Class ids below this and method ids below kMethodLimit are looked up directly; every AMQP 0-9-1 method
// is among them.
constexpr uint32_t kClassLimit = 100;
constexpr uint32_t kMethodLimit = 128;

// A two-level direct lookup from a 32-bit method id to its MethodInfo: classRow maps the class
// half to a row, and that row maps the method half to an index.
struct MethodTable {
  std::vector<MethodInfo> methods = buildMethods();
  std::vector<std::string> names;
  // Per class id, its row in slots (0: no such class); per row and method id, 1 + the method's index.
  std::array<uint8_t, kClassLimit> classRow{};
  std::vector<std::array<uint8_t, kMethodLimit>> slots;
  MethodTable() {
    // With room reserved for every name, push_back never reallocates, so the strings never move
    // and the c_str pointers stored into m.name stay valid.
    names.reserve(methods.size());
    // An unknown class has classRow 0, so find reads this all-zero row and reports no method.
    slots.emplace_back();  // row 0 stays empty
    for (size_t i = 0; i < methods.size(); ++i) {
      MethodInfo& m = methods[i];
      names.push_back(dottedName(m.name));
      m.name = names.back().c_str();
      uint32_t cls = m.id >> 16, mth = m.id & 0xFFFF;
      // Slots and rows are stored as uint8_t, so at most 255 methods fit, and ids beyond the
      // direct limits would index past the arrays; either case stops the process at start-up.
      if (cls >= kClassLimit || mth >= kMethodLimit || i + 1 > UINT8_MAX) std::abort();  // table outgrown
      if (!classRow[cls]) {
        classRow[cls] = static_cast<uint8_t>(slots.size());
        slots.emplace_back();
        slots.back().fill(0);
      }
      // Storing i + 1 keeps 0 free to mean no method at this class and method id.
      slots[classRow[cls]][mth] = static_cast<uint8_t>(i + 1);
    }
  }
  // For example, id 0x003C0028 splits into class 60 and method 40 and reads
  // slots[classRow[60]][40]; ids beyond either limit are refused before indexing.
  const MethodInfo* find(uint32_t id) const {
    uint32_t cls = id >> 16, mth = id & 0xFFFF;
    if (cls >= kClassLimit || mth >= kMethodLimit) return nullptr;
    uint8_t slot = slots[classRow[cls]][mth];
    return slot ? &methods[slot - 1] : nullptr;
  }
};

// A function-local static, so the table is built once, on first use, with the language's
// thread-safe initialisation.
const MethodTable& table() {
  static const MethodTable t;
  return t;
}

// Reads or writes a field of an argument or property struct at the byte offset recorded by
// offsetof, which is how the table-driven codec reaches fields without naming them.
template <typename T>
T& fieldAt(void* args, size_t offset) {
  return *reinterpret_cast<T*>(static_cast<uint8_t*>(args) + offset);
}

template <typename T>
const T& fieldAt(const void* args, size_t offset) {
  return *reinterpret_cast<const T*>(static_cast<const uint8_t*>(args) + offset);
}

}  // namespace

// ---- Arena ----

void* Arena::allocateRaw(size_t size) {
  // Rounds every request up to a multiple of 16, so 20 bytes take 32, and a zero-size request
  // still gets 16 and a distinct pointer.
  size = (size + 15) & ~size_t{15};
  if (size == 0) size = 16;
  // When the current block is too small, what is left of it is given up and a new block starts; it
  // is 4096 bytes, or exactly the request when that is larger.
  if (size > left_) {
    size_t block = size > 4096 ? size : 4096;
    blocks_.emplace_back(new uint8_t[block]);
    next_ = blocks_.back().get();
    left_ = block;
  }
  void* p = next_;
  next_ += size;
  left_ -= size;
  return p;
}

// Zero-filled, unlike allocateRaw, whose callers must overwrite every byte themselves.
void* Arena::allocate(size_t size) {
  void* p = allocateRaw(size);
  std::memset(p, 0, size);
  return p;
}

// ---- Writer ----

void Writer::grow(size_t n) {
  // Small steps: the room is zero-filled when made and cut off again at the end.
  constexpr size_t kStep = 256;
  // Adds at least 256 bytes: with room_ 10, grow(20) adds 256 and leaves room_ 266, while
  // grow(300) adds 290 and leaves room_ 300.
  buf_->resize(buf_->size() + std::max(n - room_, kStep));
  room_ = std::max(n, room_ + kStep);
}

// Writes a length placeholder, then each key and value, then patches in the length of the entries
// alone, without the 4 length bytes. On failure the partial output stays for the caller to cut
// off, as encodeMethodFrame does with truncate.
bool Writer::table(const AMQP_Table& t, int depth) {
  // A nonzero count with no entries, a negative count, or nesting deeper than kMaxDepth is refused
  // before anything is written.
  if (depth > kMaxDepth || t.numEntries < 0 || (t.numEntries && !t.entries)) return false;
  size_t lenPos = size();
  u32(0);
  for (int i = 0; i < t.numEntries; ++i) {
    if (!shortstr(t.entries[i].key) || !fieldValue(t.entries[i].value, depth + 1)) return false;
  }
  size_t len = size() - lenPos - 4;
  if (len > UINT32_MAX) return false;
  putU32At(lenPos, static_cast<uint32_t>(len));
  return true;
}

// Same layout as a table, but the values follow one another with no keys.
bool Writer::array(const AMQP_Array& a, int depth) {
  if (depth > kMaxDepth || a.numEntries < 0 || (a.numEntries && !a.entries)) return false;
  size_t lenPos = size();
  u32(0);
  for (int i = 0; i < a.numEntries; ++i) {
    if (!fieldValue(a.entries[i], depth + 1)) return false;
  }
  size_t len = size() - lenPos - 4;
  if (len > UINT32_MAX) return false;
  putU32At(lenPos, static_cast<uint32_t>(len));
  return true;
}

// The kind octet goes out first and picks the payload; an unknown kind returns false after that
// octet is written.
bool Writer::fieldValue(const AMQP_FieldValue& v, int depth) {
  u8(v.kind);
  switch (v.kind) {
    case 't':
      u8(v.value.boolean ? 1 : 0);
      return true;
    case 'b':
    case 'B':
      u8(v.value.u8);
      return true;
    case 's':
    case 'u':
      u16(v.value.u16);
      return true;
    case 'I':
    case 'i':
      u32(v.value.u32);
      return true;
    case 'l':
    case 'L':
    case 'T':
      u64(v.value.u64);
      return true;
    // The float's bits are copied through memcpy rather than a pointer cast and then written as an
    // ordinary 32-bit integer; the same holds for doubles at 64 bits.
    case 'f': {
      uint32_t bits;
      std::memcpy(&bits, &v.value.f32, 4);
      u32(bits);
      return true;
    }
    case 'd': {
      uint64_t bits;
      std::memcpy(&bits, &v.value.f64, 8);
      u64(bits);
      return true;
    }
    case 'D':
      u8(v.value.decimal.decimals);
      u32(v.value.decimal.value);
      return true;
    case 'S':
    case 'x':
      return longstr(v.value.bytes);
    case 'F':
      return table(v.value.table, depth);
    case 'A':
      return array(v.value.array, depth);
    // A void value is the kind octet alone.
    case 'V':
      return true;
    default:
      return false;
  }
}

namespace {

// Collects decoded items: the first few on the stack, so that a usual table costs no allocation of its own
// before it is copied into the frame's arena.
template <typename T>
class Collected {
 public:
  // The first kLocal items go into local_; the ninth copies those eight into more_ and appends
  // itself, so from then on more_ alone holds every item in order.
  void add(const T& item) {
    if (count_ < kLocal) {
      local_[count_] = item;
    } else {
      if (more_.empty()) more_.assign(local_, local_ + kLocal);
      more_.push_back(item);
    }
    ++count_;
  }
  size_t size() const { return count_; }
  // The items in the arena (null when there are none).
  T* copyTo(Arena& arena) const {
    // An empty collection gives a null pointer rather than an arena block, which decoded empty
    // tables and arrays keep.
    if (count_ == 0) return nullptr;
    // allocateRaw without zeroing suffices because memcpy fills the whole block; the memcpy
    // requires T to be trivially copyable.
    auto* out = static_cast<T*>(arena.allocateRaw(count_ * sizeof(T)));
    std::memcpy(out, count_ <= kLocal ? local_ : more_.data(), count_ * sizeof(T));
    return out;
  }

 private:
  static constexpr size_t kLocal = 8;
  T local_[kLocal];
  size_t count_ = 0;
  std::vector<T> more_;
};

}  // namespace

// The table's length-prefixed body is read as one long string and parsed by a sub-reader bounded
// to it, so an entry cannot read past its table's declared length.
bool Reader::table(AMQP_Table& out, Arena& arena, int depth) {
  out = AMQP_Table{0, nullptr};
  if (depth > kMaxDepth) {
    fail();
    return false;
  }
  amqp_bytes body = longstr();
  if (!ok_) return false;
  Reader sub(static_cast<const uint8_t*>(body.bytes), body.len);
  Collected<AMQP_TableEntry> entries;
  // The loop stops on the first failure in a key or value; the check below turns that into a
  // failure of the outer reader.
  while (sub.ok() && sub.left() > 0) {
    AMQP_TableEntry e{};
    e.key = sub.shortstr();
    if (!sub.ok() || !sub.fieldValue(e.value, arena, depth + 1)) break;
    entries.add(e);
  }
  // numEntries is an int, so a count beyond INT32_MAX is refused rather than truncated.
  if (!sub.ok() || entries.size() > INT32_MAX) {
    fail();
    return false;
  }
  out.numEntries = static_cast<int>(entries.size());
  out.entries = entries.copyTo(arena);
  return true;
}

// Same approach as table, with bare values and no keys.
bool Reader::array(AMQP_Array& out, Arena& arena, int depth) {
  out = AMQP_Array{0, nullptr};
  if (depth > kMaxDepth) {
    fail();
    return false;
  }
  amqp_bytes body = longstr();
  if (!ok_) return false;
  Reader sub(static_cast<const uint8_t*>(body.bytes), body.len);
  Collected<AMQP_FieldValue> values;
  while (sub.ok() && sub.left() > 0) {
    AMQP_FieldValue v{};
    if (!sub.fieldValue(v, arena, depth + 1)) break;
    values.add(v);
  }
  if (!sub.ok() || values.size() > INT32_MAX) {
    fail();
    return false;
  }
  out.numEntries = static_cast<int>(values.size());
  out.entries = values.copyTo(arena);
  return true;
}

// Failures of the primitive reads show up through ok_, returned at the end; an unknown kind octet
// fails the reader, and nested tables and arrays return their own result.
bool Reader::fieldValue(AMQP_FieldValue& v, Arena& arena, int depth) {
  v.kind = u8();
  switch (v.kind) {
    case 't':
      v.value.boolean = u8() ? 1 : 0;
      break;
    case 'b':
    case 'B':
      v.value.u8 = u8();
      break;
    case 's':
    case 'u':
      v.value.u16 = u16();
      break;
    case 'I':
    case 'i':
      v.value.u32 = u32();
      break;
    case 'l':
    case 'L':
    case 'T':
      v.value.u64 = u64();
      break;
    case 'f': {
      uint32_t bits = u32();
      std::memcpy(&v.value.f32, &bits, 4);
      break;
    }
    case 'd': {
      uint64_t bits = u64();
      std::memcpy(&v.value.f64, &bits, 8);
      break;
    }
    case 'D':
      v.value.decimal.decimals = u8();
      v.value.decimal.value = u32();
      break;
    case 'S':
    case 'x':
      v.value.bytes = longstr();
      break;
    case 'F':
      return table(v.value.table, arena, depth);
    case 'A':
      return array(v.value.array, arena, depth);
    case 'V':
      break;
    default:
      fail();
  }
  return ok_;
}

// ---- methods ----

const std::vector<MethodInfo>& allMethods() {
  return table().methods;
}

const MethodInfo* findMethod(uint32_t id) {
  return table().find(id);
}

// Unknown ids are named by their two halves, so id 0x00140063 reads "method 20/99".
std::string methodName(uint32_t id) {
  if (const MethodInfo* m = findMethod(id)) return m->name;
  return "method " + std::to_string(id >> 16) + "/" + std::to_string(id & 0xFFFF);
}

// Writes the 32-bit id and then every field in table order. Consecutive bit fields share octets,
// the first bit in the lowest position, so bits 1, 0, 1 give the octet 5; any other field writes
// out the pending octet first.
bool encodeMethod(Writer& w, uint32_t id, const void* args) {
  const MethodInfo* m = findMethod(id);
  // Null arguments are accepted only for methods without any.
  if (!m || (m->argsSize && !args)) return false;
  w.u32(id);
  uint8_t bits = 0;
  int bitCount = 0;
  auto flushBits = [&] {
    if (bitCount) w.u8(bits);
    bits = 0;
    bitCount = 0;
  };
  for (const FieldInfo& f : m->fields) {
    if (f.kind == FieldKind::Bit) {
      // A ninth consecutive bit starts a fresh octet.
      if (bitCount == 8) flushBits();
      if (fieldAt<uint8_t>(args, f.offset)) bits |= static_cast<uint8_t>(1u << bitCount);
      ++bitCount;
      continue;
    }
    flushBits();
    bool ok = true;
    switch (f.kind) {
      case FieldKind::Octet:
        w.u8(fieldAt<uint8_t>(args, f.offset));
        break;
      case FieldKind::Short:
        w.u16(fieldAt<uint16_t>(args, f.offset));
        break;
      case FieldKind::Long:
        w.u32(fieldAt<uint32_t>(args, f.offset));
        break;
      case FieldKind::LongLong:
        w.u64(fieldAt<uint64_t>(args, f.offset));
        break;
      case FieldKind::ShortStr:
        ok = w.shortstr(fieldAt<amqp_bytes>(args, f.offset));
        break;
      case FieldKind::LongStr:
        ok = w.longstr(fieldAt<amqp_bytes>(args, f.offset));
        break;
      case FieldKind::Table:
        ok = w.table(fieldAt<AMQP_Table>(args, f.offset));
        break;
      case FieldKind::Bit:
        break;
    }
    if (!ok) return false;
  }
  flushBits();
  return true;
}

namespace {

// Fills a zeroed argument block from the arena in table order and mirrors encodeMethod's bit
// packing; out is set only on success and stays null for methods without arguments.
bool decodeMethodArgs(Reader& r, Arena& arena, const MethodInfo& m, void*& out) {
  out = nullptr;
  if (!m.argsSize) return true;
  void* args = arena.allocate(m.argsSize);
  uint8_t bits = 0;
  int bitCount = 8;  // forces a fresh octet on the first bit
  for (const FieldInfo& f : m.fields) {
    if (f.kind == FieldKind::Bit) {
      if (bitCount == 8) {
        bits = r.u8();
        bitCount = 0;
      }
      fieldAt<uint8_t>(args, f.offset) = (bits >> bitCount) & 1;
      ++bitCount;
      continue;
    }
    // Any non-bit field ends the current octet, so the next bit reads a new one, as the encoder
    // flushes.
    bitCount = 8;
    switch (f.kind) {
      case FieldKind::Octet:
        fieldAt<uint8_t>(args, f.offset) = r.u8();
        break;
      case FieldKind::Short:
        fieldAt<uint16_t>(args, f.offset) = r.u16();
        break;
      case FieldKind::Long:
        fieldAt<uint32_t>(args, f.offset) = r.u32();
        break;
      case FieldKind::LongLong:
        fieldAt<uint64_t>(args, f.offset) = r.u64();
        break;
      case FieldKind::ShortStr:
        fieldAt<amqp_bytes>(args, f.offset) = r.shortstr();
        break;
      case FieldKind::LongStr:
        fieldAt<amqp_bytes>(args, f.offset) = r.longstr();
        break;
      case FieldKind::Table:
        r.table(fieldAt<AMQP_Table>(args, f.offset), arena);
        break;
      case FieldKind::Bit:
        break;
    }
    if (!r.ok()) return false;
  }
  out = args;
  return r.ok();
}

// One basic property: its flag bit, how it is encoded, and its byte offset in
// AMQP_BasicProperties.
struct PropertyField {
  uint16_t flag;
  FieldKind kind;
  size_t offset;
};

// The order of the entries matters: entry i must carry flag 0x8000 >> i, which the static_assert
// below checks.
constexpr PropertyField kProperties[] = {
    {AMQP_BASIC_CONTENT_TYPE_FLAG, FieldKind::ShortStr, offsetof(AMQP_BasicProperties, contentType)},
    {AMQP_BASIC_CONTENT_ENCODING_FLAG, FieldKind::ShortStr, offsetof(AMQP_BasicProperties, contentEncoding)},
    {AMQP_BASIC_HEADERS_FLAG, FieldKind::Table, offsetof(AMQP_BasicProperties, headers)},
    {AMQP_BASIC_DELIVERY_MODE_FLAG, FieldKind::Octet, offsetof(AMQP_BasicProperties, deliveryMode)},
    {AMQP_BASIC_PRIORITY_FLAG, FieldKind::Octet, offsetof(AMQP_BasicProperties, priority)},
    {AMQP_BASIC_CORRELATION_ID_FLAG, FieldKind::ShortStr, offsetof(AMQP_BasicProperties, correlationId)},
    {AMQP_BASIC_REPLY_TO_FLAG, FieldKind::ShortStr, offsetof(AMQP_BasicProperties, replyTo)},
    {AMQP_BASIC_EXPIRATION_FLAG, FieldKind::ShortStr, offsetof(AMQP_BasicProperties, expiration)},
    {AMQP_BASIC_MESSAGE_ID_FLAG, FieldKind::ShortStr, offsetof(AMQP_BasicProperties, messageId)},
    {AMQP_BASIC_TIMESTAMP_FLAG, FieldKind::LongLong, offsetof(AMQP_BasicProperties, timestamp)},
    {AMQP_BASIC_TYPE_FLAG, FieldKind::ShortStr, offsetof(AMQP_BasicProperties, type)},
    {AMQP_BASIC_USER_ID_FLAG, FieldKind::ShortStr, offsetof(AMQP_BasicProperties, userId)},
    {AMQP_BASIC_APP_ID_FLAG, FieldKind::ShortStr, offsetof(AMQP_BasicProperties, appId)},
    {AMQP_BASIC_CLUSTER_ID_FLAG, FieldKind::ShortStr, offsetof(AMQP_BasicProperties, clusterId)},
};

// The properties in the order of their flag bits, from the top bit down: the bits set index the table.
constexpr bool propertiesFollowTheirFlags() {
  for (size_t i = 0; i < std::size(kProperties); ++i) {
    if (kProperties[i].flag != (0x8000u >> i)) return false;
  }
  return true;
}
static_assert(propertiesFollowTheirFlags());

// The next property whose flag is set in `rest`, taking its flag out of `rest`.
inline const PropertyField& nextProperty(unsigned& rest) {
  // rest is a nonzero 16-bit value held in a 32-bit unsigned, so clz yields 16 to 31 and i is the
  // highest set bit counted from 0x8000. For 0x9000, i is 0 and rest becomes 0x1000; next, clz
  // gives 19 and i is 3. Called with rest 0, clz is undefined, which both loops avoid.
  int i = __builtin_clz(rest) - 16;
  rest &= ~(0x8000u >> i);
  return kProperties[i];
}

}  // namespace

// Only the properties whose flags are set are written, in flag order, whatever the other fields
// hold; masking the low two bits keeps every index within the 14 entries.
bool encodeProperties(Writer& w, const AMQP_BasicProperties& p) {
  // Bit 0 (continuation) is never set: class basic has 14 properties.
  uint16_t flags = p.flags & 0xFFFC;
  w.u16(flags);
  for (unsigned rest = flags; rest;) {
    const PropertyField& f = nextProperty(rest);
    bool ok = true;
    switch (f.kind) {
      case FieldKind::ShortStr:
        ok = w.shortstr(fieldAt<amqp_bytes>(&p, f.offset));
        break;
      case FieldKind::Table:
        ok = w.table(fieldAt<AMQP_Table>(&p, f.offset));
        break;
      case FieldKind::Octet:
        w.u8(fieldAt<uint8_t>(&p, f.offset));
        break;
      default:
        // The only kind left in the table is the 64-bit timestamp.
        w.u64(fieldAt<uint64_t>(&p, f.offset));
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// p is reset first, so every property whose flag is clear reads as zero or empty.
bool decodeProperties(Reader& r, Arena& arena, AMQP_BasicProperties& p) {
  p = AMQP_BasicProperties{};
  uint16_t flags = r.u16();
  // Class basic has no properties beyond the first flag word, and bit 1 is unused.
  if (!r.ok() || (flags & 0x0003)) return false;
  p.flags = flags;
  for (unsigned rest = flags; rest;) {
    const PropertyField& f = nextProperty(rest);
    switch (f.kind) {
      case FieldKind::ShortStr:
        fieldAt<amqp_bytes>(&p, f.offset) = r.shortstr();
        break;
      case FieldKind::Table:
        r.table(fieldAt<AMQP_Table>(&p, f.offset), arena);
        break;
      case FieldKind::Octet:
        fieldAt<uint8_t>(&p, f.offset) = r.u8();
        break;
      default:
        fieldAt<uint64_t>(&p, f.offset) = r.u64();
        break;
    }
    if (!r.ok()) return false;
  }
  return true;
}

// ---- frames ----

namespace {

// Type and channel of a frame at the end of w; its size is filled in by endFrame.
void beginFrame(Writer& w, uint8_t type, uint16_t channel) {
  // Header layout: the type octet, the channel in 2 bytes, then a 4-byte size at offset 3 that
  // endFrame patches in.
  uint8_t* h = w.append(kFrameHeaderSize);
  h[0] = type;
  storeU16(h + 1, channel);
}

// The size counts the payload alone, without the header or the end octet, which is appended after
// it.
bool endFrame(Writer& w, size_t start) {
  size_t size = w.size() - start - kFrameHeaderSize;
  if (size > UINT32_MAX) return false;
  w.putU32At(start + 3, static_cast<uint32_t>(size));
  w.u8(kFrameEnd);
  return true;
}

}  // namespace

// Any failure cuts the writer back to where the frame began, so the writer keeps only whole
// frames.
bool encodeMethodFrame(Writer& w, uint16_t channel, uint32_t id, const void* args) {
  size_t start = w.size();
  beginFrame(w, AMQP_FRAME_METHOD, channel);
  if (!encodeMethod(w, id, args) || !endFrame(w, start)) {
    w.truncate(start);
    return false;
  }
  return true;
}

bool encodeHeaderFrame(Writer& w, uint16_t channel, uint64_t bodySize, const AMQP_BasicProperties* p) {
  size_t start = w.size();
  // The 12 bytes after the header are the class id, the weight and the 64-bit body size; the
  // property flags and values follow.
  uint8_t* h = w.append(kFrameHeaderSize + 12);
  h[0] = AMQP_FRAME_HEADER;
  storeU16(h + 1, channel);
  storeU16(h + kFrameHeaderSize, 60);     // class basic
  storeU16(h + kFrameHeaderSize + 2, 0);  // weight
  storeU64(h + kFrameHeaderSize + 4, bodySize);
  bool ok = true;
  if (p) {
    ok = encodeProperties(w, *p);
  } else {
    w.u16(0);  // no properties
  }
  if (!ok || !endFrame(w, start)) {
    w.truncate(start);
    return false;
  }
  return true;
}

// Writes the header only, with its size already set; neither the body nor the frame-end octet is
// written here.
void encodeBodyFrameHeader(Writer& w, uint16_t channel, uint32_t size) {
  uint8_t* h = w.append(kFrameHeaderSize);
  h[0] = AMQP_FRAME_BODY;
  storeU16(h + 1, channel);
  storeU32(h + 3, size);
}

// A heartbeat carries no payload: channel 0, size 0, and the end octet right behind the header.
void encodeHeartbeatFrame(Writer& w) {
  uint8_t* h = w.append(kFrameOverhead);
  h[0] = AMQP_FRAME_HEARTBEAT;
  storeU16(h + 1, 0);
  storeU32(h + 3, 0);
  h[kFrameHeaderSize] = kFrameEnd;
}

namespace {

// Room for a content header's decoded table entries before its arena takes a block of its own.
constexpr size_t kHeaderArenaRoom = 8 * sizeof(AMQP_TableEntry);
// Room for a method's tables beyond its argument block.
constexpr size_t kMethodArenaRoom = 128;

// A decoded frame, its payload bytes (right behind the box) and the start of its arena, in one allocation.
struct alignas(16) FrameBox {
  // Filled in by decodeFrame: the type and channel, and the payload member of the frame's type.
  AMQP_Frame frame;
  // The arena starts on the region behind the payload copy and takes further blocks only when that
  // fills.
  Arena arena;
  size_t rawLength = 0;

  // The payload copy starts right behind the struct, since memory is laid out as box, padded
  // payload, arena region.
  FrameBox(void* arenaRegion, size_t arenaSize) : arena(arenaRegion, arenaSize) {}
  uint8_t* raw() { return reinterpret_cast<uint8_t*>(this + 1); }

  // Rounding the payload up to 16 keeps the arena region 16-aligned after the 16-aligned box: a
  // 21-byte payload takes 32.
  static FrameBox* make(const uint8_t* payload, size_t length, size_t arenaSize) {
    size_t rawSize = (length + 15) & ~size_t{15};
    void* memory = ::operator new(sizeof(FrameBox) + rawSize + arenaSize);
    auto* box = new (memory) FrameBox(static_cast<uint8_t*>(memory) + sizeof(FrameBox) + rawSize, arenaSize);
    box->rawLength = length;
    if (length) std::memcpy(box->raw(), payload, length);
    return box;
  }
  // Built with operator new and placement new, so it is taken down by an explicit destructor call
  // and operator delete.
  static void destroy(FrameBox* box) {
    box->~FrameBox();
    ::operator delete(box);
  }
};

}  // namespace

// Lets the unique_ptr in decodeFrame free the box on each early error return.
struct BoxDeleter {
  void operator()(FrameBox* box) const { FrameBox::destroy(box); }
};

// Returns NeedMore with nothing consumed until the header and then the payload and end octet are
// all in data. On Frame the caller owns *frame and frees it with freeFrame; on Error nothing is
// left allocated.
DecodeStatus decodeFrame(const uint8_t* data, size_t len, uint32_t frameMax, size_t& consumed,
                         AMQP_Frame*& frame, DecodeError& error) {
  consumed = 0;
  frame = nullptr;
  if (len < kFrameHeaderSize) return DecodeStatus::NeedMore;
  uint8_t type = data[0];
  uint16_t channel = static_cast<uint16_t>(data[1] << 8 | data[2]);
  uint32_t size = static_cast<uint32_t>(data[3]) << 24 | static_cast<uint32_t>(data[4]) << 16 |
                  static_cast<uint32_t>(data[5]) << 8 | data[6];
  // The size is checked before anything is allocated for the frame.
  if (frameMax && (size > frameMax || frameMax - size < kFrameOverhead)) {
    // Errors found before the frame's extent is known set the third member; the later ones leave
    // it out, because their frame's end is known and decoding can go on after it.
    error = {AMQP_REPLY_FRAME_ERROR,
             "frame of " + std::to_string(size) + " bytes exceeds the frame-max " + std::to_string(frameMax),
             true};
    return DecodeStatus::Error;
  }
  if (type != AMQP_FRAME_METHOD && type != AMQP_FRAME_HEADER && type != AMQP_FRAME_BODY &&
      type != AMQP_FRAME_HEARTBEAT) {
    error = {AMQP_REPLY_FRAME_ERROR, "unknown frame type " + std::to_string(type), true};
    return DecodeStatus::Error;
  }
  // Needs size + 1 bytes behind the header: the payload and the end octet.
  if (len - kFrameHeaderSize < static_cast<size_t>(size) + 1) return DecodeStatus::NeedMore;
  if (data[kFrameHeaderSize + size] != kFrameEnd) {
    error = {AMQP_REPLY_FRAME_ERROR, "frame end octet missing", true};
    return DecodeStatus::Error;
  }
  // The method is known before the frame is made, so that its arguments fit in the frame's allocation.
  const MethodInfo* m = nullptr;
  size_t arenaSize = 0;
  // The id is peeked from the caller's data only when four bytes are there; a shorter method frame
  // fails as too short below.
  if (type == AMQP_FRAME_METHOD && size >= 4) {
    m = findMethod(loadU32(data + kFrameHeaderSize));
    // The argument block rounded to 16 plus room for tables; anything beyond that makes the arena
    // take a block of its own.
    if (m && m->argsSize) arenaSize = ((m->argsSize + 15) & ~size_t{15}) + kMethodArenaRoom;
  } else if (type == AMQP_FRAME_HEADER) {
    arenaSize = kHeaderArenaRoom;
  }
  std::unique_ptr<FrameBox, BoxDeleter> box(FrameBox::make(data + kFrameHeaderSize, size, arenaSize));
  AMQP_Frame& f = box->frame;
  f.type = type;
  f.channel = channel;
  f.payload.body = amqp_bytes{0, nullptr};  // all a heartbeat has; method frames fill in the same room
  // Points back to the box, so that freeFrame can find the whole allocation from the frame alone.
  f.internal = box.get();
  // The reader works on the box's copy of the payload, not on data.
  Reader r(box->raw(), box->rawLength);
  switch (type) {
    case AMQP_FRAME_METHOD: {
      uint32_t id = r.u32();
      if (!r.ok()) {
        error = {AMQP_REPLY_FRAME_ERROR, "method frame too short"};
        return DecodeStatus::Error;
      }
      if (!m) {
        error = {AMQP_REPLY_NOT_IMPLEMENTED, "unknown " + methodName(id)};
        return DecodeStatus::Error;
      }
      f.payload.method.id = id;
      if (!decodeMethodArgs(r, box->arena, *m, f.payload.method.args)) {
        error = {AMQP_REPLY_SYNTAX_ERROR, "malformed arguments of " + methodName(id)};
        return DecodeStatus::Error;
      }
      break;
    }
    case AMQP_FRAME_HEADER: {
      f.payload.header.classId = r.u16();
      r.u16();  // weight, always 0
      f.payload.header.bodySize = r.u64();
      if (!r.ok()) {
        error = {AMQP_REPLY_FRAME_ERROR, "content header too short"};
        return DecodeStatus::Error;
      }
      // Only class 60 headers are decoded, the only class encodeHeaderFrame writes.
      if (f.payload.header.classId != 60) {
        error = {AMQP_REPLY_NOT_IMPLEMENTED,
                 "content header of class " + std::to_string(f.payload.header.classId)};
        return DecodeStatus::Error;
      }
      if (!decodeProperties(r, box->arena, f.payload.header.properties)) {
        error = {AMQP_REPLY_SYNTAX_ERROR, "malformed basic properties"};
        return DecodeStatus::Error;
      }
      break;
    }
    case AMQP_FRAME_BODY:
      f.payload.body.len = box->rawLength;
      f.payload.body.bytes = box->raw();
      break;
    case AMQP_FRAME_HEARTBEAT:
      if (channel != 0) {
        error = {AMQP_REPLY_FRAME_ERROR, "heartbeat on channel " + std::to_string(channel)};
        return DecodeStatus::Error;
      }
      break;
  }
  // Header, payload and end octet: a 12-byte payload consumes 12 + kFrameHeaderSize + 1 bytes.
  consumed = kFrameHeaderSize + size + 1;
  // Ownership leaves the unique_ptr here, so the box outlives this call.
  frame = &box.release()->frame;
  return DecodeStatus::Frame;
}

void freeFrame(AMQP_Frame* frame) {
  FrameBox::destroy(static_cast<FrameBox*>(frame->internal));
}

}  // namespace platform::amqp::internal
