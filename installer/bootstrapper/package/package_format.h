#pragma once

// The on-disk layout of a package entry: name record, data blocks, 44-byte header protected by MD5.
// Everything here is pure byte work, shared by the reader, the writer and the tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace package {

inline constexpr uint32_t kChunkSize = 1048576;      // file bytes in one block
inline constexpr uint32_t kCompressBound = 1070147;  // largest stored block the writer produces
inline constexpr size_t kHeaderSize = 44;
inline constexpr uint64_t kFlagCompressed = 1;
inline constexpr uint32_t kMaxNameUnits = 32767;  // longest name a reader accepts (UTF-16 units)

struct EntryHeader {
  uint64_t entryLength = 0;  // name record plus all blocks
  uint64_t flags = 0;
  uint32_t chunkSize = kChunkSize;
  uint64_t fileSize = 0;
  std::array<uint8_t, 16> digest{};
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

// MD5 (RFC 1321) of a buffer.
void md5Buffer(const void* data, size_t length, uint8_t digest[16]);

// Serialises the header and fills in its digest.
HeaderBytes encodeHeader(const EntryHeader& header);
// Parses 44 bytes; nullopt when the digest does not match.
std::optional<EntryHeader> decodeHeader(const uint8_t* bytes);

// Why a header that passed its digest still cannot describe an entry at `position`; empty when it can.
// `packageStart` is the first byte an entry may occupy.
std::string checkHeaderFields(const EntryHeader& header, uint64_t position, uint64_t packageStart);
// Why the blocks the header promises cannot fit beside a name of `nameUnits` units; empty when they can.
std::string checkEntryLayout(const EntryHeader& header, uint64_t nameUnits);

// Name record: u32 unit count, then the name in UTF-16LE. Names are UTF-8 inside the program.
std::string encodeNameRecord(std::string_view utf8Name);
// Decodes UTF-16LE units; nullopt for unpaired surrogates.
std::optional<std::string> decodeName(const uint8_t* bytes, size_t units);
// Number of UTF-16 units the name takes in a name record.
size_t utf16Length(std::string_view utf8Name);

// Lower-cases a name (full Unicode simple case mapping) as entry names are compared.
std::string lowerName(std::string_view utf8Name);
// The text after the last slash or backslash.
std::string fileNamePart(std::string_view path);
// True when the name can be written as one file inside a folder: not empty, not "." or "..",
// no slash, backslash or control character.
bool isSafeFileName(std::string_view name);

// One bzip2 stream per block: block size 9, verbosity 0, work factor 30. Returns the bzip2 result code.
int compressBlock(const uint8_t* in, size_t length, std::vector<uint8_t>& out);
// Decompresses one stream into at most `capacity` bytes; returns the bzip2 result code.
int decompressBlock(const uint8_t* in, size_t length, size_t capacity, std::vector<uint8_t>& out);

inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t getU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace package
