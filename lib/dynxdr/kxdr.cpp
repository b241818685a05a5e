// Descriptor-driven XDR coding of structures. One walker serves encoding, decoding and releasing; the
// stream's op picks the direction.
//
// Decoding trusts nothing on the wire: every length and count is checked against the bytes that remain
// before anything is allocated, and a length-prefixed part narrows the stream's window to its own length so
// that nothing inside it can read into what follows.
#include "lib/dynxdr/kxdr.h"

#include <cstdlib>
#include <cstring>

#include "lib/dynxdr/xdr_fast.h"
#include "lib/misc/hooks.h"
#include "lib/unicode/codeset_utf8.h"

using namespace dynxdr;

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

int32_t wireTypeOf(int32_t type) {
  return type == KXDR_TYPE_EMBEDDED ? KXDR_TYPE_STRUCT : type;
}

bool isPointerType(int32_t type) {
  return type >= KXDR_TYPE_STRING && type <= KXDR_TYPE_OBJECT;
}

// Size of one element in the packed element array; 0 for a type that cannot be an element.
uint32_t elementSize(const Kxdr_ArrayDesc* ad) {
  switch (ad->elementType) {
    case KXDR_TYPE_CHAR:
      return 1;
    case KXDR_TYPE_BOOL:
      return ad->elementExtra.maxLength ? static_cast<uint32_t>(ad->elementExtra.maxLength) : 4;
    case KXDR_TYPE_INT32:
    case KXDR_TYPE_UINT32:
    case KXDR_TYPE_FLOAT:
      return 4;
    case KXDR_TYPE_INT64:
    case KXDR_TYPE_UINT64:
    case KXDR_TYPE_DOUBLE:
      return 8;
    case KXDR_TYPE_STRING:
    case KXDR_TYPE_STRUCT:
    case KXDR_TYPE_ARRAY:
    case KXDR_TYPE_OBJECT:
      return sizeof(void*);
    default:
      return 0;
  }
}

// Fewest wire bytes one element of a word-coded type can take.
uint32_t minWireSize(int32_t type) {
  switch (type) {
    case KXDR_TYPE_INT64:
    case KXDR_TYPE_UINT64:
    case KXDR_TYPE_DOUBLE:
      return 8;
    default:
      return 4;
  }
}

// Bounds nesting while encoding or decoding (releasing follows what was built and needs no bound).
class DepthGuard {
 public:
  explicit DepthGuard(XdrStream* xdrs) : xdrs_(xdrs), counted_(xdrs->op != XdrOp::Free) {
    if (counted_) xdrs_->depth++;
  }
  ~DepthGuard() {
    if (counted_) xdrs_->depth--;
  }
  bool tooDeep() const { return counted_ && xdrs_->depth > KXDR_MAX_DEPTH; }

 private:
  XdrStream* xdrs_;
  bool counted_;
};

// Narrows a decoding stream's window to the next length bytes (which the caller has checked are there);
// restores the enclosing window when it goes.
class Window {
 public:
  Window(XdrStream* xdrs, uint32_t length) : xdrs_(xdrs), outerLimit_(xdrs->limit) {
    xdrs_->limit = xdrs_->position + length;
  }
  ~Window() { xdrs_->limit = outerLimit_; }

 private:
  XdrStream* xdrs_;
  uint32_t outerLimit_;
};

// Writes a placeholder length word; patchLength later fills in the bytes written after it.
bool beginLength(XdrStream* xdrs, uint32_t* lengthPosition) {
  *lengthPosition = Xdr_GetPosition(xdrs);
  return putWord(xdrs, 0);
}

int patchLength(XdrStream* xdrs, uint32_t lengthPosition) {
  uint32_t end = Xdr_GetPosition(xdrs);
  uint32_t length = end - lengthPosition - 4;
  // The word was written into this stream's own buffer, which the window shows directly.
  if (xdrs->base && lengthPosition + 4 <= xdrs->position) {
    uint32_t be = __builtin_bswap32(length);
    std::memcpy(xdrs->base + lengthPosition, &be, 4);
    return KXDR_OK;
  }
  if (!Xdr_SetPosition(xdrs, lengthPosition) || !putWord(xdrs, length) || !Xdr_SetPosition(xdrs, end)) {
    return KXDR_ERR_STREAM;
  }
  return KXDR_OK;
}

