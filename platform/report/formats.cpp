// Number, currency and date formats of report fields, in the locale's separators.
#include "platform/report/formats.h"

#include <QLocale>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include "platform/report/internal/names.h"
#include "platform/system/locale_info.h"
#include "platform/text/text.h"

namespace platform::report {

using namespace internal;

namespace {

// The currency range, +-922,337,203,685,477.5807 in ten-thousandths: symmetric, so the one 64-bit value past
// its negative end is out of it too. Every amount is held to it, whether read, summed or multiplied.
bool inCurrencyRange(__int128 units) {
  constexpr __int128 top = std::numeric_limits<std::int64_t>::max();
  return units >= -top && units <= top;
}

FormatContext& context() {
  static FormatContext ctx;
  return ctx;
}

// A decimal number as digits: sign, integer digits (no leading zeros but "0"), fraction digits.
struct Decimal {
  bool negative = false;
  std::string intPart = "0";
  std::string fracPart;
};

Decimal decimalOf(double v) {
  Decimal d;
  if (!std::isfinite(v)) return d;
  d.negative = v < 0;
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed);
  std::string s(buf, r.ptr);
  std::size_t dot = s.find('.');
  d.intPart = s.substr(0, dot);
  if (dot != std::string::npos) d.fracPart = s.substr(dot + 1);
  return d;
}

Decimal fromCurrency(Currency c) {
  Decimal d;
  unsigned long long u = c.units < 0 ? 0ULL - static_cast<unsigned long long>(c.units)
                                     : static_cast<unsigned long long>(c.units);
  d.negative = c.units < 0;
  d.intPart = std::to_string(u / 10000);
  std::string f = std::to_string(u % 10000);
  d.fracPart = std::string(4 - f.size(), '0') + f;
  return d;
}

// Rounds to `places` fraction digits, halves away from zero (the number formats' rule).
void roundTo(Decimal& d, std::size_t places) {
  if (d.fracPart.size() <= places) {
    d.fracPart.append(places - d.fracPart.size(), '0');
    return;
  }
  bool up = d.fracPart[places] >= '5';
  d.fracPart.resize(places);
  if (!up) return;
  std::string all = d.intPart + d.fracPart;
  int i = static_cast<int>(all.size()) - 1;
  while (i >= 0 && all[i] == '9') all[i--] = '0';
  if (i < 0)
    all.insert(all.begin(), '1');
  else
    ++all[i];
  d.intPart = all.substr(0, all.size() - places);
  d.fracPart = all.substr(all.size() - places);
}

bool isZero(const Decimal& d) {
  return d.intPart.find_first_not_of('0') == std::string::npos &&
         d.fracPart.find_first_not_of('0') == std::string::npos;
}

void multiplyBy100(Decimal& d) {
  std::string f = d.fracPart;
  f.append(f.size() < 2 ? 2 - f.size() : 0, '0');
  d.intPart += f.substr(0, 2);
  d.fracPart = f.substr(2);
  std::size_t nz = d.intPart.find_first_not_of('0');
  d.intPart = nz == std::string::npos ? "0" : d.intPart.substr(nz);
}

// The size of the group `index` places left of the decimal point (0: no more groups).
int groupSize(const std::vector<int>& grouping, std::size_t index) {
  if (grouping.empty()) return 0;
  return grouping[std::min(index, grouping.size() - 1)];
}

// Digits in the locale's groups: a separator only where the digits left of a group are more than none.
std::string group(const std::string& digits, const FormatLocale& loc) {
  if (loc.groupSeparator.empty()) return digits;
  std::vector<std::string_view> groups;
  std::string_view rest(digits);
  for (std::size_t i = 0;; ++i) {
    const int size = groupSize(loc.grouping, i);
    if (size <= 0 || rest.size() <= static_cast<std::size_t>(size)) break;
    groups.push_back(rest.substr(rest.size() - static_cast<std::size_t>(size)));
    rest.remove_suffix(static_cast<std::size_t>(size));
  }
  std::string out(rest);
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) (out += loc.groupSeparator) += *g;
  return out;
}

