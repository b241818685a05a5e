#pragma once

// Inline word and byte access for the coders: the common case touches the stream's window directly and only
// falls back to the stream operations when the window is too small.

#include <cstring>

#include "lib/dynxdr/xdr.h"

namespace dynxdr {

inline bool putWord(XdrStream* xdrs, uint32_t value) {
  if (Xdr_BytesLeft(xdrs) >= 4) {
    uint32_t be = __builtin_bswap32(value);
    std::memcpy(xdrs->base + xdrs->position, &be, 4);
    xdrs->position += 4;
    return true;
  }
  return xdrs->ops->putWord(xdrs, value);
}

inline bool putTwoWords(XdrStream* xdrs, uint32_t first, uint32_t second) {
  if (Xdr_BytesLeft(xdrs) >= 8) {
    uint32_t be[2] = {__builtin_bswap32(first), __builtin_bswap32(second)};
    std::memcpy(xdrs->base + xdrs->position, be, 8);
    xdrs->position += 8;
    return true;
  }
  return putWord(xdrs, first) && putWord(xdrs, second);
}

inline bool getWord(XdrStream* xdrs, uint32_t* value) {
  if (Xdr_BytesLeft(xdrs) >= 4) {
    uint32_t be;
    std::memcpy(&be, xdrs->base + xdrs->position, 4);
    *value = __builtin_bswap32(be);
    xdrs->position += 4;
    return true;
  }
  return xdrs->ops->getWord(xdrs, value);
}

inline bool putBytes(XdrStream* xdrs, const void* bytes, uint32_t count) {
  if (Xdr_BytesLeft(xdrs) >= count) {
    if (count) std::memcpy(xdrs->base + xdrs->position, bytes, count);
    xdrs->position += count;
    return true;
  }
  return xdrs->ops->putBytes(xdrs, bytes, count);
}

inline bool getBytes(XdrStream* xdrs, void* bytes, uint32_t count) {
  if (Xdr_BytesLeft(xdrs) >= count) {
    if (count) std::memcpy(bytes, xdrs->base + xdrs->position, count);
    xdrs->position += count;
    return true;
  }
  return xdrs->ops->getBytes(xdrs, bytes, count);
}

// Bytes of zero fill after count bytes of opaque data.
inline uint32_t fillFor(uint32_t count) {
  return (4 - (count & 3)) & 3;
}

// Length rounded up to a multiple of 4 without wrapping.
inline uint64_t roundUp4(uint32_t count) {
  return (static_cast<uint64_t>(count) + 3) & ~uint64_t{3};
}

inline bool putOpaque(XdrStream* xdrs, const void* bytes, uint32_t count) {
  static const char zeros[4] = {0, 0, 0, 0};
  uint32_t fill = fillFor(count);
  return putBytes(xdrs, bytes, count) && (fill == 0 || putBytes(xdrs, zeros, fill));
}

// A length word followed by the bytes and their fill.
inline bool putCountedOpaque(XdrStream* xdrs, const void* bytes, uint32_t count) {
  uint64_t total = 4 + roundUp4(count);
  if (Xdr_BytesLeft(xdrs) >= total) {
    char* p = xdrs->base + xdrs->position;
    uint32_t be = __builtin_bswap32(count);
    std::memcpy(p, &be, 4);
    // Zero the last word first: the bytes then overwrite all of it but the fill.
    if (count) std::memset(p + total - 4, 0, 4);
    std::memcpy(p + 4, bytes, count);
    xdrs->position += static_cast<uint32_t>(total);
    return true;
  }
  return putWord(xdrs, count) && putOpaque(xdrs, bytes, count);
}

inline bool getOpaque(XdrStream* xdrs, void* bytes, uint32_t count) {
  char fillBytes[4];
  uint32_t fill = fillFor(count);
  return getBytes(xdrs, bytes, count) && (fill == 0 || getBytes(xdrs, fillBytes, fill));
}

// Moves a decoding stream past count bytes that lie inside its window.
inline bool skipBytes(XdrStream* xdrs, uint64_t count) {
  if (count > Xdr_BytesLeft(xdrs)) return false;
  xdrs->position += static_cast<uint32_t>(count);
  return true;
}

}  // namespace dynxdr
