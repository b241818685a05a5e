#pragma once

// Installer properties read as UTF-8.

#include <cstdint>
#include <string>

// Installer properties as UTF-8, read through the installer's UTF-16 property call.

// The value, or empty when it cannot be read; one log line either way.
std::string Msi_GetPropertyString(uint32_t install, const char* name);
// The installer's result: 0 with the value in `buffer` (NUL-terminated when shorter than *size) and its
// length in *size; 234 with the bytes needed in *size; 1113 when the installer's value is not valid UTF-16;
// the installer's error otherwise.
uint32_t Msi_GetPropertyUtf8(uint32_t install, const char* name, char* buffer, uint32_t* size);