// One section of a custom pattern such as "#,##0.00" or "00".
std::string applyPattern(Decimal d, std::string_view pattern, const FormatLocale& loc, bool showSign) {
  std::string prefix, suffix;
  std::size_t intZeros = 0, fracZeros = 0, fracHashes = 0;
  bool grouping = false, inFrac = false, seenDigit = false, percent = false, digitsDone = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '"') {
      std::size_t end = pattern.find('"', i + 1);
      std::string_view lit =
          pattern.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
      (seenDigit ? suffix : prefix) += lit;
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (c == '\\' && i + 1 < pattern.size()) {
      (seenDigit ? suffix : prefix) += pattern[++i];
      continue;
    }
    bool digitChar =
        (c == '0' || c == '#') || (c == '.' && !digitsDone) || (c == ',' && seenDigit && !digitsDone);
    if (digitChar && !digitsDone) {
      seenDigit = seenDigit || c == '0' || c == '#';
      if (c == '.')
        inFrac = true;
      else if (c == ',')
        grouping = grouping || !inFrac;
      else if (inFrac)
        (c == '0' ? fracZeros : fracHashes)++;
      else if (c == '0')
        ++intZeros;
      continue;
    }
    if (seenDigit) digitsDone = true;
    if (c == '%') percent = true;
    (seenDigit ? suffix : prefix) += c;
  }
  if (percent) multiplyBy100(d);
  roundTo(d, fracZeros + fracHashes);
  while (d.fracPart.size() > fracZeros && d.fracPart.back() == '0') d.fracPart.pop_back();
  std::string intDigits = d.intPart == "0" ? std::string() : d.intPart;
  if (intDigits.size() < intZeros) intDigits.insert(0, intZeros - intDigits.size(), '0');
  std::string body = grouping ? group(intDigits, loc) : intDigits;
  if (!d.fracPart.empty()) body += loc.decimalPoint + d.fracPart;
  if (!seenDigit) body.clear();
  std::string sign = (showSign && d.negative && !isZero(d)) ? "-" : "";
  return sign + prefix + body + suffix;
}

