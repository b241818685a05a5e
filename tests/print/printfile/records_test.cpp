/*
 * Exercises Records, a record set of fixed named fields read through a cursor. AddNew opens a
 * pending slot, Replace sets a field by key only while an add is pending, Update commits the slot
 * and CancelNew drops it. The public fields act as the current record's buffer: MoveFirst and
 * MoveNext load them, and a new record starts from whatever they hold. Price lookups pick
 * &-delimited items by a two-digit level.
 */
#include "print/printfile/records.h"

#include <gtest/gtest.h>

#include "print/printfile/errors.h"

namespace talvik {
namespace {

// Commits three records whose Description is A, B and C, in that order.
Records threeRecords() {
  Records rs;
  for (const char* d : {"A", "B", "C"}) {
    rs.AddNew();
    rs.Replace("Description", d);
    rs.Update();
  }
  return rs;
}

TEST(Records, NewSetIsEmptyAndMovesDoNothing) {
  Records rs;
  EXPECT_EQ(rs.RecordCount(), 0);
  EXPECT_TRUE(rs.eof());
  rs.MoveFirst();
  rs.MoveNext();
  EXPECT_TRUE(rs.eof());
  for (int i = 0; i < Records::kFieldCount; ++i) EXPECT_TRUE(rs.field(i).empty());
}

// Moving past the last record sets eof but leaves C's fields in the buffer. Further moves stay at
// eof.
TEST(Records, CursorWalksAndKeepsLastRecordPastTheEnd) {
  Records rs = threeRecords();
  rs.MoveFirst();
  EXPECT_FALSE(rs.eof());
  EXPECT_EQ(rs.fDescription, "A");
  rs.MoveNext();
  rs.MoveNext();
  EXPECT_EQ(rs.fDescription, "C");
  rs.MoveNext();
  EXPECT_TRUE(rs.eof());
  EXPECT_EQ(rs.fDescription, "C");
  rs.MoveNext();
  EXPECT_TRUE(rs.eof());
  rs.MoveFirst();
  EXPECT_EQ(rs.fDescription, "A");
}

// The second record names only Description, yet it reads back with Qty 2, because unnamed fields
// carry over from the buffer.
TEST(Records, FieldsNotNamedCarryOverAndEveryFieldRoundTrips) {
  Records rs;
  rs.AddNew();
  rs.Replace("Qty", "2");
  rs.Replace("Description", "NUT");
  rs.Update();
  rs.AddNew();
  rs.Replace("Description", "BOLT");
  rs.Update();
  rs.MoveFirst();
  rs.MoveNext();
  EXPECT_EQ(rs.fQty, "2");
  EXPECT_EQ(rs.fDescription, "BOLT");

  Records all;
  all.AddNew();
  // substr(1) drops the leading character of fieldName(i) to get the key that Replace takes. Each
  // value has its own length and holds a non-ASCII character.
  for (int i = 0; i < Records::kFieldCount; ++i) {
    all.Replace(Records::fieldName(i).substr(1),
                std::string(static_cast<std::size_t>(i) * 3, 'x') + "é" + std::to_string(i));
  }
  all.Update();
  Records copy = all;
  // Clearing the copy's buffer before MoveFirst shows that the values come back from the stored
  // record.
  for (int i = 0; i < Records::kFieldCount; ++i) copy.field(i).clear();
  copy.MoveFirst();
  for (int i = 0; i < Records::kFieldCount; ++i) {
    EXPECT_EQ(copy.field(i), std::string(static_cast<std::size_t>(i) * 3, 'x') + "é" + std::to_string(i))
        << i;
  }
}

// Keys match in any case but are not trimmed, so " Qty" sets nothing. Unknown keys such as
// "section" are ignored. Field 0 is Caption and the last field is BookCode.
TEST(Records, ReplaceMatchesKeysCaseInsensitivelyButUntrimmed) {
  Records rs;
  rs.AddNew();
  rs.Replace("qty", "1");
  rs.Replace("BS_UPCDesc", "d");
  rs.Replace("bs_upcdesc", "d2");
  rs.Replace(" Qty", "9");
  rs.Replace("section", "s");
  rs.Replace("nosuchfield", "z");
  EXPECT_EQ(rs.fQty, "1");
  EXPECT_EQ(rs.fBS_UPCDesc, "d2");
  EXPECT_EQ(Records::fieldIndexForKey("section"), -1);
  EXPECT_EQ(Records::fieldIndexForKey("BookCode"), Records::kFieldCount - 1);
  EXPECT_EQ(Records::fieldIndexForKey("Caption"), 0);
}

// With no pending AddNew, neither Replace nor Update changes anything.
TEST(Records, ReplaceAndUpdateNeedAPendingAdd) {
  Records rs;
  rs.Replace("Qty", "5");
  rs.Update();
  EXPECT_EQ(rs.fQty, "");
  EXPECT_EQ(rs.RecordCount(), 0);
}

// A second AddNew while one is pending still leaves the first slot counted, and that slot reads
// back with empty fields.
TEST(Records, UncommittedSlotsReadAsEmptyRecords) {
  Records rs;
  rs.AddNew();
  rs.AddNew();
  rs.Replace("Qty", "7");
  rs.Update();
  EXPECT_EQ(rs.RecordCount(), 2);
  rs.MoveFirst();
  EXPECT_EQ(rs.fQty, "");
  rs.MoveNext();
  EXPECT_EQ(rs.fQty, "7");
}

// CancelNew drops the slot, but the buffer keeps Qty 3. An Update after it commits nothing.
TEST(Records, CancelNewDropsTheSlotButKeepsFields) {
  Records rs;
  rs.AddNew();
  rs.Replace("Qty", "3");
  rs.CancelNew();
  EXPECT_EQ(rs.RecordCount(), 0);
  EXPECT_EQ(rs.fQty, "3");
  rs.Update();
  EXPECT_EQ(rs.RecordCount(), 0);
}

// Once kMaxRecords records are committed, AddNew throws OverflowError and the count stays at the
// limit.
TEST(Records, AddNewPastTheLimitRaisesOverflowAndChangesNothing) {
  Records rs;
  for (int i = 0; i < Records::kMaxRecords; ++i) {
    rs.AddNew();
    rs.Update();
  }
  EXPECT_THROW(rs.AddNew(), OverflowError);
  EXPECT_EQ(rs.RecordCount(), Records::kMaxRecords);
}

// Level "00" picks the first item, "01" the second, and so on. GetPrice gives an empty or missing
// item as "" and "0.00" as "0". GetEuroPrice gives "0" for an empty, missing or non-numeric item.
// A blank level gives "" from all three lookups.
TEST(Records, PriceItemsByLevel) {
  Records rs;
  rs.fPrices = "12.50&0.00&&9";
  rs.fEuroPrices = "12.50&0.00&&9";
  struct Case {
    const char* level;
    const char* price;
    const char* euro;
  } cases[] = {{"00", "12.50", "12.50"}, {"01", "0", "0"}, {"02", "", "0"},
               {"03", "9", "9"},         {"04", "", "0"},  {"-1", "", "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(rs.GetPrice(c.level), c.price) << c.level;
    EXPECT_EQ(rs.GetEuroPrice(c.level), c.euro) << c.level;
  }
  for (const char* blank : {"", "   "}) {
    EXPECT_EQ(rs.GetPrice(blank), "");
    EXPECT_EQ(rs.GetEuroPrice(blank), "");
    EXPECT_EQ(rs.GetTaxRates(blank), "");
  }
  rs.fEuroPrices = "abc";
  EXPECT_EQ(rs.GetEuroPrice("00"), "0");
  // Numeric as the report engine reads an amount: grouped and exponent forms are numbers, doubled signs not.
  rs.fEuroPrices = "1,234.50&1e3&--5&1,23";
  EXPECT_EQ(rs.GetEuroPrice("00"), "1,234.50");
  EXPECT_EQ(rs.GetEuroPrice("01"), "1e3");
  EXPECT_EQ(rs.GetEuroPrice("02"), "0");
  EXPECT_EQ(rs.GetEuroPrice("03"), "0");
  // A number past the currency range is no "0": its conversion ends the run with the overflow error.
  rs.fEuroPrices = "922337203685477.5808&-922337203685477.5808&1e99";
  EXPECT_EQ(rs.GetEuroPrice("00"), "922337203685477.5808");
  EXPECT_EQ(rs.GetEuroPrice("01"), "-922337203685477.5808");
  EXPECT_EQ(rs.GetEuroPrice("02"), "1e99");
  // Tax rates come from fVehicle, so level 01 picks its second item, 17.5.
  rs.fVehicle = "20&17.5";
  EXPECT_EQ(rs.GetTaxRates("01"), "17.5");
  // The first item of "&5" is empty. A level that is no number throws TypeMismatchError, and level
  // 32767 throws OverflowError.
  rs.fPrices = "&5";
  EXPECT_EQ(rs.GetPrice("00"), "");
  EXPECT_THROW(rs.GetPrice("x"), TypeMismatchError);
  EXPECT_THROW(rs.GetPrice("32767"), OverflowError);
}

}  // namespace
}  // namespace talvik
