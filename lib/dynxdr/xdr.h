#pragma once

// XDR streams and primitives over memory and growable buffers.

#include <cstddef>
#include <cstdint>

// XDR streams and primitives (RFC 4506: big-endian 32-bit words, opaque data padded to a multiple of 4).
// Two streams exist: a memory stream over a caller's buffer (decoding, or encoding into a fixed buffer) and a
// growable-buffer stream for encoding. Every primitive returns true on success; in release mode
// (XdrOp::Free) they succeed without touching the stream.

enum class XdrOp : int32_t {
  Encode = 0,
  Decode = 1,
  Free = 2,
};

struct XdrStream;

// Stream operations. Reads and writes fail when fewer bytes are left than they need.
struct XdrOps {
  bool (*getWord)(XdrStream* xdrs, uint32_t* value);
  bool (*putWord)(XdrStream* xdrs, uint32_t value);
  bool (*getBytes)(XdrStream* xdrs, void* bytes, uint32_t count);
  bool (*putBytes)(XdrStream* xdrs, const void* bytes, uint32_t count);
  uint32_t (*getPosition)(XdrStream* xdrs);
  bool (*setPosition)(XdrStream* xdrs, uint32_t position);
  // Address of the next count bytes, moving past them; null when they cannot be had.
  void* (*inlineBytes)(XdrStream* xdrs, uint32_t count);
  void (*destroy)(XdrStream* xdrs);
};

// base is the stream's buffer (position 0) and the bytes up to base + limit can be read or written directly
// (limit - position bytes are left); the operations are called only when that window is too small (growing
// the buffer, or failing). Decoders lower the limit while they read a length-prefixed part so that nothing
// inside it can read past its end, and need the whole input in the window (a memory stream).
struct XdrStream {
  XdrOp op;
  const XdrOps* ops;
  void* privateData;
  char* base;
  uint32_t position;
  uint32_t limit;
  uint32_t depth;  // nesting of structures and arrays being coded, bounded by the coders
};

extern "C" {

// Memory stream over length bytes at buffer. Never fails; destroying it does nothing.
void XdrMem_Create(XdrStream* xdrs, void* buffer, uint32_t length, XdrOp op);

// Growable-buffer stream for encoding. With a null argument the stream record is allocated too. Returns
// null when memory runs out.
XdrStream* DynXdr_Create(XdrStream* xdrs);
// Ends the stream. With releaseBuffer the encoded bytes are freed and null is returned; otherwise the
// buffer (malloc'ed, null when nothing was written) is returned to the caller, who frees it.
void* DynXdr_Destroy(XdrStream* xdrs, bool releaseBuffer);

bool Xdr_Char(XdrStream* xdrs, uint8_t* value);
bool Xdr_Int32(XdrStream* xdrs, int32_t* value);
bool Xdr_UInt32(XdrStream* xdrs, uint32_t* value);
// A long travels as one word; encoding fails for a value outside the 32-bit range.
bool Xdr_Long(XdrStream* xdrs, long* value);
bool Xdr_Int64(XdrStream* xdrs, int64_t* value);
bool Xdr_UInt64(XdrStream* xdrs, uint64_t* value);
bool Xdr_Float(XdrStream* xdrs, float* value);
bool Xdr_Double(XdrStream* xdrs, double* value);
// count bytes and zero fill up to a multiple of 4 (the fill is read and dropped when decoding).
bool Xdr_Opaque(XdrStream* xdrs, void* bytes, uint32_t count);

}  // extern "C"

inline uint32_t Xdr_BytesLeft(const XdrStream* xdrs) {
  return xdrs->limit - xdrs->position;
}
inline uint32_t Xdr_GetPosition(XdrStream* xdrs) {
  return xdrs->ops->getPosition(xdrs);
}
inline bool Xdr_SetPosition(XdrStream* xdrs, uint32_t position) {
  return xdrs->ops->setPosition(xdrs, position);
}
inline void* Xdr_Inline(XdrStream* xdrs, uint32_t count) {
  return xdrs->ops->inlineBytes(xdrs, count);
}
inline void Xdr_Destroy(XdrStream* xdrs) {
  if (xdrs->ops->destroy) xdrs->ops->destroy(xdrs);
}
