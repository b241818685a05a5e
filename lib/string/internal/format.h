#pragma once

// Pieces of the formatting engine shared by its source files; not for other code.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lib::string::internal {

constexpr size_t kMaxOutput = 2147483647;  // the result is an int

// Allocation sizes of allocating mode: the next multiple of 64 above the format's length (1 byte for an
// empty format), then the smallest multiple of the current allocation that holds what is needed.
inline size_t initialAllocation(size_t formatLength) {
  return formatLength == 0 ? 1 : (formatLength / 64 + 1) * 64;
}
inline size_t grownAllocation(size_t current, size_t needed) {
  return (needed + current - 1) / current * current;
}

// Where the output goes: a caller's fixed buffer (excess bytes only counted) or a growing allocation.
class Sink {
 public:
  // Fixed mode; size 0 stores nothing.
  void initFixed(char* buf, size_t size) {
    base_ = cur_ = buf;
    end_ = size ? buf + size - 1 : buf;
    hasRoom_ = size != 0;
  }
  // Allocating mode; false when memory runs out.
  bool initAlloc(size_t formatLength);

  void put(const char* s, size_t n) {
    if (static_cast<size_t>(end_ - cur_) >= n) {
      std::memcpy(cur_, s, n);
      cur_ += n;
    } else {
      putSlow(s, n);
    }
  }
  void putChar(char c) {
    if (cur_ < end_) {
      *cur_++ = c;
    } else {
      putSlow(&c, 1);
    }
  }
  void pad(char c, long n) {
    if (n <= 0) return;
    if (static_cast<size_t>(end_ - cur_) >= static_cast<size_t>(n)) {
      std::memset(cur_, c, n);
      cur_ += n;
    } else {
      padSlow(c, static_cast<size_t>(n));
    }
  }

  size_t length() const { return static_cast<size_t>(cur_ - base_) + dropped_; }
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }
  // Stores the NUL; returns the result of the call and hands over or frees an allocation.
  int finish(char** outbuf);

 private:
  void putSlow(const char* s, size_t n);
  void padSlow(char c, size_t n);
  bool grow(size_t extra);

  char* base_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;  // last byte kept for the NUL
  size_t dropped_ = 0;   // fixed mode: bytes that did not fit
  size_t allocated_ = 0;
  bool allocating_ = false;
  bool hasRoom_ = true;
  bool failed_ = false;
};

// Numeric values of the current locale, read once per call when first needed (the fields are valid once
// loaded is set).
struct LocaleNumeric {
  bool loaded = false;
  unsigned char pointLen;
  unsigned char sepLen;
  char point[5];
  char sep[5];
  const char* grouping;
  void load();
};

enum Flags : unsigned {
  kLeft = 1,        // -
  kPlus = 2,        // +
  kSpace = 4,       // ' '
  kAlt = 8,         // #
  kZero = 16,       // 0
  kGroup = 32,      // '
  kLongDouble = 64  // L on a floating conversion
};

// Digits with the locale's group separators, written backwards ending at end; returns the start.
char* groupDigitsBackwards(const char* digits, size_t n, char* end, const LocaleNumeric& loc);
// Number of bytes n digits take once grouped.
size_t groupedLength(size_t n, const LocaleNumeric& loc);

// Formats one floating conversion (e, E, f, F, g, G) into out.
void formatFloat(Sink& out, double value, char conv, unsigned flags, int width, int prec, LocaleNumeric& loc);

// Lays out one converted field: blanks, sign, prefix, zeros to width, zeros to precision, body, blanks.
inline void emitField(Sink& out, unsigned flags, int width, const char* sign, size_t signLen,
                      size_t precZeros, const char* body, size_t bodyLen) {
  long real = static_cast<long>(signLen + precZeros + bodyLen);
  long fill = width - real;
  if (fill > 0 && !(flags & (kLeft | kZero))) out.pad(' ', fill);
  if (signLen) out.put(sign, signLen);
  if (fill > 0 && (flags & (kLeft | kZero)) == kZero) out.pad('0', fill);
  if (precZeros) out.pad('0', static_cast<long>(precZeros));
  out.put(body, bodyLen);
  if (fill > 0 && (flags & kLeft)) out.pad(' ', fill);
}

}  // namespace lib::string::internal
