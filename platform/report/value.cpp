// Field values: text, number, truth value and font, and the conversions among them.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/report/internal/names.h"
#include "platform/report/types.h"

namespace platform::report {

using namespace internal;

namespace {

// Zero, including negative zero (since -0 == 0), prints as "0". The 64-byte buffer holds any
// shortest form of a float or a double.
std::string numberText(double v) {
  if (v == 0) return "0";
  char buf[64];
  // Values that came from single-precision geometry print as the single they are ("1648.387").
  float f = static_cast<float>(v);
  std::to_chars_result r = (static_cast<double>(f) == v) ? std::to_chars(buf, buf + sizeof buf, f)
                                                         : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Blanks and tabs around the text are dropped, and one leading '+' is skipped because from_chars
// accepts only '-'. The whole remainder must parse: " 12.5 " gives 12.5, while "12abc", "" and
// all-blank text return false.
bool parseNumber(std::string_view s, double* out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

std::string Value::toString() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* d = std::get_if<double>(&v_)) return numberText(*d);
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? "True" : "False";
  if (const auto* f = std::get_if<Font>(&v_)) return f->name;
  return {};
}

double Value::toNumber() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // True converts to -1, not 1; False and an empty value give 0.
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? -1.0 : 0.0;
  if (std::holds_alternative<std::monostate>(v_)) return 0.0;
  if (const auto* s = std::get_if<std::string>(&v_)) {
    double v = 0;
    if (parseNumber(*s, &v)) return v;
  }
  throw ReportError(errors::kTypeMismatch, "Type mismatch");
}

bool Value::toBool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  if (const auto* s = std::get_if<std::string>(&v_)) {
    if (sameName(*s, "true")) return true;
    if (sameName(*s, "false")) return false;
  }
  // Anything else falls through to the number: "0" is false, "2" is true and an empty value is
  // false. A font or non-numeric text throws kTypeMismatch.
  return toNumber() != 0.0;
}

const Font& Value::toFont() const {
  if (const auto* f = std::get_if<Font>(&v_)) return *f;
  throw ReportError(errors::kTypeMismatch, "Type mismatch");
}

// Non-finite values and values beyond ±9e18 are refused, so the final cast stays within long long.
// Ties go to the even neighbour: 2.5 floors to 2 with diff 0.5, and 2 is even, so 2; 3.5 becomes
// 4; -2.5 floors to -3, which is odd, so -2.
long long roundHalfEven(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 9.0e18) throw ReportError(errors::kOverflow, "Overflow");
  double fl = std::floor(v);
  double diff = v - fl;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(fl, 2.0) != 0.0)) fl += 1.0;
  return static_cast<long long>(fl);
}

std::int16_t toInt16(double v) {
  long long r = roundHalfEven(v);
  // Rounding comes first, so 32767.4 passes as 32767, while 32767.5 rounds to 32768 and overflows.
  if (r < -32768 || r > 32767) throw ReportError(errors::kOverflow, "Overflow");
  return static_cast<std::int16_t>(r);
}

}  // namespace platform::report
