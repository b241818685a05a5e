// Order rules: line types, price levels and the warnings on bad values.
#include "print/reports/order/order_rules.h"

#include <cstdio>

#include "print/printfile/print_file_context.h"
#include "print/printfile/print_text.h"

namespace talvik::order {

namespace {

WarningSink& sink() {
  static WarningSink s;
  return s;
}

std::string lineText(int lineNumber) {
  return "order line " + std::to_string(lineNumber);
}

}  // namespace

void setWarningSink(WarningSink s) {
  sink() = std::move(s);
  printFileContext().warningsGiven.clear();
}

void warn(const std::string& message) {
  // A line is formatted again when it moves to the next page, and its values read again: each bad value is
  // told once a job.
  if (!printFileContext().warningsGiven.insert(message).second) return;
  if (sink()) {
    sink()(message);
  } else {
    std::fprintf(stderr, "talvik: %s\n", message.c_str());
  }
}

std::string levelKey(int level) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", level);
  return buf;
}

int lineTypeOf(std::string_view typeText, int lineNumber) {
  if (trimBlanks(typeText).empty()) return 0;
  auto n = parseNumber(typeText);
  if (!n || *n > 2147483647.0 || *n < -2147483648.0) {
    warn(lineText(lineNumber) + ": type \"" + std::string(typeText) +
         "\" is not a number; printed as a part line");
    return 0;
  }
  return static_cast<int>(roundHalfEven(*n));
}

bool isCountedLine(int type, bool quotation) {
  switch (type) {
    case 0:
    case -100:
    case -300:
    case -301:
    case -400:
    case -401:
    case -500:
    case -600:
    case -700:
    case -800:
      return true;
    case -601:
      return quotation;
    default:
      return false;
  }
}

Currency amountOf(std::string_view text, std::string_view what, int lineNumber) {
  if (trimBlanks(text).empty()) return {};
  // A number past the currency range is no 0: it ends the run with the overflow error, as a sum past it does.
  if (auto c = platform::report::convertAmount(text)) return *c;
  warn(lineText(lineNumber) + ": " + std::string(what) + " \"" + std::string(text) +
       "\" is not a number; taken as 0");
  return {};
}

std::string standardText(Currency value) {
  return platform::report::formatCurrency(value, "Standard");
}

std::string standardText(std::string_view amountText, std::string_view what, int lineNumber) {
  return standardText(amountOf(amountText, what, lineNumber));
}

std::string japanCut(const std::string& text) {
  const std::string& point = platform::report::formatContext().locale.decimalPoint;
  if (point.empty()) return text;
  std::size_t at = text.find(point);
  return at == std::string::npos ? text : text.substr(0, at);
}

LineAmounts lineAmounts(const Records& rec, int type, int level, bool quotation, int lineNumber) {
  LineAmounts a;
  if (!isCountedLine(type, quotation) || level == kNoPricingLevel) return a;
  const std::string key = levelKey(level);
  Currency qty{10000};
  if (!quotation && type != -500 && type != -300 && type != -100)
    qty = amountOf(rec.fQty, "quantity", lineNumber);
  Currency price = amountOf(rec.GetPrice(key), "price", lineNumber);
  a.local = qty * price;
  if (quotation) {
    a.euro = a.local;
  } else {
    a.euro = qty * amountOf(rec.GetEuroPrice(key), "euro price", lineNumber);
  }
  return a;
}

bool isJapanLocation(std::string_view location) {
  return location == "Japan" || location == "\u201C\u00FA\u2013{" || location == "\u65E5\u672C";
}

}  // namespace talvik::order
