// Random bytes from the system's cryptographic source.
#include "lib/misc/random.h"

#include <sys/random.h>

#include <cerrno>

bool Random_CryptoBytes(size_t size, void* buffer) {
  auto* out = static_cast<unsigned char*>(buffer);
  // getrandom may return fewer bytes than asked for large requests or when a signal arrives.
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Random_Bytes(size_t size, void* buffer) {
  return Random_CryptoBytes(size, buffer);
}