// True when no byte of the OR'ed words has its high bit set.
bool isAscii(uint64_t highBits) {
  return !(highBits & 0x8080808080808080ull);
}

// UTF-8 check with a fast path for ASCII text, eight bytes at a time.
bool isValidText(const char* text, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    if (!isAscii(word)) break;
  }
  for (; i < length; i++) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return CodeSet_IsValidUTF8(text + i, length - i);
  }
  return true;
}

// Copies length bytes eight at a time, writing zeros after them up to a multiple of 4 when zeroFill is
// set, and returns the copied words OR'ed together: no high bit in it means the text is ASCII.
uint64_t copyTextWords(char* out, const char* in, uint32_t length, bool zeroFill) {
  uint64_t highBits = 0;
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, in + i, 8);
    std::memcpy(out + i, &word, 8);
    highBits |= word;
  }
  uint64_t last = 0;
  std::memcpy(&last, in + i, length - i);
  std::memcpy(out + i, &last, length - i + (zeroFill ? fillFor(length) : 0));
  return highBits | last;
}

// Writes a text that fits in the window as a length word, its bytes and fill, checking that it is ASCII
// while copying it; anything else gets the full UTF-8 check. Nothing is kept when the check fails.
int putCheckedText(XdrStream* xdrs, const char* text, uint32_t length) {
  char* p = xdrs->base + xdrs->position;
  uint32_t be = __builtin_bswap32(length);
  std::memcpy(p, &be, 4);
  uint64_t highBits = copyTextWords(p + 4, text, length, true);
  if (!isAscii(highBits) && !CodeSet_IsValidUTF8(text, length)) return KXDR_ERR_BAD_UTF8;
  xdrs->position += 4 + static_cast<uint32_t>(roundUp4(length));
  return KXDR_OK;
}

// Reads a text whose bytes and fill the caller has checked are in the window into text (length + 1
// bytes), adding the NUL; false when it is not valid UTF-8. ASCII is recognised while copying.
bool getCheckedText(XdrStream* xdrs, char* text, uint32_t length) {
  uint64_t highBits = copyTextWords(text, xdrs->base + xdrs->position, length, false);
  text[length] = '\0';
  xdrs->position += static_cast<uint32_t>(roundUp4(length));
  return isAscii(highBits) || CodeSet_IsValidUTF8(text, length);
}

void releaseFields(const Kxdr_Field* desc, void* structure) {
  Kxdr_Free(structure, desc);
}

// Releases the pointer-type elements of a packed element array through their coders.
void releaseElements(const Kxdr_ArrayDesc* ad, char* elements, uint32_t count, uint32_t size) {
  if (!isPointerType(ad->elementType)) return;
  XdrStream release;
  XdrMem_Create(&release, nullptr, 0, XdrOp::Free);
  Kxdr_Field entry = {ad->elementType, 0, 0, ad->elementExtra};
  for (uint32_t i = 0; i < count; i++) {
    if (Kxdr_CodeValue(&release, elements + static_cast<size_t>(i) * size, &entry) != KXDR_OK)
      NOT_IMPLEMENTED();
  }
}

