// Escaping chosen bytes of a string as hexadecimal.
#include "lib/unicode/escape_bytes.h"

#include <cstdint>
#include <cstring>

#include "lib/misc/growbuf.h"

// Unflagged bytes are copied in runs: run marks where the pending unescaped stretch starts, and
// each flagged byte first flushes that stretch, then appends the prefix and its two digits; a
// failed append stops the loop and discards everything.
char* Escape_Bytes(const char* prefix, const int flags[256], const void* bytes, size_t length,
                   size_t* resultLength) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* in = static_cast<const unsigned char*>(bytes);
  const size_t prefixLength = std::strlen(prefix);
  GrowBuf buf;
  GrowBuf_Init(&buf);
  size_t run = 0;  // start of the bytes not yet copied
  bool ok = true;
  for (size_t i = 0; ok && i < length; i++) {
    if (!flags[in[i]]) continue;
    // High nibble then low nibble, so byte 0xA7 gives the digits 'A' and '7'.
    const char digits[2] = {kHex[in[i] >> 4], kHex[in[i] & 0xF]};
    ok = GrowBuf_Append(&buf, in + run, i - run) && GrowBuf_Append(&buf, prefix, prefixLength) &&
         GrowBuf_Append(&buf, digits, 2);
    run = i + 1;
  }
  if (ok) ok = GrowBuf_Append(&buf, in + run, length - run);
  // The size is taken before the terminating zero is appended, so *resultLength excludes it.
  const uint32_t total = buf.size;
  if (ok) ok = GrowBuf_Append(&buf, "", 1);
  if (!ok) {
    GrowBuf_Destroy(&buf);
    return nullptr;
  }
  if (resultLength) *resultLength = total;
  return static_cast<char*>(GrowBuf_Detach(&buf));
}
