#pragma once

// The market region and franchise numbers of a print file (MARKETREGION, FRANCHISE) that change what
// prints: the quotation market's orders print as quotations, and each franchise has its own vehicle box.

namespace talvik {

inline constexpr int kQuotationRegion = 1;
inline constexpr int kQuotationFranchise = 32;

// FRANCHISE texts (compared as written) that choose a vehicle-details box.
inline constexpr const char* kRhqVidBoxFranchise = "32";
inline constexpr const char* kVidBoxFranchises[] = {"256", "128"};
inline constexpr const char* kZpwVidBoxFranchise = "8";
inline constexpr const char* kZpwFranchiseCode = "ZPW";

}  // namespace talvik