int encodeArray(XdrStream* xdrs, void* container, const Kxdr_ArrayDesc* ad, uint32_t size) {
  bool bytes = ad->elementType == KXDR_TYPE_CHAR;
  uint32_t lengthPosition = 0;
  if (!bytes && !beginLength(xdrs, &lengthPosition)) return KXDR_ERR_STREAM;
  void* elements = nullptr;
  uint32_t count = 0;
  int status = ad->get(container, &elements, &count);
  if (status != KXDR_OK) return status;
  // Depth counts only where the decoder descends too: an empty array is a single word.
  if ((ad->maxCount && count > ad->maxCount) || (count && xdrs->depth > KXDR_MAX_DEPTH)) {
    status = KXDR_ERR_TOO_LONG;
  } else if (count == 0) {
    if (bytes && !putWord(xdrs, 0)) status = KXDR_ERR_STREAM;
  } else if (!putWord(xdrs, count)) {
    status = KXDR_ERR_STREAM;
  } else if (bytes) {
    if (!putOpaque(xdrs, elements, count)) status = KXDR_ERR_STREAM;
  } else {
    Kxdr_Field entry = {ad->elementType, 0, 0, ad->elementExtra};
    char* p = static_cast<char*>(elements);
    for (uint32_t i = 0; i < count && status == KXDR_OK; i++, p += size) {
      status = Kxdr_CodeValue(xdrs, p, &entry);
    }
    if (status == KXDR_OK) status = patchLength(xdrs, lengthPosition);
  }
  if (ad->releaseArray) ad->releaseArray(elements, count);
  return status;
}

// Decodes count elements into a new packed array and hands it to set.
int decodeElements(XdrStream* xdrs, void** member, const Kxdr_ArrayDesc* ad, uint32_t count, uint32_t size) {
  char* elements = static_cast<char*>(std::calloc(count, size));
  if (!elements) return KXDR_ERR_NO_MEMORY;
  int status = KXDR_OK;
  if (ad->elementType == KXDR_TYPE_CHAR) {
    if (!getOpaque(xdrs, elements, count)) status = KXDR_ERR_STREAM;
  } else {
    Kxdr_Field entry = {ad->elementType, 0, 0, ad->elementExtra};
    char* p = elements;
    for (uint32_t i = 0; i < count && status == KXDR_OK; i++, p += size) {
      status = Kxdr_CodeValue(xdrs, p, &entry);
    }
    // The elements must fill the array's length exactly.
    if (status == KXDR_OK && Xdr_BytesLeft(xdrs) != 0) status = KXDR_ERR_STREAM;
  }
  if (status == KXDR_OK) status = ad->set(member, elements, count, size);
  // set keeps copies; on any failure nothing decoded here is kept by anyone else.
  if (status != KXDR_OK) releaseElements(ad, elements, count, size);
  std::free(elements);
  return status;
}

int decodeArray(XdrStream* xdrs, void** member, const Kxdr_ArrayDesc* ad, uint32_t size) {
  uint32_t length;
  if (!getWord(xdrs, &length)) return KXDR_ERR_STREAM;
  if (length == 0) return ad->set(member, nullptr, 0, size);
  if (length == kAllOnes || xdrs->depth > KXDR_MAX_DEPTH) return KXDR_ERR_TOO_LONG;
  if (ad->elementType == KXDR_TYPE_CHAR) {
    // The length word is the count of bytes.
    if (ad->maxCount && length > ad->maxCount) return KXDR_ERR_TOO_LONG;
    if (roundUp4(length) > Xdr_BytesLeft(xdrs)) return KXDR_ERR_STREAM;
    return decodeElements(xdrs, member, ad, length, size);
  }
  if (length > Xdr_BytesLeft(xdrs)) return KXDR_ERR_STREAM;
  Window window(xdrs, length);
  uint32_t count;
  if (!getWord(xdrs, &count)) return KXDR_ERR_STREAM;
  if (ad->maxCount && count > ad->maxCount) return KXDR_ERR_TOO_LONG;
  if (static_cast<uint64_t>(count) * minWireSize(ad->elementType) > Xdr_BytesLeft(xdrs))
    return KXDR_ERR_STREAM;
  if (count == 0) {
    if (Xdr_BytesLeft(xdrs) != 0) return KXDR_ERR_STREAM;
    return ad->set(member, nullptr, 0, size);
  }
  return decodeElements(xdrs, member, ad, count, size);
}

