// The formatting engine writing into a growable buffer.

#include "lib/string/growbuf_print.h"

#include <algorithm>

#include "lib/string/str.h"

namespace {
constexpr uint32_t kMinimumPrintRoom = 128;
}  // namespace

bool GrowBuf_PrintV(GrowBuf* buf, const char* format, va_list ap) {
  for (;;) {
    if (buf->allocated < kMinimumPrintRoom) {
      if (!GrowBuf_Enlarge(buf, kMinimumPrintRoom)) return false;
      continue;
    }
    size_t wanted = static_cast<size_t>(buf->size) + kMinimumPrintRoom;
    size_t room = buf->allocated - buf->size;
    if (room > 0) {
      va_list args;
      va_copy(args, ap);
      int written = Str_PrintVToBuffer(buf->data + buf->size, room, format, args);
      va_end(args);
      if (written >= 0) {
        buf->size += static_cast<uint32_t>(written);
        return true;
      }
      // Either the text did not fit or the engine cannot format it at all; only the full length tells
      // which, and it also says how much room to make, so the buffer never grows on a hopeless format.
      va_copy(args, ap);
      char* nothing = buf->data + buf->size;
      int length = Str_Vsnprintf(&nothing, 0, format, args);
      va_end(args);
      if (length < 0) return false;
      wanted = std::max(wanted, static_cast<size_t>(buf->size) + static_cast<size_t>(length) + 1);
    }
    if (!GrowBuf_Enlarge(buf, wanted)) return false;
  }
}

bool GrowBuf_Print(GrowBuf* buf, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  bool ok = GrowBuf_PrintV(buf, format, ap);
  va_end(ap);
  return ok;
}
