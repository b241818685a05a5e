#pragma once

// The report engine's basic types: lengths, colours, fonts.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace platform::report {

// Lengths are twips (1440 to the inch), held in single precision as the layouts store them.
using Twips = float;

// Windows colour value 0x00BBGGRR.
using Colour = std::uint32_t;

enum class Alignment : int { Left = 0, Right = 1, Center = 2 };

struct Font {
  std::string name = "Arial";
  double size = 8.0;  // points, may be fractional (8.5)
  bool bold = false;
  bool italic = false;
  bool underline = false;

  bool operator==(const Font&) const = default;
};

// Error numbers the report code and the callers see. The print reports' error handlers compare against
// these numbers, so they never change; 2019 in particular tells a report that its note made the page
// header and footer taller than the page.
namespace errors {
inline constexpr int kOverflow = 6;
inline constexpr int kTypeMismatch = 13;
inline constexpr int kNoSuchMember = 438;
inline constexpr int kInvalidValue = 380;
inline constexpr int kNotFound = 5001;       // section, control or field name unknown
inline constexpr int kBadLayout = 5002;      // a layout file that does not parse
inline constexpr int kNoPage = 5003;         // canvas used while no page is in progress
inline constexpr int kNotRun = 5004;         // output asked of a report that has no pages
inline constexpr int kHandlerFailed = 5005;  // an event handler threw something that was no ReportError
inline constexpr int kNoGui = 5006;          // the process has a QCoreApplication, not a QGuiApplication
inline constexpr int kTooManyPages = 5007;   // more than 100,000 pages (a fetch that never ends)
inline constexpr int kPageTooSmall = 2019;   // page header and footer do not fit on the page
}  // namespace errors

// The one exception type of the engine and its report objects: a number and a description.
class ReportError : public std::runtime_error {
 public:
  ReportError(int number, const std::string& description)
      : std::runtime_error(description), number_(number) {}
  int number() const { return number_; }

 private:
  int number_;
};

// A member value set or read by name: empty, Boolean, number, text or font.
class Value {
 public:
  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int n) : v_(static_cast<double>(n)) {}
  Value(float n) : v_(static_cast<double>(n)) {}
  Value(double n) : v_(n) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Font f) : v_(std::move(f)) {}

  bool isEmpty() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<double>(v_); }
  bool isText() const { return std::holds_alternative<std::string>(v_); }
  bool isFont() const { return std::holds_alternative<Font>(v_); }

  // Text form: numbers in their shortest round-trip form ("1648.387"), Booleans "True"/"False", empty "".
  std::string toString() const;
  // Numeric form; text must read as a number (blanks around it allowed), else ReportError kTypeMismatch.
  double toNumber() const;
  // Boolean form: numbers non-zero, texts "True"/"False" (any case) or numeric.
  bool toBool() const;
  // The font; ReportError kTypeMismatch for anything else.
  const Font& toFont() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, double, std::string, Font> v_;
};

// Nearest whole number, halves to the even neighbour (the rounding every report uses for twips).
long long roundHalfEven(double v);
// roundHalfEven into a 16-bit value; ReportError kOverflow outside -32768..32767.
std::int16_t toInt16(double v);

}  // namespace platform::report
