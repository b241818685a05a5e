// XDR primitives and the memory stream.
#include "lib/dynxdr/xdr.h"

#include <cstring>

#include "lib/dynxdr/xdr_fast.h"

using namespace dynxdr;

namespace {

// The memory stream's window is the whole of what remains, so an operation is only reached when the
// request does not fit: it fails.
bool memGetWord(XdrStream*, uint32_t*) {
  return false;
}
bool memPutWord(XdrStream*, uint32_t) {
  return false;
}
bool memGetBytes(XdrStream*, void*, uint32_t) {
  return false;
}
bool memPutBytes(XdrStream*, const void*, uint32_t) {
  return false;
}

uint32_t memGetPosition(XdrStream* xdrs) {
  return xdrs->position;
}

// Anywhere from the start up to the end of the current window.
bool memSetPosition(XdrStream* xdrs, uint32_t position) {
  // The bound is the limit, not the buffer length, so while a decoder has lowered the limit for a
  // length-prefixed part the position cannot be moved past that part; with a limit of 12, position
  // 12 is accepted (nothing left) and 13 fails.
  if (position > xdrs->limit) return false;
  xdrs->position = position;
  return true;
}

void* memInline(XdrStream* xdrs, uint32_t count) {
  // The returned address points into the caller's buffer. When too few bytes are left, the result
  // is null and the position does not move; a count of 0 returns the current address.
  if (Xdr_BytesLeft(xdrs) < count) return nullptr;
  char* p = xdrs->base + xdrs->position;
  xdrs->position += count;
  return p;
}

void memDestroy(XdrStream*) {}

// Aggregate initialisation is positional, so the entries must stay in XdrOps member order.
const XdrOps kMemOps = {memGetWord,     memPutWord,     memGetBytes, memPutBytes,
                        memGetPosition, memSetPosition, memInline,   memDestroy};

// Every word primitive comes through here, so the Encode, Decode and Free dispatch lives in one
// place; an op outside the three returns false.
bool codeWord(XdrStream* xdrs, uint32_t* value) {
  switch (xdrs->op) {
    case XdrOp::Encode:
      return putWord(xdrs, *value);
    case XdrOp::Decode:
      return getWord(xdrs, value);
    case XdrOp::Free:
      return true;
  }
  return false;
}

// High word first.
bool codeDoubleWord(XdrStream* xdrs, uint64_t* value) {
  switch (xdrs->op) {
    case XdrOp::Encode:
      // For example, 0x0000000100000002 is written as the word 1 and then the word 2.
      return putWord(xdrs, static_cast<uint32_t>(*value >> 32)) &&
             putWord(xdrs, static_cast<uint32_t>(*value));
    case XdrOp::Decode: {
      uint32_t high, low;
      // The value is written only after both words are read, so a failed decode leaves *value
      // unchanged.
      if (!getWord(xdrs, &high) || !getWord(xdrs, &low)) return false;
      *value = (static_cast<uint64_t>(high) << 32) | low;
      return true;
    }
    case XdrOp::Free:
      return true;
  }
  return false;
}

}  // namespace

void XdrMem_Create(XdrStream* xdrs, void* buffer, uint32_t length, XdrOp op) {
  xdrs->op = op;
  xdrs->ops = &kMemOps;
  xdrs->privateData = nullptr;
  xdrs->base = static_cast<char*>(buffer);
  xdrs->position = 0;
  // A null buffer gets a limit of 0, so every inline read or write falls through to the failing
  // operations instead of touching base.
  xdrs->limit = buffer ? length : 0;
  xdrs->depth = 0;
}

bool Xdr_Char(XdrStream* xdrs, uint8_t* value) {
  // Decode keeps only the low 8 bits of the word: 0x00000141 yields 0x41; encoding 0xFF writes
  // 0x000000FF.
  uint32_t word = *value;
  if (!codeWord(xdrs, &word)) return false;
  if (xdrs->op == XdrOp::Decode) *value = static_cast<uint8_t>(word);
  return true;
}

bool Xdr_Int32(XdrStream* xdrs, int32_t* value) {
  // int32_t and uint32_t share their bits, so -1 travels as 0xFFFFFFFF and decodes back to -1.
  return codeWord(xdrs, reinterpret_cast<uint32_t*>(value));
}

bool Xdr_UInt32(XdrStream* xdrs, uint32_t* value) {
  return codeWord(xdrs, value);
}

bool Xdr_Long(XdrStream* xdrs, long* value) {
  // The range is checked only when encoding: 2^31 fails before anything is written. Decoding
  // sign-extends the word, so 0xFFFFFFFF becomes -1.
  if (xdrs->op == XdrOp::Encode && (*value < INT32_MIN || *value > INT32_MAX)) return false;
  int32_t word = static_cast<int32_t>(*value);
  if (!Xdr_Int32(xdrs, &word)) return false;
  if (xdrs->op == XdrOp::Decode) *value = word;
  return true;
}

bool Xdr_Int64(XdrStream* xdrs, int64_t* value) {
  return codeDoubleWord(xdrs, reinterpret_cast<uint64_t*>(value));
}

bool Xdr_UInt64(XdrStream* xdrs, uint64_t* value) {
  return codeDoubleWord(xdrs, value);
}

bool Xdr_Float(XdrStream* xdrs, float* value) {
  static_assert(sizeof(float) == 4);
  uint32_t word;
  // The bit pattern is copied rather than converted, so the float travels unchanged, NaN payloads
  // included.
  std::memcpy(&word, value, 4);
  if (!codeWord(xdrs, &word)) return false;
  if (xdrs->op == XdrOp::Decode) std::memcpy(value, &word, 4);
  return true;
}

bool Xdr_Double(XdrStream* xdrs, double* value) {
  static_assert(sizeof(double) == 8);
  uint64_t bits;
  std::memcpy(&bits, value, 8);
  // The double's 64 bits go through the same path as Xdr_UInt64, high word first.
  if (!codeDoubleWord(xdrs, &bits)) return false;
  if (xdrs->op == XdrOp::Decode) std::memcpy(value, &bits, 8);
  return true;
}

bool Xdr_Opaque(XdrStream* xdrs, void* bytes, uint32_t count) {
  if (count == 0) return true;
  switch (xdrs->op) {
    case XdrOp::Encode:
      // With count 5, this writes the 5 bytes and then 3 zero bytes, 8 in all.
      return putOpaque(xdrs, bytes, count);
    case XdrOp::Decode:
      return getOpaque(xdrs, bytes, count);
    case XdrOp::Free:
      return true;
  }
  return false;
}
