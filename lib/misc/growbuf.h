#pragma once

// Growable byte buffer. Callers read data and size directly; always size <= allocated. Operations report
// exhausted memory or a size past 32 bits as false and leave the buffer as it was.

#include <cstddef>
#include <cstdint>

#include "lib/misc/hooks.h"

struct GrowBuf {
  char* data;
  uint32_t size;
  uint32_t allocated;
};

void GrowBuf_Init(GrowBuf* buf);
// Frees the data; all fields become zero.
void GrowBuf_Destroy(GrowBuf* buf);
// Frees the current data and adopts the caller's malloc'ed block of the given size.
void GrowBuf_Attach(GrowBuf* buf, uint32_t size, void* data);
// Hands the data to the caller; the buffer is left empty and must be initialised again before reuse.
void* GrowBuf_Detach(GrowBuf* buf);
// Grows the allocation: doubling below 256 KiB, then 256 KiB steps, and at least to minSize.
bool GrowBuf_Enlarge(GrowBuf* buf, size_t minSize);
bool GrowBuf_Append(GrowBuf* buf, const void* bytes, size_t length);
// Shrinks the allocation to the size.
bool GrowBuf_Trim(GrowBuf* buf);
// Formatted text into the buffer: lib/string/growbuf_print.h, beside the formatting engine.
