#pragma once

// The installer's side of a custom action: install sessions with their properties, and the property call
// that actions make. Sessions live in one table per process (this library is shared, so a host program and
// the action libraries it loads see the same table). Property names are case-sensitive; values are kept as
// UTF-16, as the installer keeps them.
//
// MsiGetPropertyW follows the installer's contract. `valueLength` holds the buffer's capacity in UTF-16
// units, terminator included, and receives the value's length in units without it:
//   0   the value and its terminator were stored (a property that is not set reads as empty); an empty
//       value is a success even at capacity 0, since nothing needs to be stored
//   234 the buffer is too small (or null): the value's length is returned, the buffer holds as much of the
//       value as fits, terminated
//   6   the handle names no open session
//   87  the name or `valueLength` is null

#include <cstdint>
#include <string>
#include <string_view>

extern "C" uint32_t MsiGetPropertyW(uint32_t install, const char16_t* name, char16_t* value,
                                    uint32_t* valueLength);

namespace platform::msi {

using MsiHandle = uint32_t;

inline constexpr uint32_t kMsiErrorInvalidHandle = 6;
inline constexpr uint32_t kMsiErrorInvalidParameter = 87;
inline constexpr uint32_t kMsiErrorMoreData = 234;

// A new session without properties; never 0.
MsiHandle openSession();
// False when the handle names no open session.
bool closeSession(MsiHandle session);

// Sets (replaces) a property. The UTF-16 form stores the units as given, unpaired surrogates included,
// as the installer may hand them out; the UTF-8 form converts (a malformed byte becomes U+FFFD).
bool setProperty(MsiHandle session, std::u16string_view name, std::u16string_view value);
bool setPropertyUtf8(MsiHandle session, std::string_view name, std::string_view value);

}  // namespace platform::msi
