#pragma once

#include <cstddef>
#include <cstdint>

namespace kxdrtest {

// Decodes data with a descriptor covering every Kxdr feature. Whatever decodes must encode, decode again
// to the same bytes and release every structure it made; a refused input must leave nothing behind. A
// broken rule aborts the process. Returns the decoding status.
int decodeAndCheck(const uint8_t* data, size_t size);

}  // namespace kxdrtest
