#pragma once

// The print types a print file can name, and how the job core serves each: one row per type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "print/core/report_link.h"

namespace talvik {

enum class PrintType {
  Image,
  Order,
  PriceList,
  SuperWindow,
  VidBox,
  Group,
  SearchResults,
  VinPriceList,
  Broadcast,
  SetupOrder,
  SetupImage,
  SetupInfo,
  Comments,
  Communication,
  Tessil,
  PageSetup,
  Notes,
  Rpos,
  Email,
};

// The print file's PRINTPREVIEW setting for the preview types.
enum class PreviewMode : std::int16_t {
  Direct = 0,   // printed (or exported to PDFFILE) without showing the preview
  Show = 1,     // the preview window is shown and the program keeps running
  EmailIt = 2,  // the report goes out by e-mail from the e-mail window
};

// How the job core serves a print type.
enum class PrintRoad {
  Preview,      // the preview window, in the file's preview mode
  DocSetup,     // the document set-up window
  SilentPrint,  // the report printed through the page-setup dialog, no preview
  DirectPrint,  // the report printed (or exported) at once
  PageSetup,    // only the page-setup dialog, on a blank report
  Email,        // only the e-mail window
};

struct PrintTypeRow {
  PrintType type;
  std::string_view name;  // as print files and the windows spell it (compared without regard to case)
  PrintRoad road;
  bool needsWindow;  // cannot run without showing a window (preview types: in modes Show and EmailIt only)
  // The report the SilentPrint and DirectPrint roads print; the preview window chooses its own.
  std::optional<ReportId> report;
};

// How a name is matched against the rows' names.
enum class NameCase {
  Any,    // as the job is dispatched: "order" is ORDER
  Exact,  // as spelt in the rows (upper case), where a window compares exactly: "order" names no type
};

// The row of a print-type name (any case); nothing for a name no row has.
const PrintTypeRow* findPrintType(std::string_view name);
// The print type a name names; nothing for a name no row has.
std::optional<PrintType> printTypeFromName(std::string_view name, NameCase match = NameCase::Any);
const PrintTypeRow& printTypeRow(PrintType type);
// The name of a print type, as print files spell it.
std::string_view printTypeName(PrintType type);
// True when `name` (any case) names `type`.
bool isPrintType(std::string_view name, PrintType type);

// A print type as a job or a window names it: the type its name names in any case, and the name itself
// where it is spelt otherwise than its row ("order" as a job spells it) or no row has it (a code of the
// job's own list). Made from a name once, where the name comes in; the windows then ask the value.
class NamedPrintType {
 public:
  NamedPrintType() = default;                      // none: no name
  NamedPrintType(PrintType type) : type_(type) {}  // as its row spells it
  static NamedPrintType named(std::string_view name);

  // The type the name names in any case, as a job is dispatched; nothing for a name no row has.
  std::optional<PrintType> type() const { return type_; }
  // True when the name is `type` spelt as its row: the e-mail window and the reports compare so, and take
  // "order" for no type at all.
  bool isExactly(PrintType type) const { return type_ == type && spelling_.empty(); }
  // The name as given (empty for none).
  std::string name() const;
  bool empty() const { return !type_ && spelling_.empty(); }

  bool operator==(const NamedPrintType&) const = default;

 private:
  std::optional<PrintType> type_;
  std::string spelling_;  // only where it differs from the row's name
};

}  // namespace talvik
