// Growable-buffer XDR stream: encodes into a GrowBuf. The stream's window is the allocated space past the
// write position; the GrowBuf's size is brought up to date whenever the buffer itself is touched.
#include <cstdlib>

#include "lib/dynxdr/xdr.h"
#include "lib/misc/growbuf.h"

namespace {

struct DynXdrData {
  GrowBuf buf;
  bool ownsStream;
};

GrowBuf* bufferOf(XdrStream* xdrs) {
  return &static_cast<DynXdrData*>(xdrs->privateData)->buf;
}

void syncWindow(XdrStream* xdrs) {
  GrowBuf* buf = bufferOf(xdrs);
  xdrs->base = buf->data;
  xdrs->position = buf->size;
  xdrs->limit = buf->allocated;
}

bool dynGetWord(XdrStream*, uint32_t*) {
  return false;
}
bool dynGetBytes(XdrStream*, void*, uint32_t) {
  return false;
}

bool dynPutBytes(XdrStream* xdrs, const void* bytes, uint32_t count) {
  GrowBuf* buf = bufferOf(xdrs);
  buf->size = xdrs->position;
  bool ok = GrowBuf_Append(buf, bytes, count);
  syncWindow(xdrs);
  return ok;
}

bool dynPutWord(XdrStream* xdrs, uint32_t value) {
  uint32_t be = __builtin_bswap32(value);
  return dynPutBytes(xdrs, &be, 4);
}

uint32_t dynGetPosition(XdrStream* xdrs) {
  return xdrs->position;
}

// Any size up to the allocation, so a writer can go back to patch a length word and return to the end.
bool dynSetPosition(XdrStream* xdrs, uint32_t position) {
  GrowBuf* buf = bufferOf(xdrs);
  if (position > buf->allocated) return false;
  buf->size = position;
  syncWindow(xdrs);
  return true;
}

void* dynInline(XdrStream* xdrs, uint32_t count) {
  GrowBuf* buf = bufferOf(xdrs);
  buf->size = xdrs->position;
  uint64_t end = static_cast<uint64_t>(buf->size) + count;
  if (end > UINT32_MAX) return nullptr;
  if (end > buf->allocated && !GrowBuf_Enlarge(buf, end)) return nullptr;
  char* p = buf->data + buf->size;
  buf->size = static_cast<uint32_t>(end);
  syncWindow(xdrs);
  return p;
}

void dynDestroy(XdrStream* xdrs) {
  DynXdr_Destroy(xdrs, true);
}

const XdrOps kDynOps = {dynGetWord,     dynPutWord,     dynGetBytes, dynPutBytes,
                        dynGetPosition, dynSetPosition, dynInline,   dynDestroy};

}  // namespace

XdrStream* DynXdr_Create(XdrStream* xdrs) {
  auto* data = static_cast<DynXdrData*>(std::malloc(sizeof(DynXdrData)));
  if (!data) return nullptr;
  data->ownsStream = xdrs == nullptr;
  if (!xdrs) {
    xdrs = static_cast<XdrStream*>(std::malloc(sizeof(XdrStream)));
    if (!xdrs) {
      std::free(data);
      return nullptr;
    }
  }
  GrowBuf_Init(&data->buf);
  xdrs->op = XdrOp::Encode;
  xdrs->ops = &kDynOps;
  xdrs->privateData = data;
  xdrs->depth = 0;
  syncWindow(xdrs);
  return xdrs;
}

void* DynXdr_Destroy(XdrStream* xdrs, bool releaseBuffer) {
  auto* data = static_cast<DynXdrData*>(xdrs->privateData);
  void* result = nullptr;
  if (releaseBuffer) {
    GrowBuf_Destroy(&data->buf);
  } else {
    result = GrowBuf_Detach(&data->buf);
  }
  bool ownsStream = data->ownsStream;
  std::free(data);
  if (ownsStream) {
    std::free(xdrs);
  } else {
    xdrs->privateData = nullptr;
    xdrs->base = nullptr;
    xdrs->position = 0;
    xdrs->limit = 0;
  }
  return result;
}