// The body of Kxdr_CodeValue, inlined into the field loops, which run it for every field.
[[gnu::always_inline]] inline int codeValue(XdrStream* xdrs, void* structure, const Kxdr_Field* entry) {
  char* member = static_cast<char*>(structure) + entry->offset;
  switch (entry->type) {
    case KXDR_TYPE_CHAR:
    case KXDR_TYPE_BOOL: {
      if (xdrs->op == XdrOp::Encode) {
        return putWord(xdrs, static_cast<uint8_t>(*member)) ? KXDR_OK : KXDR_ERR_STREAM;
      }
      if (xdrs->op == XdrOp::Decode) {
        uint32_t word;
        if (!getWord(xdrs, &word)) return KXDR_ERR_STREAM;
        *member = static_cast<char>(word);
      }
      return KXDR_OK;
    }
    case KXDR_TYPE_INT32:
    case KXDR_TYPE_UINT32:
    case KXDR_TYPE_FLOAT: {
      uint32_t word;
      if (xdrs->op == XdrOp::Encode) {
        std::memcpy(&word, member, 4);
        return putWord(xdrs, word) ? KXDR_OK : KXDR_ERR_STREAM;
      }
      if (xdrs->op == XdrOp::Decode) {
        if (!getWord(xdrs, &word)) return KXDR_ERR_STREAM;
        std::memcpy(member, &word, 4);
      }
      return KXDR_OK;
    }
    case KXDR_TYPE_INT64:
    case KXDR_TYPE_UINT64:
    case KXDR_TYPE_DOUBLE: {
      uint64_t value;
      if (xdrs->op == XdrOp::Encode) {
        std::memcpy(&value, member, 8);
        bool ok =
            putWord(xdrs, static_cast<uint32_t>(value >> 32)) && putWord(xdrs, static_cast<uint32_t>(value));
        return ok ? KXDR_OK : KXDR_ERR_STREAM;
      }
      if (xdrs->op == XdrOp::Decode) {
        uint32_t high, low;
        if (!getWord(xdrs, &high) || !getWord(xdrs, &low)) return KXDR_ERR_STREAM;
        value = (static_cast<uint64_t>(high) << 32) | low;
        std::memcpy(member, &value, 8);
      }
      return KXDR_OK;
    }
    case KXDR_TYPE_STRING:
      return Kxdr_CodeString(entry, xdrs, reinterpret_cast<char**>(member));
    case KXDR_TYPE_STRUCT:
    case KXDR_TYPE_EMBEDDED:
      return Kxdr_CodeStruct(xdrs, member, entry);
    case KXDR_TYPE_ARRAY:
      return Kxdr_CodeArray(xdrs, reinterpret_cast<void**>(member), entry);
    case KXDR_TYPE_OBJECT:
      return Kxdr_CodeTypedObject(entry, xdrs, reinterpret_cast<void**>(member));
    default:
      return KXDR_ERR_BAD_TYPE;
  }
}

}  // namespace

int Kxdr_EncodeFields(const Kxdr_Field* desc, XdrStream* xdrs, void* structure) {
  for (const Kxdr_Field* entry = desc; entry->type != KXDR_TYPE_END; entry++) {
    if (xdrs->op == XdrOp::Encode &&
        !putTwoWords(xdrs, entry->fieldId, static_cast<uint32_t>(wireTypeOf(entry->type)))) {
      return KXDR_ERR_STREAM;
    }
    int status = codeValue(xdrs, structure, entry);
    if (status != KXDR_OK) return status;
  }
  return KXDR_OK;
}