std::string formatDecimal(Decimal d, std::string_view format, const FormatLocale& loc) {
  std::string f = lowerName(format);
  if (f.empty() || f == "general number") {
    std::string s = d.intPart;
    while (!d.fracPart.empty() && d.fracPart.back() == '0') d.fracPart.pop_back();
    if (!d.fracPart.empty()) s += loc.decimalPoint + d.fracPart;
    return (d.negative && !isZero(d) ? "-" : "") + s;
  }
  if (f == "standard") return applyPattern(d, "#,##0.00", loc, true);
  if (f == "fixed") return applyPattern(d, "0.00", loc, true);
  if (f == "percent") return applyPattern(d, "0.00%", loc, true);
  if (f == "currency") {
    std::string s = applyPattern(d, "#,##0.00", loc, false);
    bool neg = d.negative;
    roundTo(d, 2);
    return (neg && !isZero(d) ? "-" : "") + loc.currencySymbol + s;
  }
  // Up to three sections: positive; negative; zero. The negative section prints without a sign.
  std::vector<std::string_view> sections;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= format.size(); ++i) {
    if (i == format.size() || format[i] == ';') {
      sections.push_back(format.substr(start, i - start));
      start = i + 1;
    }
  }
  if (sections.size() >= 3 && isZero(d)) return applyPattern(d, sections[2], loc, false);
  if (d.negative && sections.size() >= 2 && !sections[1].empty())
    return applyPattern(d, sections[1], loc, false);
  return applyPattern(d, sections[0], loc, true);
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// Day, month, year and time fields of the date formats: a leading zero below 10.
std::string padToTwoDigits(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

FormatLocale fromQLocale(const QLocale& q) {
  FormatLocale l;
  l.decimalPoint = q.decimalPoint().toStdString();
  l.groupSeparator = q.groupSeparator().toStdString();
  std::string cur = q.currencySymbol().toStdString();
  if (!cur.empty()) l.currencySymbol = cur;
  if (l.decimalPoint.empty()) l.decimalPoint = ".";
  return l;
}

FormatLocale fromConventions(const platform::system::NumericConventions& c) {
  FormatLocale l;
  l.decimalPoint = c.decimalPoint;
  l.groupSeparator = c.groupSeparator;
  l.grouping = c.grouping;
  if (!c.currencySymbol.empty()) l.currencySymbol = c.currencySymbol;
  return l;
}

// How one written form spells an amount.
struct NumberForm {
  std::string decimalPoint;
  std::vector<std::string> groupSeparators;  // any of them separates two groups
  std::string currencySymbol;
  bool exponent = false;  // "1e3", "2.5E-2"
  std::vector<int> grouping = {3};
};

// Printed and typed spaces look alike: where a locale groups with a space of any kind, each of them groups.
NumberForm localeForm(const FormatLocale& loc) {
  NumberForm f{loc.decimalPoint, {}, loc.currencySymbol, false, loc.grouping};
  static const std::string kSpaces[] = {" ", "\u00A0", "\u202F", "\u2009", "\u2007"};
  static const std::string kApostrophes[] = {"'", "\u2019"};
  if (std::find(std::begin(kSpaces), std::end(kSpaces), loc.groupSeparator) != std::end(kSpaces)) {
    f.groupSeparators = {" ", "\u00A0", "\u202F"};
    if (loc.groupSeparator.size() > 1 && loc.groupSeparator != "\u00A0" && loc.groupSeparator != "\u202F")
      f.groupSeparators.push_back(loc.groupSeparator);
  } else if (std::find(std::begin(kApostrophes), std::end(kApostrophes), loc.groupSeparator) !=
             std::end(kApostrophes)) {
    f.groupSeparators = {"'", "\u2019"};
  } else if (!loc.groupSeparator.empty()) {
    f.groupSeparators = {loc.groupSeparator};
  }
  if (f.grouping.empty()) f.groupSeparators.clear();
  return f;
}

// The program's own form, whatever the locale: "1234.5", "1,234.50", "1e3".
const NumberForm& programForm() {
  static const NumberForm f{".", {","}, "$", true};
  return f;
}

// A text read in one form: whether it is a number in that form at all, and its value when it lies within the
// currency range.
struct Reading {
  bool wellFormed = false;
  std::optional<Currency> value;
  double number = 0;  // the number as a double, whatever its size
};

// The double nearest to the digits d with `point` of them before the decimal point (locale-independent).
double doubleOf(const std::string& d, long point, bool negative) {
  std::string text =
      d + "e" + std::to_string(std::clamp<long>(point - static_cast<long>(d.size()), -100000, 100000));
  double v = 0;
  const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) v = point > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -v : v;
}

bool stripFront(std::string_view& v, std::string_view what) {
  if (what.empty() || v.substr(0, what.size()) != what) return false;
  v.remove_prefix(what.size());
  return true;
}

bool stripBack(std::string_view& v, std::string_view what) {
  if (what.empty() || v.size() < what.size() || v.substr(v.size() - what.size()) != what) return false;
  v.remove_suffix(what.size());
  return true;
}

