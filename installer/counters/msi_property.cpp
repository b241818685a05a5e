// Installer properties read for the counter actions, as UTF-8.
#include "installer/counters/msi_property.h"

#include <cstring>
#include <vector>

#include "installer/counters/install_log.h"
#include "lib/misc/mem.h"
#include "lib/unicode/codeset_utf8.h"
#include "platform/msi/msi_session.h"
#include "platform/system/error_codes.h"

namespace {

using namespace platform::system;

// ERROR_NO_UNICODE_TRANSLATION: the installer handed out text that is not UTF-16.
constexpr uint32_t kErrorNoUnicodeTranslation = 1113;

}  // namespace

uint32_t Msi_GetPropertyUtf8(uint32_t install, const char* name, char* buffer, uint32_t* size) {
  // buffer may be null only together with *size 0, which makes the call a pure size query.
  if (!name || !size || (!buffer && *size > 0)) return kErrorInvalidParameter;
  char* name16 = nullptr;
  size_t name16Bytes = 0;
  // The name travels as UTF-16LE. A name that cannot be converted counts as an invalid parameter.
  if (!CodeSet_Utf8ToUtf16le(name, std::strlen(name), &name16, &name16Bytes)) return kErrorInvalidParameter;

  // One unit larger than the capacity handed to the installer, zero-filled.
  std::vector<char16_t> wide(static_cast<size_t>(*size) + 1, 0);
  uint32_t units = *size;
  uint32_t r = MsiGetPropertyW(install, reinterpret_cast<const char16_t*>(name16), wide.data(), &units);
  Mem_Free(name16);

  if (r == kErrorSuccess) {
    // Clamps the count to the buffer, so the conversion never reads past it.
    if (units >= wide.size()) units = static_cast<uint32_t>(wide.size() - 1);
    char* utf8 = nullptr;
    size_t length = 0;
    // Text that is not UTF-16 fails the read; the process goes on.
    if (!CodeSet_Utf16leToUtf8(reinterpret_cast<const char*>(wide.data()), size_t{units} * 2, &utf8,
                               &length)) {
      if (buffer && *size > 0) buffer[0] = '\0';
      return kErrorNoUnicodeTranslation;
    }
    // The UTF-8 form can be longer than the unit count: "é" is one unit but two bytes, so *size 1
    // returns 234 with 2. When the length equals *size, the bytes are copied with no terminator.
    if (length > *size) {
      *size = static_cast<uint32_t>(length);
      r = kErrorMoreData;
    } else {
      if (length > 0) std::memcpy(buffer, utf8, length);
      if (length < *size) buffer[length] = '\0';
      *size = static_cast<uint32_t>(length);
    }
    Mem_Free(utf8);
  } else if (r == kErrorMoreData) {
    // Four bytes a unit hold the UTF-8 form of any UTF-16 text.
    *size = units * 4;
  }
  return r;
}

// The first call, with *size 0, only asks for the size. An empty value succeeds right away and is
// logged as empty.
std::string Msi_GetPropertyString(uint32_t install, const char* name) {
  std::string value;
  uint32_t size = 0;
  char empty[1] = {'\0'};
  const uint32_t r = Msi_GetPropertyUtf8(install, name, empty, &size);
  if (r == kErrorMoreData) {
    // One byte more than the size passed to the call, and zero-filled, so the text stays
    // terminated even when the value fills the whole buffer. For "abc", the first call asks for 12
    // bytes, this buffer holds 13, and 3 bytes plus a NUL are written.
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    if (Msi_GetPropertyUtf8(install, name, buffer.data(), &size) == kErrorSuccess) {
      value = buffer.data();
      InstallLog_Printf("Getting Property %s = %s", name, value.c_str());
    } else {
      InstallLog_Printf("Failed to get property %s", name);
    }
  } else if (r == kErrorSuccess) {
    InstallLog_Printf("Getting Property %s = %s", name, value.c_str());
  } else {
    InstallLog_Printf("MsiGetProperty failed for property %s", name);
  }
  return value;
}
