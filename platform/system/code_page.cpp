// Windows code pages: text converted to and from UTF-8 through iconv.
#include "platform/system/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/text/text.h"

namespace platform::system {

namespace {

class Converter {
 public:
  Converter(const char* to, const std::string& from) : cd_(iconv_open(to, from.c_str())) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("unknown code page: " + from);
  }
  Converter(const std::string& to, const char* from) : cd_(iconv_open(to.c_str(), from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("unknown code page: " + to);
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts as much as possible; on an invalid or unconvertible sequence returns with errno set.
  std::size_t step(const char*& in, std::size_t& inLeft, std::string& out) {
    char buf[16384];
    char* outp = buf;
    std::size_t outLeft = sizeof buf;
    char* inp = const_cast<char*>(in);
    std::size_t r = iconv(cd_, &inp, &inLeft, &outp, &outLeft);
    int saved = errno;
    in = inp;
    out.append(buf, static_cast<std::size_t>(outp - buf));
    errno = saved;
    return r;
  }

  void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

  // Converts `size` bytes to the end, then writes what the converter still holds (some code pages keep a
  // letter back to combine it with a following accent); an undefined or cut-off sequence becomes U+FFFD
  // per bad byte.
  void convert(const char* in, std::size_t left, std::string& out) {
    while (left > 0) {
      if (step(in, left, out) != static_cast<std::size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      out.append("\xEF\xBF\xBD");
      ++in;
      --left;
      reset();
    }
    char buf[64];
    char* outp = buf;
    std::size_t outLeft = sizeof buf;
    iconv(cd_, nullptr, nullptr, &outp, &outLeft);
    out.append(buf, static_cast<std::size_t>(outp - buf));
  }

 private:
  iconv_t cd_;
};

// The first byte above 0x7F in [p, end), or end; eight bytes at a time.
const char* firstHighByte(const char* p, const char* const end) {
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

bool isAscii(std::string_view s) {
  return isAsciiText(s);
}

}  // namespace

bool isKnownCodePage(const std::string& codePage) {
  if (codePage.empty()) return false;
  for (auto [to, from] : {std::pair{"UTF-8", codePage.c_str()}, std::pair{codePage.c_str(), "UTF-8"}}) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
  }
  return true;
}

bool isAsciiText(std::string_view s) {
  // Any high bit set means a non-ASCII byte. Blocks of 4 KiB without an exit inside, so the compiler can
  // take the block in vector registers; a non-ASCII text stops at the block that shows it.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::size_t kBlock = 4096;
  std::size_t i = 0;
  for (; i + kBlock <= s.size(); i += kBlock) {
    std::uint64_t acc[4] = {0, 0, 0, 0};
    for (std::size_t j = 0; j < kBlock; j += 32) {
      for (std::size_t k = 0; k < 4; ++k) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i + j + 8 * k, 8);
        acc[k] |= w;
      }
    }
    if ((acc[0] | acc[1] | acc[2] | acc[3]) & kHigh) return false;
  }
  std::uint64_t acc = 0;
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & kHigh) == 0;
}

std::string toUtf8(std::string_view bytes, const std::string& codePage) {
  Converter cv("UTF-8", codePage);
  if (isAscii(bytes)) return std::string(bytes);  // every code page we read is ASCII-compatible
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  // Only the lines holding a byte above 0x7F go through the converter; the others read the same in every
  // code page we accept. CR and LF are never part of a multi-byte character, so a line converts alone.
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin;
  while (p < end) {
    const char* high = firstHighByte(p, end);
    if (high == end) {
      out.append(p, end);
      break;
    }
    const char* lineStart = high;
    while (lineStart > p && lineStart[-1] != '\r' && lineStart[-1] != '\n') --lineStart;
    out.append(p, lineStart);
    const char* lineEnd = high;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
    cv.convert(lineStart, static_cast<std::size_t>(lineEnd - lineStart), out);
    p = lineEnd;
  }
  return out;
}

std::string fromUtf8(std::string_view utf8, const std::string& codePage) {
  Converter cv(codePage, "UTF-8");
  if (isAscii(utf8)) return std::string(utf8);
  std::string out;
  const char* in = utf8.data();
  std::size_t left = utf8.size();
  while (left > 0) {
    if (cv.step(in, left, out) != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // One '?' for a character the code page lacks, or for each byte of a malformed sequence.
    out.push_back('?');
    std::size_t skip = 0;
    platform::text::decodeUtf8(std::string_view(in, left), skip);
    in += skip;
    left -= skip;
    cv.reset();
  }
  return out;
}

std::string toFixedWidth(std::string_view utf8, const std::string& codePage, std::size_t width) {
  std::string encoded = fromUtf8(utf8, codePage);
  if (encoded.size() > width) {
    // Cut whole characters from the end until the encoding fits, so no double-byte character is split.
    // Every character takes at least one byte, so at most `width` characters can fit.
    std::string_view fit = platform::text::firstCodePoints(utf8, width);
    encoded = fromUtf8(fit, codePage);
    while (encoded.size() > width && !fit.empty()) {
      fit = platform::text::cutToBytes(fit, fit.size() - 1);
      encoded = fromUtf8(fit, codePage);
    }
  }
  encoded.resize(width, ' ');
  return encoded;
}

}  // namespace platform::system
