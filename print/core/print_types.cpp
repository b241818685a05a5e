// The print types: one row each, with the report, windows and buttons it uses.
#include "print/core/print_types.h"

#include <iterator>

#include "platform/text/text.h"
#include "print/printfile/market_codes.h"
#include "print/printfile/print_text.h"

namespace talvik {

namespace {

using T = PrintType;
using R = PrintRoute;
using P = PreviewReport;
using O = Offer;
using L = PriceLevels;
using N = AttachedNote;
using A = Attachments;
using Id = ReportId;
// Used in the report column of kRows for rows that have no report of their own.
constexpr std::nullopt_t none = std::nullopt;

// clang-format off
constexpr PrintTypeRow kRows[] = {
    // type            name             route            window report
    //   preview      shown as          set-up note              pricing    levels       landscape topmost
    //   own item attachments         mail prefix
    {T::Image,         "IMAGE",         R::Preview,     true,  Id::rptImage,
      P::Fixed,     T::Image,         O::Yes, N::ImageNote,    O::No,     L::Unchosen, false,    false,
      false,   A::PdfOnly,          "Image_"},
    {T::Order,         "ORDER",         R::Preview,     true,  none,
      P::Quotation, T::Order,         O::Yes, N::QuoteComment, O::Orders, L::All,      false,    false,
      false,   A::ExportsAndOrder,  "Order_"},
    {T::PriceList,     "PRICELIST",     R::Preview,     true,  none,
      P::None,      T::PriceList,     O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          "VinPriceList_"},
    {T::SuperWindow,   "SUPERWINDOW",   R::Preview,     true,  Id::rptSuper,
      P::Fixed,     T::SuperWindow,   O::No,  N::None,         O::Yes,    L::FromOne,  true,     false,
      false,   A::Exports,          "SuperWindow_"},
    {T::VidBox,        "VIDBOX",        R::Preview,     true,  none,
      P::Franchise, T::VidBox,        O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          "VehicleDetails_"},
    {T::Group,         "GROUP",         R::Preview,     true,  Id::rptGroup,
      P::Fixed,     T::Group,         O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          "Group_"},
    {T::SearchResults, "SEARCHRESULTS", R::Preview,     true,  Id::rptSuper,
      P::Fixed,     T::SearchResults, O::No,  N::None,         O::Yes,    L::FromOne,  true,     false,
      false,   A::Exports,          "SearchResults_"},
    {T::VinPriceList,  "VINPRICELIST",  R::Preview,     true,  Id::rptVIN,
      P::Fixed,     T::PriceList,     O::No,  N::None,         O::No,     L::Unchosen, false,    true,
      false,   A::Exports,          "VinPriceList_"},
    {T::Broadcast,     "BROADCAST",     R::Preview,     true,  Id::rptBroadcast,
      P::Fixed,     T::Broadcast,     O::No,  N::None,         O::No,     L::Unchosen, true,     false,
      true,    A::Exports,          "Broadcast_"},
    {T::SetupOrder,    "SETUPORDER",    R::DocSetup,    true,  none,
      P::None,      T::SetupOrder,    O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          ""},
    {T::SetupImage,    "SETUPIMAGE",    R::DocSetup,    true,  none,
      P::None,      T::SetupImage,    O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          ""},
    {T::SetupInfo,     "SETUPINFO",     R::SilentPrint, false, Id::rptSetupInfo,
      P::None,      T::SetupInfo,     O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          ""},
    {T::Comments,      "COMMENTS",      R::DirectPrint, false, Id::rptComments,
      P::None,      T::Comments,      O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          ""},
    {T::Communication, "COMMUNICATION", R::SilentPrint, false, Id::rptComms,
      P::None,      T::Communication, O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          ""},
    {T::Tessil,        "TESSIL",        R::SilentPrint, false, Id::rptTessil,
      P::None,      T::Tessil,        O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          ""},
    {T::PageSetup,     "PAGESETUP",     R::PageSetup,   false, none,
      P::None,      T::PageSetup,     O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          ""},
    {T::Notes,         "NOTES",         R::SilentPrint, false, Id::rptNotes,
      P::None,      T::Notes,         O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          ""},
    {T::Rpos,          "RPOS",          R::DirectPrint, false, Id::rptRPOS,
      P::None,      T::Rpos,          O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          ""},
    {T::Email,         "EMAIL",         R::Email,       true,  none,
      P::None,      T::Email,         O::No,  N::None,         O::No,     L::Unchosen, false,    false,
      false,   A::Exports,          ""},
};
// clang-format on

constexpr bool rowsInTypeOrder() {
  // Checks that each row's type has the row's own position as its number, e.g. kRows[9] must be
  // SetupOrder.
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (static_cast<std::size_t>(kRows[i].type) != i) return false;
  }
  return true;
}
// Evaluated at compile time: reordering rows, or inserting a PrintType enumerator without its row
// at the same position, fails the build instead of making printTypeRow return another type's row.
static_assert(rowsInTypeOrder(), "printTypeRow finds a row by its type's number");

}  // namespace

bool samePrintTypeName(std::string_view a, std::string_view b) {
  // Every lookup by name and NamedPrintType equality go through this one comparison, so changing
  // it changes all of them together.
  return platform::text::equalsIgnoreCase(a, b);
}

