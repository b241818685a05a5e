#pragma once

// Price texts of a VIN price list and a supersession list (at the selected level) and what each prints under
// a point-decimal locale and under a comma-decimal one: a price prints whole, in a smaller face where its
// column is too narrow, or as "****" in the VIN list when even the smallest face is too wide; a value past
// the currency range counts as no number (blank in the VIN list, "****" in the supersession list).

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
    {"1e308", "", "****", "", "****"},
    {"1,234.50", "1,234.50", "1,234.50", "1.234,50", "1.234,50"},
    {"12,50", "", "****", "12,50", "12,50"},
    {"abc", "", "****", "", "****"},
    {"", "", "****", "", "****"},
    {"922337203685477.58", "****", "922,337,203,685,477.58", "****", "922.337.203.685.477,58"},
    {"922337203685477.5808", "", "****", "", "****"},
};

}  // namespace talvik::testing
