#pragma once

// Windows paper-size codes (the numbers print files and report printers exchange) and their sheet sizes.

#include <optional>
#include <string_view>
#include <vector>

namespace platform::printing {

inline constexpr int kPaperLetter = 1;
inline constexpr int kPaperLegal = 5;
inline constexpr int kPaperA3 = 8;
inline constexpr int kPaperA4 = 9;
inline constexpr int kPaperA5 = 11;
inline constexpr int kPaperUser = 256;  // any size without a code of its own

struct PaperSize {
  int code;
  std::string_view name;
  double widthMm;  // portrait
  double heightMm;
};

const std::vector<PaperSize>& paperSizes();
std::optional<PaperSize> paperForCode(int code);
// The code of a sheet of this size in either orientation (within 1 mm), kPaperUser when none matches.
int paperCodeForSize(double widthMm, double heightMm);

inline constexpr double kTwipsPerMm = 1440.0 / 25.4;

}  // namespace platform::printing
