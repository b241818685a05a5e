// The package's byte layout: headers and entry records, their checks, and names as UTF-16.
#include "installer/bootstrapper/package/package_format.h"

#include <bzlib.h>
#include <locale.h>
#include <openssl/evp.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <stdexcept>

#include "platform/text/text.h"

namespace package {

// Hashes in one EVP_Digest call and throws when that fails or yields anything but 16 bytes, so no
// caller compares against an unset digest.
void md5Buffer(const void* data, size_t length, uint8_t digest[16]) {
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1 || size != 16)
    throw std::runtime_error("MD5 is not available");
}

HeaderBytes encodeHeader(const EntryHeader& header) {
  HeaderBytes b{};
  putU64(&b[0], header.entryLength);
  putU64(&b[8], header.flags);
  putU32(&b[16], header.chunkSize);
  putU64(&b[20], header.fileSize);
  // The digest covers all 44 bytes while its own bytes 28..43 are still zero from b{};
  // decodeHeader zeroes the same bytes to reproduce it.
  md5Buffer(b.data(), b.size(), &b[28]);
  return b;
}

std::optional<EntryHeader> decodeHeader(const uint8_t* bytes) {
  HeaderBytes b;
  std::memcpy(b.data(), bytes, kHeaderSize);
  // Zeroed in the local copy only, so the stored digest at bytes + 28 is still there to compare
  // and to keep in h.digest.
  std::memset(&b[28], 0, 16);
  uint8_t digest[16];
  md5Buffer(b.data(), b.size(), digest);
  if (std::memcmp(digest, bytes + 28, 16) != 0) return std::nullopt;
  EntryHeader h;
  h.entryLength = getU64(bytes);
  h.flags = getU64(bytes + 8);
  h.chunkSize = getU32(bytes + 16);
  h.fileSize = getU64(bytes + 20);
  std::memcpy(h.digest.data(), bytes + 28, 16);
  return h;
}

std::string checkHeaderFields(const EntryHeader& h, uint64_t position, uint64_t packageStart) {
  // Any bit but kFlagCompressed is refused.
  if (h.flags & ~kFlagCompressed) return "unknown flags " + std::to_string(h.flags);
  if (h.chunkSize == 0 || h.chunkSize > kChunkSize) return "chunk size " + std::to_string(h.chunkSize);
  if (h.entryLength < 4) return "entry length " + std::to_string(h.entryLength);
  // The entry lies just before `position`: with packageStart 100 and position 1100, entryLength
  // 1000 passes and 1001 fails. The first test keeps the subtraction from wrapping.
  if (position < packageStart || h.entryLength > position - packageStart)
    return "entry length " + std::to_string(h.entryLength) + " reaches before the package start";
  return {};
}

std::string checkEntryLayout(const EntryHeader& h, uint64_t nameUnits) {
  // Checked here too: a header that skipped checkHeaderFields must not divide by zero.
  if (h.chunkSize == 0) return "chunk size 0";
  if (nameUnits > kMaxNameUnits) return "name length " + std::to_string(nameUnits);
  // nameUnits is at most 32767 here, so this cannot overflow.
  const uint64_t nameRecord = 4 + 2 * nameUnits;
  if (nameRecord > h.entryLength) return "name length " + std::to_string(nameUnits) + " exceeds the entry";
  const uint64_t data = h.entryLength - nameRecord;
  // Rounds up: fileSize 2,500,000 with chunkSize 1,048,576 gives 2 full blocks plus 1 partial, 3
  // blocks.
  const uint64_t blocks = h.fileSize / h.chunkSize + (h.fileSize % h.chunkSize ? 1 : 0);
  // Every block needs at least its 4-byte prefix, so a huge fileSize is refused before the exact
  // checks below.
  if (blocks > data / 4)
    return "file size " + std::to_string(h.fileSize) + " needs more blocks than the entry holds";
  // Uncompressed, the bytes are exact: 3 blocks of a 2,500,000-byte file need 12 + 2,500,000 =
  // 2,500,012.
  if (!(h.flags & kFlagCompressed) && data != 4 * blocks + h.fileSize)
    return "stored bytes " + std::to_string(data) + " do not match file size " + std::to_string(h.fileSize);
  if ((h.flags & kFlagCompressed) && data > blocks * (4 + uint64_t(kCompressBound)))
    return "stored bytes " + std::to_string(data) + " exceed the block bound";
  return {};
}

