#pragma once

// The print types a print file can name, and how the job core and its windows serve each: one row per type.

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
enum class PrintRoute {
  Preview,      // the preview window, in the file's preview mode
  DocSetup,     // the document set-up window
  SilentPrint,  // the report printed through the page-setup dialog, no preview
  DirectPrint,  // the report printed (or exported) at once
  PageSetup,    // only the page-setup dialog, on a blank report
  Email,        // only the e-mail window
};

// The report the preview window runs for a print type of its list.
enum class PreviewReport : std::uint8_t {
  None,       // none of its own: choosing the type leaves the buttons and the type shown as they were
  Fixed,      // the row's report
  Quotation,  // the quotation in the quotation market, else the order (none while the market is not known)
  Franchise,  // the franchise's vehicle-details box (vidBoxReport)
};

// Whether the preview window offers a button or its pricing list for a print type it runs a report for.
enum class Offer : std::uint8_t {
  No,
  Yes,
  Quotes,  // only in the quotation market
  Orders,  // only outside it (and while the market is not known)
};

// The dialog the preview's Attached Note button opens for a print type.
enum class AttachedNote : std::uint8_t {
  None,
  ImageNote,     // the illustration's note (frmNote), offered always
  QuoteComment,  // the quotation's comment (frmComment), offered only in the quotation market
};

// The attachment types the e-mail window offers for a print type.
enum class Attachments : std::uint8_t {
  Exports,          // PDF, RTF and spreadsheet
  PdfOnly,          // PDF alone, which is then remembered at once
  ExportsAndOrder,  // the three, and the catalogue's order file when the print file names one
};

// The price levels the preview's pricing list offers, and the one it selects for the print file's LEVELPRICE.
enum class PriceLevels : std::uint8_t {
  Unchosen,  // every level, none selected
  All,       // every level, LEVELPRICE selected
  FromOne,   // all but level 0; LEVELPRICE selected, level 0 as level 1
};

struct PrintTypeRow {
  PrintType type;
  std::string_view name;  // as print files and the windows spell it (compared without regard to case)
  PrintRoute route;
  bool needsWindow;  // cannot run without showing a window (preview types: in modes Show and EmailIt only)
  // The report the SilentPrint and DirectPrint routes print, and the preview window's fixed one.
  std::optional<ReportId> report;
  // The preview window's columns; its buttons, page and type shown follow them where it runs a report of
  // its own (preview not None).
  PreviewReport preview;
  PrintType shownAs;  // the type active once its report was chosen: VINPRICELIST prints as PRICELIST
  Offer docSetup;
  AttachedNote note;
  Offer pricing;
  PriceLevels levels;
  bool landscape;  // turns the page to landscape, which stays when another type is chosen
  bool topmost;    // a job of this type keeps the preview window above the others
  bool ownItem;    // a job of this type gets its own item in the preview's list, listed or not
  Attachments attachments;
  // The e-mail window's attachment name: this prefix and the date ("" for no name).
  std::string_view attachmentPrefix;
};

// Whether two print-type names name the same type: compared as the dispatch compares them, without regard
// to letter case. Every comparison of print-type names goes through here.
bool samePrintTypeName(std::string_view a, std::string_view b);

// The row of a print-type name (any case); nothing for a name no row has.
const PrintTypeRow* findPrintType(std::string_view name);
// The print type a name (any case) names; nothing for a name no row has.
std::optional<PrintType> printTypeFromName(std::string_view name);
const PrintTypeRow& printTypeRow(PrintType type);
// The name of a print type, as print files spell it.
std::string_view printTypeName(PrintType type);

// The print file's settings that choose between the reports of one print type.
struct MarketSettings {
  std::string region;         // MARKETREGION
  std::string franchise;      // FRANCHISE
  std::string franchiseCode;  // FRANCHISECODE
};

// True in the quotation market, whose orders print as quotations; nothing while MARKETREGION or FRANCHISE
// is no number.
std::optional<bool> isQuotationMarket(std::string_view region, std::string_view franchise);
// The vehicle-details box a franchise prints (FRANCHISE compared as written); nothing for one without.
std::optional<ReportId> vidBoxReport(std::string_view franchise, std::string_view franchiseCode);
// The report the preview window runs for a row's print type in a market; nothing when it has none there.
std::optional<ReportId> previewReport(const PrintTypeRow& row, const MarketSettings& market);
// Whether an offer holds in the quotation market (true) or outside it.
bool offered(Offer offer, bool quotationMarket);
// When the Attached Note button is offered for its dialog.
Offer noteOffer(AttachedNote note);

// A print type as a job or a window names it: the type its name names (samePrintTypeName), and the name as
// given, for messages ("order" as a job spells it, or a code of the job's own list that no row has). Made
// from a name once, where the name comes in; the windows then ask the value.
class NamedPrintType {
 public:
  NamedPrintType() = default;                      // none: no name
  NamedPrintType(PrintType type) : type_(type) {}  // as its row spells it
  static NamedPrintType named(std::string_view name);

  // The type the name names in any case, as a job is dispatched; nothing for a name no row has.
  std::optional<PrintType> type() const { return type_; }
  bool is(PrintType type) const { return type_ == type; }
  // The row of its type; nullptr for a name no row has.
  const PrintTypeRow* row() const;
  // The name as given (empty for none).
  std::string name() const;
  bool empty() const { return !type_ && spelling_.empty(); }

  // Names the same print type (samePrintTypeName).
  bool operator==(const NamedPrintType& other) const;

 private:
  std::optional<PrintType> type_;
  std::string spelling_;  // only where it differs from the row's name
};

}  // namespace talvik
