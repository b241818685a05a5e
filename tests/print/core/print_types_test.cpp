#include "print/core/print_types.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <set>
#include <string>

namespace talvik {
namespace {

TEST(PrintTypes, EveryNameFindsItsOwnRowInAnyCase) {
  std::set<std::string_view> names;
  for (int i = 0; i <= static_cast<int>(PrintType::Email); ++i) {
    const auto type = static_cast<PrintType>(i);
    const PrintTypeRow& row = printTypeRow(type);
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(row.type, type);
    EXPECT_TRUE(names.insert(row.name).second) << "two rows share a name";
    std::string lower(row.name);
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    ASSERT_NE(findPrintType(lower), nullptr);
    EXPECT_EQ(findPrintType(lower)->type, type);
    EXPECT_EQ(printTypeFromName(lower), type);
    EXPECT_TRUE(NamedPrintType::named(row.name).is(type));
    EXPECT_TRUE(NamedPrintType::named(lower).is(type))
        << "every comparison ignores the case, as the dispatch";
    EXPECT_EQ(NamedPrintType::named(lower), NamedPrintType(type));
    EXPECT_EQ(NamedPrintType::named(lower).row(), &row);
    EXPECT_TRUE(samePrintTypeName(lower, row.name));
    // Only the routes that print a fixed report, and the previews of one, name one.
    const bool fixed = row.route == PrintRoute::SilentPrint || row.route == PrintRoute::DirectPrint ||
                       row.preview == PreviewReport::Fixed;
    EXPECT_EQ(row.report.has_value(), fixed);
  }
  EXPECT_EQ(findPrintType(""), nullptr);
  EXPECT_EQ(findPrintType("ORDERS"), nullptr);
  EXPECT_EQ(findPrintType("ORDER "), nullptr);
  EXPECT_EQ(printTypeFromName("Order"), PrintType::Order);
  EXPECT_TRUE(NamedPrintType::named("Order").is(PrintType::Order));
  EXPECT_FALSE(NamedPrintType::named(" ORDER").is(PrintType::Order));
  EXPECT_EQ(NamedPrintType::named(" ORDER").row(), nullptr);
  EXPECT_FALSE(samePrintTypeName("ORDER ", "ORDER"));
  EXPECT_EQ(printTypeFromName(""), std::nullopt);
}

// What the preview and e-mail windows do for each print type, outside the quotation market and in it: the
// report the preview runs, the buttons it offers, the pricing list's first level, the page turned, the type
// it then shows, and the attachment name's prefix.
TEST(PrintTypes, EachTypeConfiguresTheWindowsAsItsRowSays) {
  using enum ReportId;
  using Pair = std::array<bool, 2>;  // outside the quotation market, in it
  constexpr Pair no{false, false}, yes{true, true}, quotes{false, true}, orders{true, false};
  const struct {
    PrintType type;
    bool serves;  // the preview runs a report of its own and sets its buttons
    std::optional<ReportId> report[2];
    Pair docSetup, note, pricing;
    int firstLevel;  // of the pricing list, -1: no level selected
    bool landscape;
    const char* shownAs;
    const char* prefix;
  } cases[] = {
      {PrintType::Image, true, {rptImage, rptImage}, yes, yes, no, -1, false, "IMAGE", "Image_"},
      {PrintType::Order, true, {rptOrder, rptQoute}, yes, quotes, orders, 0, false, "ORDER", "Order_"},
      {PrintType::PriceList, false, {}, no, no, no, -1, false, "", "VinPriceList_"},
      {PrintType::SuperWindow,
       true,
       {rptSuper, rptSuper},
       no,
       no,
       yes,
       1,
       true,
       "SUPERWINDOW",
       "SuperWindow_"},
      {PrintType::VidBox,
       true,
       {rptVIDbox, rptRHQVIDbox},
       no,
       no,
       no,
       -1,
       false,
       "VIDBOX",
       "VehicleDetails_"},
      {PrintType::Group, true, {rptGroup, rptGroup}, no, no, no, -1, false, "GROUP", "Group_"},
      {PrintType::SearchResults,
       true,
       {rptSuper, rptSuper},
       no,
       no,
       yes,
       1,
       true,
       "SEARCHRESULTS",
       "SearchResults_"},
      {PrintType::VinPriceList, true, {rptVIN, rptVIN}, no, no, no, -1, false, "PRICELIST", "VinPriceList_"},
      {PrintType::Broadcast,
       true,
       {rptBroadcast, rptBroadcast},
       no,
       no,
       no,
       -1,
       true,
       "BROADCAST",
       "Broadcast_"},
      {PrintType::SetupOrder, false, {}, no, no, no, -1, false, "", ""},
      {PrintType::SetupImage, false, {}, no, no, no, -1, false, "", ""},
      {PrintType::SetupInfo, false, {}, no, no, no, -1, false, "", ""},
      {PrintType::Comments, false, {}, no, no, no, -1, false, "", ""},
      {PrintType::Communication, false, {}, no, no, no, -1, false, "", ""},
      {PrintType::Tessil, false, {}, no, no, no, -1, false, "", ""},
      {PrintType::PageSetup, false, {}, no, no, no, -1, false, "", ""},
      {PrintType::Notes, false, {}, no, no, no, -1, false, "", ""},
      {PrintType::Rpos, false, {}, no, no, no, -1, false, "", ""},
      {PrintType::Email, false, {}, no, no, no, -1, false, "", ""},
  };
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(PrintType::Email) + 1);
  const MarketSettings markets[] = {{"2", "256", ""}, {"1.0", "32", ""}};
  for (const auto& c : cases) {
    const PrintTypeRow& row = printTypeRow(c.type);
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(row.preview != PreviewReport::None, c.serves);
    const int firstLevel = row.levels == PriceLevels::Unchosen ? -1 : row.levels == PriceLevels::All ? 0 : 1;
    EXPECT_EQ(firstLevel, c.firstLevel);
    EXPECT_EQ(row.attachmentPrefix, c.prefix);
    if (!c.serves) continue;  // the window leaves its buttons, the page and the type shown as they were
    EXPECT_EQ(printTypeName(row.shownAs), c.shownAs);
    EXPECT_EQ(row.landscape, c.landscape);
    for (int quotation = 0; quotation < 2; ++quotation) {
      SCOPED_TRACE(quotation ? "quotation market" : "order market");
      EXPECT_EQ(isQuotationMarket(markets[quotation].region, markets[quotation].franchise), quotation == 1);
      EXPECT_EQ(previewReport(row, markets[quotation]), c.report[quotation]);
      EXPECT_EQ(offered(row.docSetup, quotation), c.docSetup[quotation]);
      EXPECT_EQ(offered(noteOffer(row.note), quotation), c.note[quotation]);
      EXPECT_EQ(offered(row.pricing, quotation), c.pricing[quotation]);
    }
  }
}

// The windows' questions about a type go to its row: which dialog Attached Note opens, which attachments the
// e-mail window offers, whether the preview stays on top and whether the job's own type gets an item.
TEST(PrintTypes, TheWindowsAskTheRowsColumns) {
  for (int i = 0; i <= static_cast<int>(PrintType::Email); ++i) {
    const auto type = static_cast<PrintType>(i);
    const PrintTypeRow& row = printTypeRow(type);
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(row.note, type == PrintType::Image   ? AttachedNote::ImageNote
                        : type == PrintType::Order ? AttachedNote::QuoteComment
                                                   : AttachedNote::None);
    EXPECT_EQ(row.attachments, type == PrintType::Image   ? Attachments::PdfOnly
                               : type == PrintType::Order ? Attachments::ExportsAndOrder
                                                          : Attachments::Exports);
    EXPECT_EQ(row.topmost, type == PrintType::VinPriceList);
    EXPECT_EQ(row.ownItem, type == PrintType::Broadcast);
  }
  EXPECT_EQ(noteOffer(AttachedNote::None), Offer::No);
  EXPECT_EQ(noteOffer(AttachedNote::ImageNote), Offer::Yes);
  EXPECT_EQ(noteOffer(AttachedNote::QuoteComment), Offer::Quotes);
}

// The market and franchise texts as print files write them: the market compares as numbers, the franchise
// chooses a vehicle-details box as written.
TEST(PrintTypes, TheMarketAndTheFranchiseChooseTheReport) {
  const struct {
    const char *region, *franchise;
    std::optional<bool> quotation;
  } markets[] = {{"1", "32", true},           {" 1.0 ", "+32.00", true},   {"2", "32", false},
                 {"1", "31", false},          {"-99999", "-99999", false}, {"1", "", std::nullopt},
                 {"one", "32", std::nullopt}, {"1", "32x", std::nullopt}};
  for (const auto& m : markets) {
    EXPECT_EQ(isQuotationMarket(m.region, m.franchise), m.quotation) << m.region << "/" << m.franchise;
    // Without a known market an order has no report: which of the two it is cannot be told.
    const std::optional<ReportId> order =
        previewReport(printTypeRow(PrintType::Order), {m.region, m.franchise, ""});
    EXPECT_EQ(order.has_value(), m.quotation.has_value()) << m.region << "/" << m.franchise;
  }
  const struct {
    const char *franchise, *code;
    std::optional<ReportId> box;
  } boxes[] = {{"32", "", ReportId::rptRHQVIDbox},  {"256", "", ReportId::rptVIDbox},
               {"128", "ZPW", ReportId::rptVIDbox}, {"8", "ZPW", ReportId::rptZPWVIDbox},
               {"8", "zpw", std::nullopt},          {"8", "", std::nullopt},
               {"32.0", "", std::nullopt},          {" 256", "", std::nullopt},
               {"-99999", "ZPW", std::nullopt}};
  for (const auto& b : boxes) {
    EXPECT_EQ(vidBoxReport(b.franchise, b.code), b.box) << b.franchise << "/" << b.code;
    EXPECT_EQ(previewReport(printTypeRow(PrintType::VidBox), {"2", b.franchise, b.code}), b.box);
  }
}

// A name is parsed once into the value the windows ask: its type in any case, and whether it is spelt as the
// row (the e-mail window and the reports take only that spelling), keeping the name as given for messages.
TEST(PrintTypes, ANamedPrintTypeKeepsItsTypeAndItsSpelling) {
  const struct {
    const char* name;
    std::optional<PrintType> type;
  } cases[] = {
      {"ORDER", PrintType::Order}, {"order", PrintType::Order}, {"SearchResults", PrintType::SearchResults},
      {"EMAIL", PrintType::Email}, {"OTHER", std::nullopt},     {"ORDER ", std::nullopt},
      {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NamedPrintType named = NamedPrintType::named(c.name);
    EXPECT_EQ(named.type(), c.type);
    EXPECT_EQ(named.name(), c.name);
    EXPECT_EQ(named.empty(), std::string(c.name).empty());
    for (int i = 0; i <= static_cast<int>(PrintType::Email); ++i) {
      const auto type = static_cast<PrintType>(i);
      EXPECT_EQ(named.is(type), type == c.type) << printTypeName(type);
    }
  }
  const NamedPrintType priceList = PrintType::PriceList;
  EXPECT_EQ(priceList.name(), "PRICELIST");
  EXPECT_EQ(priceList, NamedPrintType::named("PRICELIST"));
  EXPECT_EQ(priceList, NamedPrintType::named("PriceList")) << "the same type in any case";
  EXPECT_EQ(NamedPrintType::named("PriceList").name(), "PriceList") << "the name as given, for messages";
  EXPECT_EQ(NamedPrintType::named("other"), NamedPrintType::named("OTHER")) << "a code no row has, too";
  EXPECT_NE(NamedPrintType::named("OTHER"), NamedPrintType::named("ORDER"));
  EXPECT_TRUE(NamedPrintType().empty());
}

}  // namespace
}  // namespace talvik
