#pragma once

// `clsPageSetup`: the page geometry every report applies: margins in millimetres (7 each), orientation
// (1 portrait, 2 landscape) and paper-size code. The margins read include the default printer's unprintable
// border on that axis, measured afresh on each read without changing the printer.

#include <cstdint>

namespace talvik {

class clsPageSetup {
 public:
  // Seeds orientation and paper size from the default printer.
  clsPageSetup();

  std::int32_t Top() const;
  std::int32_t Bottom() const;
  std::int32_t Left() const;
  std::int32_t Right() const;
  void setTop(std::int32_t v) { top_ = v; }
  void setBottom(std::int32_t v) { bottom_ = v; }
  void setLeft(std::int32_t v) { left_ = v; }
  void setRight(std::int32_t v) { right_ = v; }

  std::int32_t Orientation() const { return orientation_; }
  void setOrientation(std::int32_t v) { orientation_ = v; }
  std::int32_t Papersize() const { return papersize_; }
  void setPapersize(std::int32_t v) { papersize_ = v; }

  // The page-setup dialog on CurrentReport's printer settings (platform::report::runReportPageSetup); true
  // when confirmed, which stores the choice in the report's printer and takes its orientation and paper size.
  // Throws std::logic_error without a current report.
  bool ShowPagesetup();

 private:
  std::int32_t verticalBorderMm() const;
  double horizontalBorderMm() const;

  std::int32_t bottom_ = 7, top_ = 7, right_ = 7, left_ = 7;
  std::int32_t papersize_ = 0;
  std::int32_t orientation_ = 1;
};

clsPageSetup& pageSetup();
bool pageSetupExists();
void releasePageSetup();

}  // namespace talvik