// Blanks, tabs and the no-break spaces a locale puts between an amount and its currency symbol.
void trimBlanks(std::string_view& v) {
  static constexpr std::string_view kBlanks[] = {" ", "\t", "\u00A0", "\u202F"};
  for (bool more = true; more;) {
    more = false;
    for (std::string_view b : kBlanks) more = stripFront(v, b) || stripBack(v, b) || more;
  }
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Moves the leading digits of v to out; how many there were.
std::size_t takeDigits(std::string_view& v, std::string* out) {
  std::size_t n = 0;
  while (n < v.size() && isDigit(v[n])) ++n;
  out->append(v.substr(0, n));
  v.remove_prefix(n);
  return n;
}

// The amount of the digits d with `point` of them before the decimal point (fewer than none or more than all
// of them when an exponent moved it), rounded half to even at the fourth decimal; none past the currency
// range.
std::optional<Currency> currencyOf(std::string_view d, long point, bool negative) {
  while (!d.empty() && d.front() == '0') {
    d.remove_prefix(1);
    --point;
  }
  const long keep = point + 4;  // the digits that make whole ten-thousandths
  if (d.empty() || keep < 0) return Currency{};
  if (keep > 19) return std::nullopt;
  unsigned __int128 units = 0;
  for (long i = 0; i < keep; ++i)
    units = units * 10 + (i < static_cast<long>(d.size()) ? static_cast<unsigned>(d[i] - '0') : 0U);
  const std::size_t k = static_cast<std::size_t>(keep);
  const int next = k < d.size() ? d[k] - '0' : 0;
  const bool rest = k + 1 < d.size() && d.find_first_not_of('0', k + 1) != std::string_view::npos;
  if (next > 5 || (next == 5 && (rest || (units & 1)))) ++units;
  // At most 19 digits: the amount fits the signed width either way.
  const __int128 signedUnits = negative ? -static_cast<__int128>(units) : static_cast<__int128>(units);
  if (!inCurrencyRange(signedUnits)) return std::nullopt;
  return Currency{static_cast<std::int64_t>(signedUnits)};
}

Reading readIn(std::string_view s, const NumberForm& f) {
  trimBlanks(s);
  // One sign at most: parentheses, a leading + or -, or a trailing -; "--5", "(-5)" and "-5-" are no numbers.
  // The currency symbol, once at most, stands before or after the sign: "-$5", "$-5", "5 €", "5-".
  int signs = 0, symbols = 0;
  bool negative = false;
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
    negative = true;
    ++signs;
    s = s.substr(1, s.size() - 2);
    trimBlanks(s);
  }
  for (bool front : {true, false}) {
    for (int pass = 0; pass < 2; ++pass) {
      if (front ? stripFront(s, "-") : stripBack(s, "-")) {
        negative = true;
        ++signs;
      } else if (front && stripFront(s, "+")) {
        ++signs;
      } else if (front ? stripFront(s, f.currencySymbol) : stripBack(s, f.currencySymbol)) {
        ++symbols;
      } else {
        break;
      }
      trimBlanks(s);
    }
  }
  if (signs > 1 || symbols > 1) return {};

  std::string digits;
  const std::size_t first = takeDigits(s, &digits);
  auto groupSeparator = [&]() -> std::size_t {
    for (const std::string& sep : f.groupSeparators) {
      if (s.substr(0, sep.size()) == sep) return sep.size();
    }
    return 0;
  };
  if (first > 0 && groupSeparator() > 0) {
    // Grouped: the groups from the decimal point leftwards take exactly the form's sizes, and the first one,
    // which does not start with 0, no more than its size.
    if (digits[0] == '0') return {};
    std::vector<std::size_t> groups{first};
    while (std::size_t n = groupSeparator()) {
      s.remove_prefix(n);
      groups.push_back(takeDigits(s, &digits));
    }
    const std::size_t count = groups.size();
    for (std::size_t i = 0; i < count; ++i) {
      const int size = groupSize(f.grouping, i);
      const std::size_t g = groups[count - 1 - i];
      const bool leftmost = i + 1 == count;
      if (leftmost ? (size > 0 && g > static_cast<std::size_t>(size))
                   : (size <= 0 || g != static_cast<std::size_t>(size)))
        return {};
    }
  }
  const long point = static_cast<long>(digits.size());
  if (stripFront(s, f.decimalPoint)) takeDigits(s, &digits);
  if (digits.empty()) return {};
  long exponent = 0;
  if (f.exponent && !s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    s.remove_prefix(1);
    bool down = stripFront(s, "-");
    if (!down) stripFront(s, "+");
    std::string e;
    if (takeDigits(s, &e) == 0) return {};
    e.erase(0, std::min(e.find_first_not_of('0'), e.size()));
    // Six digits already move the point far past either end of the currency range.
    exponent = e.size() > 6 ? 1000000 : (e.empty() ? 0 : std::stol(e));
    if (down) exponent = -exponent;
  }
  if (!s.empty()) return {};
  return {true, currencyOf(digits, point + exponent, negative), doubleOf(digits, point + exponent, negative)};
}

}  // namespace