int Kxdr_DecodeFields(const Kxdr_Field* desc, XdrStream* xdrs, void* structure, uint32_t length) {
  if (length > Xdr_BytesLeft(xdrs)) return KXDR_ERR_STREAM;
  Window window(xdrs, length);
  // The descriptor is walked forward only; ids below the current entry are skipped as unknown.
  const Kxdr_Field* current = desc;
  const Kxdr_Field* lastDecoded = nullptr;
  while (Xdr_BytesLeft(xdrs) > 0) {
    uint32_t id, wireType;
    if (!getWord(xdrs, &id) || !getWord(xdrs, &wireType)) return KXDR_ERR_STREAM;
    while (current->type != KXDR_TYPE_END && current->fieldId < id) current++;
    int status;
    if (current->type != KXDR_TYPE_END && current->fieldId == id) {
      if (static_cast<int32_t>(wireType) != wireTypeOf(current->type)) return KXDR_ERR_TYPE_MISMATCH;
      // A second copy of a field would overwrite (and leak) the first.
      if (current == lastDecoded) return KXDR_ERR_TYPE_MISMATCH;
      status = codeValue(xdrs, structure, current);
      lastDecoded = current;
    } else {
      status = Kxdr_SkipValue(xdrs, static_cast<int32_t>(wireType));
    }
    if (status != KXDR_OK) return status;
  }
  return KXDR_OK;
}

int Kxdr_SkipValue(XdrStream* xdrs, int32_t wireType) {
  uint32_t word;
  switch (wireType) {
    case KXDR_TYPE_CHAR:
    case KXDR_TYPE_BOOL:
    case KXDR_TYPE_INT32:
    case KXDR_TYPE_UINT32:
    case KXDR_TYPE_FLOAT:
      return getWord(xdrs, &word) ? KXDR_OK : KXDR_ERR_STREAM;
    case KXDR_TYPE_INT64:
    case KXDR_TYPE_UINT64:
    case KXDR_TYPE_DOUBLE:
      return getWord(xdrs, &word) && getWord(xdrs, &word) ? KXDR_OK : KXDR_ERR_STREAM;
    case KXDR_TYPE_STRING:
    case KXDR_TYPE_STRUCT:
    case KXDR_TYPE_ARRAY:
    case KXDR_TYPE_EMBEDDED:
      if (!getWord(xdrs, &word)) return KXDR_ERR_STREAM;
      return skipBytes(xdrs, roundUp4(word)) ? KXDR_OK : KXDR_ERR_CANNOT_SKIP;
    case KXDR_TYPE_OBJECT:
      // A null object is its empty type name alone.
      if (!getWord(xdrs, &word)) return KXDR_ERR_STREAM;
      if (word == 0) return KXDR_OK;
      if (!skipBytes(xdrs, roundUp4(word))) return KXDR_ERR_CANNOT_SKIP;
      return Kxdr_SkipValue(xdrs, KXDR_TYPE_STRUCT);
    default:
      return KXDR_ERR_BAD_TYPE;
  }
}

int Kxdr_CodeValue(XdrStream* xdrs, void* structure, const Kxdr_Field* entry) {
  return codeValue(xdrs, structure, entry);
}

int Kxdr_CodeString(const Kxdr_Field* entry, XdrStream* xdrs, char** member) {
  uintptr_t maxLength = entry ? entry->extra.maxLength : 0;
  switch (xdrs->op) {
    case XdrOp::Encode: {
      const char* text = *member;
      if (!text) return putWord(xdrs, 0) ? KXDR_OK : KXDR_ERR_STREAM;
      size_t length = std::strlen(text);
      if ((maxLength && length > maxLength) || length >= kAllOnes) return KXDR_ERR_TOO_LONG;
      auto n = static_cast<uint32_t>(length);
      if (Xdr_BytesLeft(xdrs) >= 4 + roundUp4(n)) return putCheckedText(xdrs, text, n);
      if (!isValidText(text, length)) return KXDR_ERR_BAD_UTF8;
      return putCountedOpaque(xdrs, text, n) ? KXDR_OK : KXDR_ERR_STREAM;
    }
    case XdrOp::Decode: {
      uint32_t length;
      if (!getWord(xdrs, &length)) return KXDR_ERR_STREAM;
      if (length == kAllOnes || (maxLength && length > maxLength)) return KXDR_ERR_TOO_LONG;
      if (length == 0) {
        *member = nullptr;
        return KXDR_OK;
      }
      if (roundUp4(length) > Xdr_BytesLeft(xdrs)) return KXDR_ERR_STREAM;
      char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
      if (!text) return KXDR_ERR_NO_MEMORY;
      if (!getCheckedText(xdrs, text, length)) {
        std::free(text);
        return KXDR_ERR_BAD_UTF8;
      }
      *member = text;
      return KXDR_OK;
    }
    case XdrOp::Free:
      std::free(*member);
      *member = nullptr;
      return KXDR_OK;
  }
  return KXDR_ERR_STREAM;
}