const PrintTypeRow* findPrintType(std::string_view name) {
  // Scans the rows in order and compares whole names, so "vinpricelist" finds the VinPriceList row
  // and never PriceList; the names are distinct, so at most one row matches.
  for (const PrintTypeRow& row : kRows) {
    if (samePrintTypeName(row.name, name)) return &row;
  }
  return nullptr;
}

std::optional<PrintType> printTypeFromName(std::string_view name) {
  const PrintTypeRow* row = findPrintType(name);
  if (!row) return std::nullopt;
  // Returns only the enum; findPrintType gives the whole row.
  return row->type;
}

const PrintTypeRow& printTypeRow(PrintType type) {
  // Indexes kRows by the enumerator's number, which the static_assert keeps valid; there is no
  // range check, so only a real PrintType value may be passed.
  return kRows[static_cast<int>(type)];
}

std::string_view printTypeName(PrintType type) {
  return printTypeRow(type).name;
}

std::optional<bool> isQuotationMarket(std::string_view region, std::string_view franchise) {
  // Both settings are compared by numeric value, unlike vidBoxReport, which compares FRANCHISE as
  // written.
  const std::optional<double> regionNumber = parseNumber(region);
  const std::optional<double> franchiseNumber = parseNumber(franchise);
  // If either setting does not parse, the market is unknown rather than false, so callers can tell
  // the two apart.
  if (!regionNumber || !franchiseNumber) return std::nullopt;
  return *regionNumber == kQuotationRegion && *franchiseNumber == kQuotationFranchise;
}

std::optional<ReportId> vidBoxReport(std::string_view franchise, std::string_view franchiseCode) {
  // Checked in order: the RHQ franchise first, then the two general ones. The ZPW franchise counts
  // only when FRANCHISECODE also matches, so ZPW with another code gets no box.
  if (franchise == kRhqVidBoxFranchise) return ReportId::rptRHQVIDbox;
  if (franchise == kVidBoxFranchises[0] || franchise == kVidBoxFranchises[1]) return ReportId::rptVIDbox;
  if (franchise == kZpwVidBoxFranchise && franchiseCode == kZpwFranchiseCode) return ReportId::rptZPWVIDbox;
  return std::nullopt;
}

std::optional<ReportId> previewReport(const PrintTypeRow& row, const MarketSettings& market) {
  // Decided by the row's preview column. For example, IMAGE (Fixed) gives rptImage. ORDER
  // (Quotation) gives rptQoute in the quotation market, rptOrder outside it, and nothing while the
  // market is unknown. PRICELIST (None) gives nothing.
  switch (row.preview) {
    case PreviewReport::None:
      return std::nullopt;
    case PreviewReport::Fixed:
      return row.report;
    case PreviewReport::Quotation: {
      const std::optional<bool> quotation = isQuotationMarket(market.region, market.franchise);
      if (!quotation) return std::nullopt;
      return *quotation ? ReportId::rptQoute : ReportId::rptOrder;
    }
    case PreviewReport::Franchise:
      return vidBoxReport(market.franchise, market.franchiseCode);
  }
  // Reached only for a value outside the enumerators, since the switch covers each one.
  return std::nullopt;
}

bool offered(Offer offer, bool quotationMarket) {
  // For example, the ORDER row's pricing is Orders, so its pricing list holds only when
  // quotationMarket is false.
  switch (offer) {
    case Offer::No:
      return false;
    case Offer::Yes:
      return true;
    case Offer::Quotes:
      return quotationMarket;
    case Offer::Orders:
      return !quotationMarket;
  }
  return false;
}

Offer noteOffer(AttachedNote note) {
  // Turns the note dialog into an offer rule: ImageNote is offered in any market, QuoteComment
  // only in the quotation market, and None never. The result is meant for offered().
  switch (note) {
    case AttachedNote::None:
      return Offer::No;
    case AttachedNote::ImageNote:
      return Offer::Yes;
    case AttachedNote::QuoteComment:
      return Offer::Quotes;
  }
  return Offer::No;
}

NamedPrintType NamedPrintType::named(std::string_view name) {
  NamedPrintType named;
  // The type comes from the case-insensitive lookup, while the spelling is kept only when there is
  // no row or it differs from the row's exact name. For example, "ORDER" keeps no spelling,
  // "order" keeps "order" with type Order, and "XYZ" keeps "XYZ" with no type.
  if (const PrintTypeRow* row = findPrintType(name)) named.type_ = row->type;
  if (!named.type_ || printTypeName(*named.type_) != name) named.spelling_ = name;
  return named;
}

const PrintTypeRow* NamedPrintType::row() const {
  return type_ ? &printTypeRow(*type_) : nullptr;
}

bool NamedPrintType::operator==(const NamedPrintType& other) const {
  // Equality goes by name, not by type, so "order" equals ORDER and two unknown names like "abc"
  // and "ABC" are also equal.
  return samePrintTypeName(name(), other.name());
}

std::string NamedPrintType::name() const {
  // A kept spelling wins; a value with no type and no spelling gives the empty name. Otherwise the
  // row's own spelling is returned.
  if (!spelling_.empty() || !type_) return spelling_;
  return std::string(printTypeName(*type_));
}

}  // namespace talvik