bool isMoneyFormat(std::string_view format) {
  if (format.empty()) return false;
  const std::string f = lowerName(format);
  if (f == "currency" || f == "standard" || f == "fixed") return true;
  // A pattern that prints decimals ("#,##0.00", "0.00"), and no percentage.
  const std::size_t point = f.find('.');
  return f.find('%') == std::string::npos && point != std::string::npos &&
         f.find_first_of("0#", point) != std::string::npos;
}

FormatLocale FormatLocale::system() {
  return fromConventions(platform::system::processNumericConventions());
}

FormatLocale FormatLocale::named(std::string_view name) {
  if (auto c = platform::system::numericConventions(std::string(name))) return fromConventions(*c);
  return fromQLocale(QLocale(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))));
}

const FormatContext& formatContext() {
  return context();
}

FormatContext setFormatContext(FormatContext ctx) {
  FormatContext old = std::move(context());
  context() = std::move(ctx);
  return old;
}

Currency Currency::fromDouble(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e14) throw ReportError(errors::kOverflow, "Overflow");
  // On the shortest decimal form, so 0.00015 is a half and not 1.4999... ten-thousandths.
  Decimal d = decimalOf(v);
  std::string frac = d.fracPart;
  frac.append(frac.size() < 5 ? 5 - frac.size() : 0, '0');
  std::int64_t units = std::stoll(d.intPart) * 10000 + std::stoll(frac.substr(0, 4));
  char next = frac[4];
  bool rest = frac.find_first_not_of('0', 5) != std::string::npos;
  if (next > '5' || (next == '5' && (rest || (units & 1)))) ++units;
  return Currency{d.negative ? -units : units};
}

Currency Currency::operator+(Currency o) const {
  const __int128 sum = static_cast<__int128>(units) + o.units;
  if (!inCurrencyRange(sum)) throw ReportError(errors::kOverflow, "Overflow");
  return Currency{static_cast<std::int64_t>(sum)};
}

Currency Currency::operator-(Currency o) const {
  const __int128 difference = static_cast<__int128>(units) - o.units;
  if (!inCurrencyRange(difference)) throw ReportError(errors::kOverflow, "Overflow");
  return Currency{static_cast<std::int64_t>(difference)};
}

Currency Currency::operator*(Currency o) const {
  __int128 p = static_cast<__int128>(units) * o.units;
  __int128 q = p / 10000, r = p % 10000;
  if (r < 0) {
    r += 10000;
    --q;
  }
  if (r > 5000 || (r == 5000 && (q & 1))) ++q;
  if (!inCurrencyRange(q)) throw ReportError(errors::kOverflow, "Overflow");
  return Currency{static_cast<std::int64_t>(q)};
}

std::optional<Currency> parseCurrency(std::string_view text, const FormatLocale& loc) {
  return readIn(text, localeForm(loc)).value;
}

std::string formatNumber(double value, std::string_view format, const FormatLocale& locale) {
  return formatDecimal(decimalOf(value), format, locale);
}

std::string formatCurrency(Currency value, std::string_view format, const FormatLocale& locale) {
  return formatDecimal(fromCurrency(value), format, locale);
}

