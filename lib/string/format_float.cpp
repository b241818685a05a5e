// Floating conversions of the formatting engine. Digits come from the standard library's exact decimal
// conversion (correctly rounded, ties to even); trailing zeros beyond the exact expansion are padded here.
#include <charconv>
#include <cmath>

#include "lib/string/internal/format.h"

namespace lib::string::internal {

namespace {

// No double needs more than 767 significant or 1074 fractional digits to be written exactly.
constexpr int kMaxSignificant = 800;
// Any precision above these caps is requested from to_chars at the cap, and the remaining digits
// are added as zero runs, because the exact expansion has already ended before them.
constexpr int kMaxFraction = 1074;

// Keeping zeros as a null-text run lets a huge precision be written by padding, with no buffer
// that large.
struct Piece {
  const char* text;  // null: a run of zeros
  size_t len;
};

// Collects a field's pieces before anything is written, so the total length is known for width
// padding. Pieces point into the caller's buffers, which must outlive emit.
class Pieces {
 public:
  void add(const char* text, size_t len) {
    // An empty piece is not stored, yet it is still counted; no conversion here adds more than
    // five pieces.
    if (len) items_[count_++] = Piece{text, len};
    total_ += len;
  }
  void zeros(size_t len) { add(nullptr, len); }
  size_t total() const { return total_; }

  void emit(Sink& out, unsigned flags, int width, char sign) const {
    size_t signLen = sign ? 1 : 0;
    // The fill is signed, so a field already wider than width gives a negative fill and no
    // padding; for example width 8, sign '-' and total 4 give a fill of 3.
    long fill = static_cast<long>(width) - static_cast<long>(signLen + total_);
    if (fill > 0 && !(flags & (kLeft | kZero))) out.pad(' ', fill);
    if (sign) out.putChar(sign);
    // Zero padding (0 without -) goes after the sign, so -1.5 in %07.1f becomes '-0001.5'.
    if (fill > 0 && (flags & (kLeft | kZero)) == kZero) out.pad('0', fill);
    for (int i = 0; i < count_; ++i) {
      if (items_[i].text) {
        out.put(items_[i].text, items_[i].len);
      } else {
        out.pad('0', static_cast<long>(items_[i].len));
      }
    }
    // The - flag wins over 0, so the blanks follow the text.
    if (fill > 0 && (flags & kLeft)) out.pad(' ', fill);
  }

