#pragma once

// Print and picture files travel enciphered. The format is our own (see README.md, "Print-file cipher"):
//
//   "TVKC" | version 1 | 3 zero bytes | 12-byte nonce | ciphertext | 16-byte tag
//
// AES-128-GCM over the whole plaintext, the 8-byte header as additional data, the key derived from the job's
// key number with SHA-256. Deciphering happens in memory only: the plaintext never touches the disk, and a
// file whose tag does not verify is refused.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::decipher {

struct Result {
  bool ok = false;
  std::string data;   // the plaintext when ok
  std::string error;  // one line saying why not, when !ok
};

// Largest file enciphered or deciphered.
inline constexpr std::uint64_t kMaxFileSize = 1ull << 30;

Result decipherBuffer(std::string_view enciphered, std::int32_t keyNumber);
// Throws std::runtime_error when the cipher library fails (never for ordinary input).
std::string encipherBuffer(std::string_view plain, std::int32_t keyNumber);

// Reads a regular file (symlinks refused) and deciphers it into memory; the file is left as it is. The
// header is checked before anything else is read, and a file whose plaintext would pass `maxPlainSize`
// bytes (or kMaxFileSize) is refused unread.
Result decipherFile(const std::string& path, std::int32_t keyNumber,
                    std::uint64_t maxPlainSize = kMaxFileSize);
// Enciphers the regular file `in` into a new file `out` (created 0600; an existing `out` is refused).
bool encipherFile(const std::string& in, const std::string& out, std::int32_t keyNumber, std::string* error);

// True when the bytes start with the format's header (a cheap test before trying the key).
bool looksEnciphered(std::string_view data);

}  // namespace platform::decipher