std::string formatDateTime(std::chrono::system_clock::time_point t, std::string_view format,
                           const FormatLocale& loc) {
  std::tm tm = localTime(t);
  std::string f = lowerName(format);
  std::string pattern;
  if (f == "short date")
    pattern = "dd/mm/yyyy";
  else if (f == "long time")
    pattern = "hh:mm:ss";
  else if (f == "short time")
    pattern = "hh:mm";
  else if (f == "general date" || f.empty())
    pattern = "dd/mm/yyyy hh:mm:ss";
  else
    pattern = std::string(format);

  std::string out;
  bool afterHour = false;
  std::size_t i = 0;
  auto run = [&](char c) {
    std::size_t n = 0;
    while (i + n < pattern.size() && platform::text::asciiLower(pattern[i + n]) == c) ++n;
    return n;
  };
  auto nextIsSecond = [&](std::size_t from) {
    while (from < pattern.size() && !std::isalpha(static_cast<unsigned char>(pattern[from]))) ++from;
    return from < pattern.size() && platform::text::asciiLower(pattern[from]) == 's';
  };
  bool pm = false;
  for (std::size_t k = 0; k + 4 < pattern.size() + 1; ++k) {
    if (lowerName(pattern.substr(k, 5)) == "am/pm") pm = true;
  }
  while (i < pattern.size()) {
    char c = pattern[i];
    char lc = platform::text::asciiLower(c);
    if (c == '"') {
      std::size_t end = pattern.find('"', i + 1);
      out += pattern.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? pattern.size() : end + 1;
      continue;
    }
    if (c == '\\' && i + 1 < pattern.size()) {
      out += pattern[i + 1];
      i += 2;
      continue;
    }
    if (lowerName(pattern.substr(i, 5)) == "am/pm") {
      bool upper = pattern[i] == 'A';
      out += tm.tm_hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
      i += 5;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c))) {
      std::size_t n = run(lc);
      switch (lc) {
        case 'd':
          if (n == 1)
            out += std::to_string(tm.tm_mday);
          else if (n == 2)
            out += padToTwoDigits(tm.tm_mday);
          else if (n == 3)
            out += std::string(kDays[tm.tm_wday]).substr(0, 3);
          else
            out += kDays[tm.tm_wday];
          break;
        case 'y':
          if (n <= 2)
            out += padToTwoDigits(tm.tm_year % 100);
          else
            out += std::to_string(tm.tm_year + 1900);
          break;
        case 'h': {
          int h = pm ? (tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12) : tm.tm_hour;
          out += n >= 2 ? padToTwoDigits(h) : std::to_string(h);
          afterHour = true;
          i += n;
          continue;
        }
        case 'n':
          out += n >= 2 ? padToTwoDigits(tm.tm_min) : std::to_string(tm.tm_min);
          break;
        case 's':
          out += n >= 2 ? padToTwoDigits(tm.tm_sec) : std::to_string(tm.tm_sec);
          break;
        case 'm':
          if (n <= 2 && (afterHour || nextIsSecond(i + n))) {
            out += n == 2 ? padToTwoDigits(tm.tm_min) : std::to_string(tm.tm_min);
          } else if (n == 1) {
            out += std::to_string(tm.tm_mon + 1);
          } else if (n == 2) {
            out += padToTwoDigits(tm.tm_mon + 1);
          } else if (n == 3) {
            out += std::string(kMonths[tm.tm_mon]).substr(0, 3);
          } else {
            out += kMonths[tm.tm_mon];
          }
          break;
        default:
          out.append(pattern, i, n);
      }
      afterHour = false;
      i += n;
      continue;
    }
    if (c == ':')
      out += loc.timeSeparator;
    else if (c == '/')
      out += loc.dateSeparator;
    else
      out += c;
    ++i;
  }
  return out;
}

std::string formatNow(std::string_view format) {
  const FormatContext& ctx = formatContext();
  return formatDateTime(ctx.clock(), format, ctx.locale);
}

namespace {

// A text that is a number as the locale writes it is read that way ("12.500" is twelve thousand five hundred
// under de_DE); any other text in the program's own form ("0.125", "1234.567", "1e3").
Reading readEitherForm(std::string_view text) {
  Reading r = readIn(text, localeForm(formatContext().locale));
  if (r.wellFormed) return r;
  return readIn(text, programForm());
}

}  // namespace

std::optional<Currency> readAmount(std::string_view text) {
  return readEitherForm(text).value;
}

std::optional<Currency> convertAmount(std::string_view text) {
  const Reading r = readEitherForm(text);
  if (r.wellFormed && !r.value) throw ReportError(errors::kOverflow, "Overflow");
  return r.value;
}

std::optional<double> readNumber(std::string_view text) {
  const Reading r = readEitherForm(text);
  if (r.wellFormed) return r.number;
  return std::nullopt;
}

std::string applyOutputFormat(const std::string& text, std::string_view format) {
  if (format.empty() || text.empty()) return text;
  std::optional<Currency> c = readAmount(text);
  if (!c) return text;
  return formatCurrency(*c, format, formatContext().locale);
}

}  // namespace platform::report