namespace {

std::u32string toUtf32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // decodeUtf8 moves i past each sequence it reads; the loop never advances i itself.
  for (size_t i = 0; i < s.size();) out += platform::text::decodeUtf8(s, i);
  return out;
}

locale_t utf8Locale() {
  // Made once per process and kept; newlocale may return null, which lowerName checks.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

}  // namespace

size_t utf16Length(std::string_view utf8Name) {
  return platform::text::utf8ToUtf16(utf8Name).size();
}

std::string encodeNameRecord(std::string_view utf8Name) {
  const std::string units = platform::text::utf8ToUtf16le(utf8Name);
  std::string out(4, '\0');
  // The count is in units, not bytes: "ab" gives 4 bytes of units, count 2, an 8-byte record.
  putU32(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(units.size() / 2));
  return out + units;
}

std::optional<std::string> decodeName(const uint8_t* bytes, size_t units) {
  std::string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    // `bytes` must hold 2 * units bytes; each unit is read little-endian.
    char32_t u = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate as the last unit has no partner and fails.
      if (i + 1 >= units) return std::nullopt;
      const char32_t lo = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    platform::text::appendUtf8(out, u);
  }
  return out;
}

std::string lowerName(std::string_view utf8Name) {
  std::string out;
  out.reserve(utf8Name.size());
  locale_t loc = utf8Locale();
  for (char32_t c : toUtf32(utf8Name)) {
    // ASCII is lowered without the locale; other characters are lowered only when the locale
    // exists, else kept as they are.
    if (c < 0x80)
      c = static_cast<char32_t>(platform::text::asciiLower(static_cast<char>(c)));
    else if (loc)
      c = char32_t(towlower_l(wint_t(c), loc));
    platform::text::appendUtf8(out, c);
  }
  return out;
}

std::string fileNamePart(std::string_view path) {
  // "a/b\\c.txt" gives "c.txt"; a path ending in a separator gives "".
  const size_t p = path.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

bool isSafeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char32_t c : toUtf32(name)) {
    // Refuses C0 and C1 controls, DEL and U+FFFD as well as separators.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == U'\uFFFD')
      return false;
  }
  return true;
}

int compressBlock(const uint8_t* in, size_t length, std::vector<uint8_t>& out) {
  // bzip2's own bound for the output (1% and 600 bytes over the input), so a small block does not
  // allocate and clear a whole chunk's worth.
  const size_t bound = std::min<size_t>(kCompressBound, length + length / 100 + 600);
  out.resize(bound);
  // In, the room in `out`; out, the bytes bzip2 wrote.
  unsigned int outLen = static_cast<unsigned int>(bound);
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &outLen,
                                          const_cast<char*>(reinterpret_cast<const char*>(in)),
                                          static_cast<unsigned int>(length), 9, 0, 30);
  // On failure `out` is left empty and only the code tells why.
  out.resize(rc == BZ_OK ? outLen : 0);
  return rc;
}

int decompressBlock(const uint8_t* in, size_t length, size_t capacity, std::vector<uint8_t>& out) {
  // Each thread decompresses into one buffer of its own, kept between blocks: a fresh chunk-sized buffer
  // per block cost more than the decompression of small entries.
  thread_local std::vector<uint8_t> scratch;
  // The buffer only grows, so it stays as large as the largest capacity asked for on this thread.
  if (scratch.size() < capacity) scratch.resize(capacity);
  // A stream that would decode to more than `capacity` bytes fails rather than growing the buffer.
  unsigned int outLen = static_cast<unsigned int>(capacity);
  const int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(scratch.data()), &outLen,
                                            const_cast<char*>(reinterpret_cast<const char*>(in)),
                                            static_cast<unsigned int>(length), 0, 0);
  if (rc == BZ_OK)
    out.assign(scratch.begin(), scratch.begin() + outLen);
  else
    out.clear();
  return rc;
}

}  // namespace package