int Kxdr_CodeStruct(XdrStream* xdrs, void* member, const Kxdr_Field* entry) {
  const Kxdr_StructDesc* sd = entry->extra.structDesc;
  if (!sd || !sd->fields) return KXDR_ERR_BAD_TYPE;
  bool embedded = entry->type == KXDR_TYPE_EMBEDDED;
  void** pointer = static_cast<void**>(member);
  DepthGuard depth(xdrs);
  switch (xdrs->op) {
    case XdrOp::Encode: {
      void* structure = embedded ? member : *pointer;
      uint32_t lengthPosition;
      if (!beginLength(xdrs, &lengthPosition)) return KXDR_ERR_STREAM;
      if (structure) {
        if (depth.tooDeep()) return KXDR_ERR_TOO_LONG;
        int status = Kxdr_EncodeFields(sd->fields, xdrs, structure);
        if (status != KXDR_OK) return status;
      }
      return patchLength(xdrs, lengthPosition);
    }
    case XdrOp::Decode: {
      uint32_t length;
      if (!getWord(xdrs, &length)) return KXDR_ERR_STREAM;
      if (length == 0) {
        if (!embedded) *pointer = nullptr;
        return KXDR_OK;
      }
      if (length == kAllOnes) return KXDR_ERR_TOO_LONG;
      if (length > Xdr_BytesLeft(xdrs)) return KXDR_ERR_STREAM;
      if (depth.tooDeep()) return KXDR_ERR_TOO_LONG;
      void* structure = member;
      if (!embedded) {
        if (!sd->alloc) return KXDR_ERR_BAD_TYPE;
        structure = sd->alloc(sd);
        if (!structure) return KXDR_ERR_NO_MEMORY;
      }
      int status = Kxdr_DecodeFields(sd->fields, xdrs, structure, length);
      if (status != KXDR_OK) {
        // An embedded structure's storage is the parent's: only its members are released.
        if (embedded) {
          releaseFields(sd->fields, structure);
        } else {
          sd->release(structure, sd);
        }
        return status;
      }
      if (!embedded) *pointer = structure;
      return KXDR_OK;
    }
    case XdrOp::Free:
      // Members decoded into an embedded structure are released with the parent's.
      if (embedded) return Kxdr_EncodeFields(sd->fields, xdrs, member);
      if (*pointer) sd->release(*pointer, sd);
      *pointer = nullptr;
      return KXDR_OK;
  }
  return KXDR_ERR_STREAM;
}

int Kxdr_CodeArray(XdrStream* xdrs, void** member, const Kxdr_Field* entry) {
  const Kxdr_ArrayDesc* ad = entry->extra.arrayDesc;
  if (!ad) return KXDR_ERR_BAD_TYPE;
  uint32_t size = elementSize(ad);
  if (size == 0) return KXDR_ERR_BAD_TYPE;
  DepthGuard depth(xdrs);
  switch (xdrs->op) {
    case XdrOp::Encode:
      if (!*member) return putWord(xdrs, 0) ? KXDR_OK : KXDR_ERR_STREAM;
      return encodeArray(xdrs, *member, ad, size);
    case XdrOp::Decode:
      return decodeArray(xdrs, member, ad, size);
    case XdrOp::Free:
      if (*member) ad->releaseContainer(*member, ad);
      *member = nullptr;
      return KXDR_OK;
  }
  return KXDR_ERR_STREAM;
}