 private:
  Piece items_[10];
  int count_ = 0;
  size_t total_ = 0;
};

// Significant digits of v (not negative): 1 + fracDigits digits (capped) into digits; returns their number
// and sets exp10 to the decimal exponent of the first digit.
int significantDigits(double v, int fracDigits, char* digits, int& exp10) {
  char buf[kMaxSignificant + 16];
  int frac = fracDigits < kMaxSignificant ? fracDigits : kMaxSignificant;
  // With frac 2, 1234.5 becomes '1.23e+03' (ties to even), which gives the digits '123' and exp10
  // 3; precision 0 writes no point, so only one digit is stored.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, frac);
  const char* p = buf;
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  bool negative = *p++ == '-';
  int e = 0;
  while (p < r.ptr) e = e * 10 + (*p++ - '0');
  exp10 = negative ? -e : e;
  // n is 1 + frac after the cap.
  return n;
}

// The exponent gets at least two digits and a third only from 100 up, for example e-05 and e+308;
// buf must live until emit because the piece points into it.
void appendExponent(Pieces& pieces, char* buf, char letter, int exp10) {
  char* p = buf;
  *p++ = letter;
  *p++ = exp10 < 0 ? '-' : '+';
  unsigned e = exp10 < 0 ? static_cast<unsigned>(-exp10) : static_cast<unsigned>(exp10);
  if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
  *p++ = static_cast<char>('0' + e / 10 % 10);
  *p++ = static_cast<char>('0' + e % 10);
  pieces.add(buf, static_cast<size_t>(p - buf));
}

// Integer part, grouped when asked.
void appendInteger(Pieces& pieces, const char* digits, size_t n, unsigned flags, const LocaleNumeric& loc,
                   char* groupBuf, size_t groupBufSize) {
  // A single digit never takes a separator.
  if ((flags & kGroup) && n > 1) {
    char* end = groupBuf + groupBufSize;
    char* start = groupDigitsBackwards(digits, n, end, loc);
    pieces.add(start, static_cast<size_t>(end - start));
  } else {
    pieces.add(digits, n);
  }
}

}  // namespace

void formatFloat(Sink& out, double v, char conv, unsigned flags, int width, int prec, LocaleNumeric& loc) {
  char sign = 0;
  // signbit is also set for -0.0, so it prints with '-'.
  if (std::signbit(v)) {
    sign = '-';
    v = -v;
  } else if (flags & kPlus) {
    sign = '+';
  } else if (flags & kSpace) {
    sign = ' ';
  }
  const bool upper = conv == 'E' || conv == 'F' || conv == 'G';
  Pieces pieces;

  if (!std::isfinite(v)) {
    // The precision is ignored; the 0 flag pads like any number.
    const char* text = std::isnan(v) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    pieces.add(text, 3);
    pieces.emit(out, flags, width, sign);
    return;
  }
  // The locale is read only for finite values, and only once per LocaleNumeric, because load sets
  // loaded.
  if (!loc.loaded) loc.load();
  const bool alt = flags & kAlt;
  char groupBuf[1600];
  char expBuf[8];

  if (conv == 'f' || conv == 'F') {
    int p = prec < 0 ? 6 : prec;
    int frac = p < kMaxFraction ? p : kMaxFraction;
    char buf[kMaxFraction + 400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, frac);
    // to_chars writes the integer digits, then, when frac is nonzero, a '.' and frac digits; for
    // example 1234.5 with frac 2 gives '1234.50', so intLen = 7 - 1 - 2 = 4.
    size_t intLen = frac ? static_cast<size_t>(r.ptr - buf) - 1 - static_cast<size_t>(frac)
                         : static_cast<size_t>(r.ptr - buf);
    appendInteger(pieces, buf, intLen, flags, loc, groupBuf, sizeof groupBuf);
    // The locale's radix replaces the '.' from to_chars; with # it appears even at precision 0.
    if (p || alt) pieces.add(loc.point, loc.pointLen);
    pieces.add(buf + intLen + 1, static_cast<size_t>(frac));
    // These zeros are exact, since a double has no fraction digits past kMaxFraction.
    pieces.zeros(static_cast<size_t>(p - frac));
    pieces.emit(out, flags, width, sign);
    return;
  }

  char digits[kMaxSignificant + 2];
  char intBuf[kMaxSignificant + 2];
  int exp10 = 0;
  if (conv == 'e' || conv == 'E') {
    int p = prec < 0 ? 6 : prec;
    int n = significantDigits(v, p, digits, exp10);
    pieces.add(digits, 1);
    if (p || alt) pieces.add(loc.point, loc.pointLen);
    pieces.add(digits + 1, static_cast<size_t>(n - 1));
    // This is zero unless significantDigits capped the precision.
    pieces.zeros(static_cast<size_t>(p - (n - 1)));
    appendExponent(pieces, expBuf, upper ? 'E' : 'e', exp10);
    pieces.emit(out, flags, width, sign);
    return;
  }

  // g, G: P significant digits; the f form when -4 <= X < P.
  int p = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
  // P - 1 fraction digits in scientific form give P rounded digits, so the form is chosen from the
  // exponent after rounding; for example 9.9996 with P 4 rounds to 1.000e+01, X is 1, and the f
  // form gives '10'.
  int n = significantDigits(v, p - 1, digits, exp10);
  if (!alt) {
    while (n > 1 && digits[n - 1] == '0') --n;
  }
  if (exp10 < -4 || exp10 >= p) {
    pieces.add(digits, 1);
    // With #, no zeros were stripped, so all P - 1 fraction digits stay.
    size_t frac = alt ? static_cast<size_t>(p - 1) : static_cast<size_t>(n - 1);
    if (frac || alt) pieces.add(loc.point, loc.pointLen);
    pieces.add(digits + 1, static_cast<size_t>(n - 1));
    pieces.zeros(frac - static_cast<size_t>(n - 1));
    appendExponent(pieces, expBuf, upper ? 'E' : 'e', exp10);
  } else if (exp10 >= 0) {
    // The integer part has X + 1 digits, and zeros stand in where the digits run out; for example
    // 1.5e5 with P 6 has digits '15' and X 5, which gives '150000'.
    size_t intLen = static_cast<size_t>(exp10) + 1;
    size_t have = static_cast<size_t>(n) < intLen ? static_cast<size_t>(n) : intLen;
    // The integer part is built contiguously, so appendInteger can group it.
    std::memcpy(intBuf, digits, have);
    std::memset(intBuf + have, '0', intLen - have);
    appendInteger(pieces, intBuf, intLen, flags, loc, groupBuf, sizeof groupBuf);
    size_t fracHave = static_cast<size_t>(n) > intLen ? static_cast<size_t>(n) - intLen : 0;
    // With #, the fraction makes up P significant digits in total.
    size_t frac = alt ? static_cast<size_t>(p) - intLen : fracHave;
    if (frac || alt) pieces.add(loc.point, loc.pointLen);
    pieces.add(digits + intLen, fracHave);
    pieces.zeros(frac - fracHave);
  } else {
    // For -4 <= X < 0, the output is '0', the point, -X - 1 zeros, then the digits; for example
    // 0.00123 gives X -3, lead 2 and '0.00123'.
    pieces.add("0", 1);
    size_t lead = static_cast<size_t>(-exp10 - 1);
    size_t frac = alt ? lead + static_cast<size_t>(p) : lead + static_cast<size_t>(n);
    pieces.add(loc.point, loc.pointLen);
    pieces.zeros(lead);
    pieces.add(digits, static_cast<size_t>(n));
    pieces.zeros(frac - lead - static_cast<size_t>(n));
  }
  pieces.emit(out, flags, width, sign);
}

}  // namespace lib::string::internal
