#include "print/core/print_types.h"

#include <gtest/gtest.h>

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
    EXPECT_TRUE(isPrintType(lower, type));
    EXPECT_EQ(printTypeFromName(lower), type);
    EXPECT_EQ(printTypeFromName(row.name, NameCase::Exact), type);
    EXPECT_EQ(printTypeFromName(lower, NameCase::Exact), std::nullopt) << "the exact match keeps the case";
    // Only the roads that print a fixed report name one.
    const bool fixed = row.road == PrintRoad::SilentPrint || row.road == PrintRoad::DirectPrint;
    EXPECT_EQ(row.report.has_value(), fixed);
  }
  EXPECT_EQ(findPrintType(""), nullptr);
  EXPECT_EQ(findPrintType("ORDERS"), nullptr);
  EXPECT_EQ(findPrintType("ORDER "), nullptr);
  EXPECT_EQ(printTypeFromName("Order"), PrintType::Order);
  EXPECT_EQ(printTypeFromName("Order", NameCase::Exact), std::nullopt);
  EXPECT_EQ(printTypeFromName(" ORDER", NameCase::Exact), std::nullopt);
  EXPECT_EQ(printTypeFromName(""), std::nullopt);
}

// A name is parsed once into the value the windows ask: its type in any case, and whether it is spelt as the
// row (the e-mail window and the reports take only that spelling), keeping the name as given for messages.
TEST(PrintTypes, ANamedPrintTypeKeepsItsTypeAndItsSpelling) {
  const struct {
    const char* name;
    std::optional<PrintType> type;
    bool exact;
  } cases[] = {{"ORDER", PrintType::Order, true},
               {"order", PrintType::Order, false},
               {"SearchResults", PrintType::SearchResults, false},
               {"EMAIL", PrintType::Email, true},
               {"OTHER", std::nullopt, false},
               {"ORDER ", std::nullopt, false},
               {"", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NamedPrintType named = NamedPrintType::named(c.name);
    EXPECT_EQ(named.type(), c.type);
    EXPECT_EQ(named.name(), c.name);
    EXPECT_EQ(named.empty(), std::string(c.name).empty());
    for (int i = 0; i <= static_cast<int>(PrintType::Email); ++i) {
      const auto type = static_cast<PrintType>(i);
      EXPECT_EQ(named.isExactly(type), c.exact && type == c.type) << printTypeName(type);
    }
  }
  const NamedPrintType priceList = PrintType::PriceList;
  EXPECT_EQ(priceList.name(), "PRICELIST");
  EXPECT_EQ(priceList, NamedPrintType::named("PRICELIST"));
  EXPECT_NE(priceList, NamedPrintType::named("PriceList"));
  EXPECT_TRUE(NamedPrintType().empty());
}

}  // namespace
}  // namespace talvik
