#pragma once

// Random bytes from the operating system.

#include <cstddef>

// Fresh bytes from the operating system's cryptographic generator. False when it cannot be used; callers
// then fail whatever needed the bytes.
bool Random_CryptoBytes(size_t size, void* buffer);
// The same; the name the rest of the shared sources call.
bool Random_Bytes(size_t size, void* buffer);
