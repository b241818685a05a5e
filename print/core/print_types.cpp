#include "print/core/print_types.h"

#include <iterator>

#include "platform/text/text.h"

namespace talvik {

namespace {

// clang-format off
constexpr PrintTypeRow kRows[] = {
    // type                      name             road                    window  report (fixed ones only)
    {PrintType::Image,           "IMAGE",         PrintRoad::Preview,     true,  std::nullopt},
    {PrintType::Order,           "ORDER",         PrintRoad::Preview,     true,  std::nullopt},
    {PrintType::PriceList,       "PRICELIST",     PrintRoad::Preview,     true,  std::nullopt},
    {PrintType::SuperWindow,     "SUPERWINDOW",   PrintRoad::Preview,     true,  std::nullopt},
    {PrintType::VidBox,          "VIDBOX",        PrintRoad::Preview,     true,  std::nullopt},
    {PrintType::Group,           "GROUP",         PrintRoad::Preview,     true,  std::nullopt},
    {PrintType::SearchResults,   "SEARCHRESULTS", PrintRoad::Preview,     true,  std::nullopt},
    {PrintType::VinPriceList,    "VINPRICELIST",  PrintRoad::Preview,     true,  std::nullopt},
    {PrintType::Broadcast,       "BROADCAST",     PrintRoad::Preview,     true,  std::nullopt},
    {PrintType::SetupOrder,      "SETUPORDER",    PrintRoad::DocSetup,    true,  std::nullopt},
    {PrintType::SetupImage,      "SETUPIMAGE",    PrintRoad::DocSetup,    true,  std::nullopt},
    {PrintType::SetupInfo,       "SETUPINFO",     PrintRoad::SilentPrint, false, ReportId::rptSetupInfo},
    {PrintType::Comments,        "COMMENTS",      PrintRoad::DirectPrint, false, ReportId::rptComments},
    {PrintType::Communication,   "COMMUNICATION", PrintRoad::SilentPrint, false, ReportId::rptComms},
    {PrintType::Tessil,          "TESSIL",        PrintRoad::SilentPrint, false, ReportId::rptTessil},
    {PrintType::PageSetup,       "PAGESETUP",     PrintRoad::PageSetup,   false, std::nullopt},
    {PrintType::Notes,           "NOTES",         PrintRoad::SilentPrint, false, ReportId::rptNotes},
    {PrintType::Rpos,            "RPOS",          PrintRoad::DirectPrint, false, ReportId::rptRPOS},
    {PrintType::Email,           "EMAIL",         PrintRoad::Email,       true,  std::nullopt},
};
// clang-format on

constexpr bool rowsInTypeOrder() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (static_cast<std::size_t>(kRows[i].type) != i) return false;
  }
  return true;
}
static_assert(rowsInTypeOrder(), "printTypeRow finds a row by its type's number");

}  // namespace

const PrintTypeRow* findPrintType(std::string_view name) {
  for (const PrintTypeRow& row : kRows) {
    if (platform::text::equalsIgnoreCase(row.name, name)) return &row;
  }
  return nullptr;
}

std::optional<PrintType> printTypeFromName(std::string_view name, NameCase match) {
  const PrintTypeRow* row = findPrintType(name);
  if (!row || (match == NameCase::Exact && row->name != name)) return std::nullopt;
  return row->type;
}

const PrintTypeRow& printTypeRow(PrintType type) {
  return kRows[static_cast<int>(type)];
}

std::string_view printTypeName(PrintType type) {
  return printTypeRow(type).name;
}

bool isPrintType(std::string_view name, PrintType type) {
  return platform::text::equalsIgnoreCase(name, printTypeName(type));
}

NamedPrintType NamedPrintType::named(std::string_view name) {
  NamedPrintType named;
  if (const PrintTypeRow* row = findPrintType(name)) named.type_ = row->type;
  if (!named.type_ || printTypeName(*named.type_) != name) named.spelling_ = name;
  return named;
}

std::string NamedPrintType::name() const {
  if (!spelling_.empty() || !type_) return spelling_;
  return std::string(printTypeName(*type_));
}

}  // namespace talvik
