#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/report/types.h"

namespace platform::report {

// Number, date and currency conventions of the system's locale; tests inject their own.
struct FormatLocale {
  std::string decimalPoint = ".";
  std::string groupSeparator = ",";
  std::string timeSeparator = ":";
  std::string dateSeparator = "/";
  std::string currencySymbol = "$";

  // The process's locale (LC_NUMERIC, LC_MONETARY through Qt's system locale).
  static FormatLocale system();
  // The conventions of a locale by its POSIX name ("de_DE.UTF-8", "fr_FR", "C").
  static FormatLocale named(std::string_view name);
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Locale and clock used by every format call and by the engine (time fields). Local time is the process's
// time zone (TZ).
struct FormatContext {
  FormatLocale locale = FormatLocale::system();
  Clock clock = [] { return std::chrono::system_clock::now(); };
};
const FormatContext& formatContext();
// Replaces the context (tests); returns the previous one.
FormatContext setFormatContext(FormatContext context);

// Fixed-point currency: 64-bit, four decimal places.
struct Currency {
  std::int64_t units = 0;  // value x 10000

  static Currency fromDouble(double v);  // rounded half to even at the fourth decimal
  double toDouble() const { return static_cast<double>(units) / 10000.0; }
  Currency operator+(Currency o) const { return {units + o.units}; }
  Currency operator-(Currency o) const { return {units - o.units}; }
  // Product rounded half to even at the fourth decimal.
  Currency operator*(Currency o) const;
  Currency& operator+=(Currency o) {
    units += o.units;
    return *this;
  }
  Currency& operator-=(Currency o) {
    units -= o.units;
    return *this;
  }
  bool operator==(const Currency&) const = default;
};

// Reads a currency amount as the locale writes it: optional blanks, the currency symbol, one sign (a leading
// + or -, a trailing -, or parentheses for negatives), digits with the decimal point, and group separators
// only in a correctly grouped number (a first group of 1 to 3 digits not starting with 0, then groups of
// exactly three, none after the decimal point). Where the locale groups with a space of any kind, a space,
// U+00A0 and U+202F all group. Rounded half to even at the fourth decimal. Empty, anything else, or past the
// 64-bit range: nullopt.
std::optional<Currency> parseCurrency(std::string_view text,
                                      const FormatLocale& locale = formatContext().locale);

// Formats a number with a named or custom format: "Standard" (grouping, 2 decimals), "Currency",
// "Fixed", "General Number", "Percent", or a pattern of 0 # , . (e.g. "#,##0.00", "00"). Rounds halves of
// the shortest decimal form away from zero at the last shown digit (0.125 -> "0.13", 2.5 -> "03"). An empty
// format gives the shortest text of the number.
std::string formatNumber(double value, std::string_view format,
                         const FormatLocale& locale = formatContext().locale);
std::string formatCurrency(Currency value, std::string_view format,
                           const FormatLocale& locale = formatContext().locale);

// Formats a time point in local time: "hh:mm:ss", "dd/mm/yyyy", "Short Date", "Long Time" and patterns of
// d dd ddd dddd m mm mmm mmmm yy yyyy h hh n nn s ss AM/PM and literal text; "m" after h means minutes.
std::string formatDateTime(std::chrono::system_clock::time_point t, std::string_view format,
                           const FormatLocale& locale = formatContext().locale);
// The current time of the injected clock, formatted.
std::string formatNow(std::string_view format);

// A text read as an amount the way the engine reads a field's text: a text that is a number in the locale's
// written form (parseCurrency) is read in that form; any other in the program's own form, with "." for the
// decimal point, "," grouping as above and an exponent ("1234.5", "1,234.50", "1e3"). Empty, not a number in
// either form, or outside the currency range (+-922,337,203,685,477.5807): nullopt.
std::optional<Currency> readAmount(std::string_view text);

// Whether an output format prints money: "Currency", "Standard", "Fixed", or a pattern that shows decimals
// ("#,##0.00", "0.00") and no percentage.
bool isMoneyFormat(std::string_view format);

// Text of a control's output format applied to its text: numbers (and currency texts, read by readAmount)
// through formatNumber, other texts unchanged.
std::string applyOutputFormat(const std::string& text, std::string_view format);

}  // namespace platform::report
