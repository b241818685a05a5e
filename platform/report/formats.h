#pragma once

// Number, date and currency formats of the report fields, and their readers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/report/types.h"

namespace platform::report {

// Number, date and currency conventions of the system's locale; tests inject their own.
struct FormatLocale {
  std::string decimalPoint = ".";
  std::string groupSeparator = ",";
  // Sizes of the digit groups from the decimal point leftwards, the last repeating ({3, 2} groups
  // 12,34,567); a 0 ends the grouping; empty: no grouping.
  std::vector<int> grouping = {3};
  std::string timeSeparator = ":";
  std::string dateSeparator = "/";
  std::string currencySymbol = "$";

  // The C library's locale of the process (LC_NUMERIC, and LC_MONETARY for the currency symbol).
  static FormatLocale system();
  // The conventions of a locale by its POSIX name ("de_DE.UTF-8", "fr_FR", "C") as the C library has them;
  // a locale the machine lacks from Qt's tables.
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
  // Sums, differences and products past the currency range (+-922,337,203,685,477.5807, as readAmount holds
  // amounts to) raise ReportError kOverflow: they never wrap.
  Currency operator+(Currency o) const;
  Currency operator-(Currency o) const;
  // Product rounded half to even at the fourth decimal.
  Currency operator*(Currency o) const;
  Currency& operator+=(Currency o) { return *this = *this + o; }
  Currency& operator-=(Currency o) { return *this = *this - o; }
  bool operator==(const Currency&) const = default;
};

// Reads a currency amount as the locale writes it: optional blanks, the currency symbol, one sign (a leading
// + or -, a trailing -, or parentheses for negatives), digits with the decimal point, and group separators
// only in a number grouped by the locale's grouping (a first group not starting with 0 and no longer than its
// size, then groups of exactly their sizes: 1,234,567 for {3}, 12,34,567 for {3, 2}; none after the decimal
// point). Where the locale groups with a space of any kind, a space, U+00A0 and U+202F all group; where it
// groups with an apostrophe (U+2019), the ASCII apostrophe groups too. Rounded half to even at the fourth
// decimal. Empty, anything else, or past the 64-bit range: nullopt.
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

// A text converted to an amount that enters a sum or a product: read as readAmount reads it, but a number
// past the currency range raises ReportError kOverflow ("Overflow"), as a sum past it does, where readAmount
// gives nullopt. Empty or not a number in either form: nullopt.
std::optional<Currency> convertAmount(std::string_view text);

// A number of any size read as readAmount reads an amount (the locale's written form, else the program's
// own), as the double nearest to it: counts, sizes, coordinates and codes. Not a number in either form:
// nullopt.
std::optional<double> readNumber(std::string_view text);

// Whether an output format prints money: "Currency", "Standard", "Fixed", or a pattern that shows decimals
// ("#,##0.00", "0.00") and no percentage.
bool isMoneyFormat(std::string_view format);

// Text of a control's output format applied to its text: numbers (and currency texts, read by readAmount)
// through formatNumber, other texts unchanged.
std::string applyOutputFormat(const std::string& text, std::string_view format);

}  // namespace platform::report
