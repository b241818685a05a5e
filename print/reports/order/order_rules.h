#pragma once

// The pricing rules of the order and quotation printouts, apart from the report engine: price-level keys,
// which line types count in the totals and with what quantity, amounts read from print-file texts, the
// Japan cut of amount texts, and the totals a report keeps for one run.

#include <functional>
#include <string>
#include <string_view>

#include "platform/report/formats.h"
#include "print/printfile/records.h"

namespace talvik::order {

using platform::report::Currency;

inline constexpr int kNoPricingLevel = 5;

// Lines whose data cannot be read are printed with the value taken as 0; what was wrong goes here (one line,
// no trailing newline). The default writes to stderr.
using WarningSink = std::function<void(const std::string&)>;
void setWarningSink(WarningSink sink);
// Each message goes out once a job (PrintFileContext::warningsGiven; setting the sink starts a new list).
void warn(const std::string& message);

// The price level as the record set's price key: two digits ("02").
std::string levelKey(int level);

// The line's type code as a whole number; a text that is no number counts as 0 (a part line) and is
// reported with the line number.
int lineTypeOf(std::string_view typeText, int lineNumber);

// Whether the type adds to the totals: the quotation also counts -601.
bool isCountedLine(int type, bool quotation);

// Amount of a text, read as the report engine reads a field (the locale's written form, else the program's
// own): blank is 0; a text that is no number is 0 and reported as `what` of the line; a number past the
// currency range raises ReportError kOverflow, which ends the run as a sum past the range does.
Currency amountOf(std::string_view text, std::string_view what, int lineNumber);

// "Standard" text of an amount (grouping, two decimals, the locale's separators).
std::string standardText(Currency value);
std::string standardText(std::string_view amountText, std::string_view what, int lineNumber);

// The part of an amount text before the locale's decimal separator; the text unchanged when it has none.
std::string japanCut(const std::string& text);

// The order report's Japan location: "Japan", the Japanese name read through windows-1252 (as older
// catalogues wrote it) or the Japanese name itself.
bool isJapanLocation(std::string_view location);

// Local and euro amount of one line at a level (zero for uncounted lines and for no pricing).
// The order multiplies by the quantity (1 for -100, -300, -500). In the quotation the print file carries the
// line's amount per level in the prices and the unit price in the euro prices, so both sums take the line
// amount with quantity 1.
struct LineAmounts {
  Currency local;
  Currency euro;
};
LineAmounts lineAmounts(const Records& rec, int type, int level, bool quotation, int lineNumber);

// Sums of one run. Amounts join the page and running sums when their line is placed on a page, so a line
// that moves to the next page counts there only; group sums follow the order of formatting.
struct Totals {
  Currency running, page, euroRunning, euroPage, group;
  bool inGroup = false;

  void reset() { *this = Totals{}; }
  void addPlaced(const LineAmounts& a) {
    running += a.local;
    page += a.local;
    euroRunning += a.euro;
    euroPage += a.euro;
  }
  void addToGroup(const LineAmounts& a, bool euro) {
    if (inGroup) group += euro ? a.euro : a.local;
  }
  void startPage() {
    page = Currency{};
    euroPage = Currency{};
  }
};

}  // namespace talvik::order