int Kxdr_CodeTypedObject(const Kxdr_Field* entry, XdrStream* xdrs, void** member) {
  const Kxdr_ObjectDesc* od = entry->extra.objectDesc;
  if (!od) return KXDR_ERR_BAD_TYPE;
  switch (xdrs->op) {
    case XdrOp::Encode: {
      if (!*member) return putWord(xdrs, 0) ? KXDR_OK : KXDR_ERR_STREAM;
      const char* name = nullptr;
      const Kxdr_StructDesc* sd = nullptr;
      void* structure = od->describe(*member, &name, &sd);
      // An empty name would read back as a null object followed by stray bytes.
      if (!structure || !name || !*name || !sd) return KXDR_ERR_BAD_TYPE;
      char* text = const_cast<char*>(name);
      int status = Kxdr_CodeString(nullptr, xdrs, &text);
      if (status != KXDR_OK) return status;
      Kxdr_Field structEntry = {KXDR_TYPE_STRUCT, 0, 0, {.structDesc = sd}};
      return Kxdr_CodeStruct(xdrs, &structure, &structEntry);
    }
    case XdrOp::Decode: {
      char* name = nullptr;
      int status = Kxdr_CodeString(nullptr, xdrs, &name);
      if (status != KXDR_OK) return status;
      if (!name) {
        *member = nullptr;
        return KXDR_OK;
      }
      const Kxdr_StructDesc* sd = nullptr;
      ptrdiff_t offset = 0;
      bool found = od->lookup(name, &sd, &offset);
      std::free(name);
      if (!found || !sd) return KXDR_ERR_BAD_TYPE;
      void* structure = nullptr;
      Kxdr_Field structEntry = {KXDR_TYPE_STRUCT, 0, 0, {.structDesc = sd}};
      status = Kxdr_CodeStruct(xdrs, &structure, &structEntry);
      if (status != KXDR_OK) return status;
      // No structure bytes means no object was made.
      *member = structure ? static_cast<char*>(structure) - offset : nullptr;
      return KXDR_OK;
    }
    case XdrOp::Free:
      if (*member) od->release(*member);
      *member = nullptr;
      return KXDR_OK;
  }
  return KXDR_ERR_STREAM;
}

int Kxdr_Marshal(const void* structure, const Kxdr_Field* desc, void** buffer, size_t* length) {
  *buffer = nullptr;
  *length = 0;
  XdrStream stream;
  if (!DynXdr_Create(&stream)) return KXDR_ERR_NO_MEMORY;
  int status = Kxdr_EncodeFields(desc, &stream, const_cast<void*>(structure));
  if (status != KXDR_OK) {
    DynXdr_Destroy(&stream, true);
    return status;
  }
  *length = Xdr_GetPosition(&stream);
  *buffer = DynXdr_Destroy(&stream, false);
  return KXDR_OK;
}

int Kxdr_Unmarshal(void* structure, const Kxdr_Field* desc, const void* buffer, size_t length) {
  if (length > UINT32_MAX) return KXDR_ERR_STREAM;
  XdrStream stream;
  XdrMem_Create(&stream, const_cast<void*>(buffer), static_cast<uint32_t>(length), XdrOp::Decode);
  // The caller's length, not the stream's: a null buffer with a length must fail, not decode nothing.
  int status = Kxdr_DecodeFields(desc, &stream, structure, static_cast<uint32_t>(length));
  if (status != KXDR_OK) Kxdr_Free(structure, desc);
  Xdr_Destroy(&stream);
  return status;
}

void Kxdr_Free(void* structure, const Kxdr_Field* desc) {
  if (!structure) return;
  XdrStream stream;
  XdrMem_Create(&stream, nullptr, 0, XdrOp::Free);
  // Only a broken descriptor can fail here.
  if (Kxdr_EncodeFields(desc, &stream, structure) != KXDR_OK) NOT_IMPLEMENTED();
}

void Kxdr_FreeBuffer(void* buffer) {
  std::free(buffer);
}
