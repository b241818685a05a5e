#pragma once

// Inline word and byte access for the coders: the common case touches the stream's window directly and only
// falls back to the stream operations when the window is too small.

#include <cstring>

#include "xdr.h"

namespace dynxdr {

inline bool putWord(XdrStream* xdrs, uint32_t value) {
  if (xdrs->left >= 4) {
    uint32_t be = __builtin_bswap32(value);
    std::memcpy(xdrs->base + xdrs->position, &be, 4);
    xdrs->position += 4;
    xdrs->left -= 4;
    return true;
  }
  return xdrs->ops->putWord(xdrs, value);
}

inline bool getWord(XdrStream* xdrs, uint32_t* value) {
  if (xdrs->left >= 4) {
    uint32_t be;
    std::memcpy(&be, xdrs->base + xdrs->position, 4);
    *value = __builtin_bswap32(be);
    xdrs->position += 4;
    xdrs->left -= 4;
    return true;
  }
  return xdrs->ops->getWord(xdrs, value);
}

inline bool putBytes(XdrStream* xdrs, const void* bytes, uint32_t count) {
  if (xdrs->left >= count) {
    if (count) std::memcpy(xdrs->base + xdrs->position, bytes, count);
    xdrs->position += count;
    xdrs->left -= count;
    return true;
  }
  return xdrs->ops->putBytes(xdrs, bytes, count);
}

inline bool getBytes(XdrStream* xdrs, void* bytes, uint32_t count) {
  if (xdrs->left >= count) {
    if (count) std::memcpy(bytes, xdrs->base + xdrs->position, count);
    xdrs->position += count;
    xdrs->left -= count;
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

inline bool getOpaque(XdrStream* xdrs, void* bytes, uint32_t count) {
  char fillBytes[4];
  uint32_t fill = fillFor(count);
  return getBytes(xdrs, bytes, count) && (fill == 0 || getBytes(xdrs, fillBytes, fill));
}

// Moves a decoding stream past count bytes that lie inside its window.
inline bool skipBytes(XdrStream* xdrs, uint64_t count) {
  if (count > xdrs->left) return false;
  xdrs->position += static_cast<uint32_t>(count);
  xdrs->left -= static_cast<uint32_t>(count);
  return true;
}

}  // namespace dynxdr
