// Growable buffers: appending, enlarging, trimming and handing the memory over.
#include "lib/misc/growbuf.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr uint64_t kFirstAllocation = 1024;
// Past this size the buffer grows in fixed steps so that large encodings do not double their footprint.
constexpr uint64_t kDoublingLimit = 262144;
}  // namespace

void GrowBuf_Init(GrowBuf* buf) {
  buf->data = nullptr;
  buf->size = 0;
  buf->allocated = 0;
}

void GrowBuf_Destroy(GrowBuf* buf) {
  std::free(buf->data);
  GrowBuf_Init(buf);
}

void GrowBuf_Attach(GrowBuf* buf, uint32_t size, void* data) {
  std::free(buf->data);
  buf->data = static_cast<char*>(data);
  buf->size = size;
  buf->allocated = size;
}

void* GrowBuf_Detach(GrowBuf* buf) {
  void* data = buf->data;
  // Size goes to zero too, so a buffer reused without a new Init cannot claim bytes it no longer has.
  GrowBuf_Init(buf);
  return data;
}

bool GrowBuf_Enlarge(GrowBuf* buf, size_t minSize) {
  uint64_t current = buf->allocated;
  uint64_t wanted;
  if (current == 0) {
    wanted = kFirstAllocation;
  } else if (current < kDoublingLimit) {
    wanted = current * 2;
  } else {
    wanted = current + kDoublingLimit;
  }
  if (minSize > wanted) wanted = minSize;
  if (wanted > UINT32_MAX) return false;
  void* p = std::realloc(buf->data, static_cast<size_t>(wanted));
  if (!p) return false;
  buf->data = static_cast<char*>(p);
  buf->allocated = static_cast<uint32_t>(wanted);
  return true;
}

bool GrowBuf_Append(GrowBuf* buf, const void* bytes, size_t length) {
  if (length == 0) return true;
  uint64_t newSize = static_cast<uint64_t>(buf->size) + length;
  if (length > UINT32_MAX || newSize > UINT32_MAX) return false;
  if (newSize > buf->allocated && !GrowBuf_Enlarge(buf, static_cast<size_t>(newSize))) return false;
  std::memcpy(buf->data + buf->size, bytes, length);
  buf->size = static_cast<uint32_t>(newSize);
  return true;
}

bool GrowBuf_Trim(GrowBuf* buf) {
  if (buf->size == 0) {
    std::free(buf->data);
    buf->data = nullptr;
    buf->allocated = 0;
    return true;
  }
  void* p = std::realloc(buf->data, buf->size);
  if (!p) return false;
  buf->data = static_cast<char*>(p);
  buf->allocated = buf->size;
  return true;
}
