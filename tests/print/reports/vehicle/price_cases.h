#pragma once

// Price texts of a VIN price list and a supersession list (at the selected level) and what each prints under
// a point-decimal locale and under a comma-decimal one: a price prints whole, in a smaller face where its
// column is too narrow, or as "****" in the VIN list when even the smallest face is too wide. A price past
// the currency range (kPricesPastTheRange) prints in neither: it ends the run with the overflow error.

namespace talvik::testing {

struct PriceCase {
  const char* in;
  const char* vin;
  const char* super;
  const char* vinComma;
  const char* superComma;
};

inline constexpr PriceCase kPriceCases[] = {
    {"123456789.99", "123,456,789.99", "123,456,789.99", "123.456.789,99", "123.456.789,99"},
    {"1234567890.12", "1,234,567,890.12", "1,234,567,890.12", "1.234.567.890,12", "1.234.567.890,12"},
    {"1,234.50", "1,234.50", "1,234.50", "1.234,50", "1.234,50"},
    {"12,50", "", "****", "12,50", "12,50"},
    {"abc", "", "****", "", "****"},
    {"", "", "****", "", "****"},
    {"922337203685477.58", "****", "922,337,203,685,477.58", "****", "922.337.203.685.477,58"},
    // the ends of the currency range
    {"922337203685477.5807", "****", "922,337,203,685,477.58", "****", "922.337.203.685.477,58"},
    {"-922337203685477.5807", "****", "-922,337,203,685,477.58", "****", "-922.337.203.685.477,58"},
};

// Prices just and far past the currency range (+-922,337,203,685,477.5807), in the program's own form and in
// a comma-decimal locale's: each ends the VIN price list and the supersession list with the overflow error,
// as it ends an order. They printed blank in the VIN list and "****" in the supersession list, as if there
// were no price.
struct PastRangePrice {
  const char* in;
  bool commaDecimalOnly;  // a number only in the comma-decimal locale's form
};
inline constexpr PastRangePrice kPricesPastTheRange[] = {
    {"922337203685477.5808", false},
    {"-922337203685477.5808", false},
    {"922337203685477.58075", false},
    {"1e15", false},
    {"1e308", false},
    {"(922337203685477.5808)", false},
    {"922.337.203.685.477,5808", true},
    {"-922337203685477,5808", true},
};

}  // namespace talvik::testing
