#pragma once

// The printers the print module sees: the default printer's name, orientation, paper and printable area, and
// the number of installed printers. Everything is read on local printer objects; nothing here changes the
// system's or the user's printer settings.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::printing {

inline constexpr int kPortrait = 1;
inline constexpr int kLandscape = 2;

// Sheet and printable area of a printer's current paper, in twips, in the orientation asked for.
struct PrinterGeometry {
  int orientation = kPortrait;
  int paperSize = 9;
  double pageWidthTwips = 0;
  double pageHeightTwips = 0;
  double printableWidthTwips = 0;
  double printableHeightTwips = 0;
  // Unprintable border on each side.
  double leftTwips = 0, topTwips = 0, rightTwips = 0, bottomTwips = 0;
};

class PrinterSystem {
 public:
  virtual ~PrinterSystem() = default;
  // Empty when there is no default printer.
  virtual std::string defaultPrinterName() const = 0;
  virtual int installedPrinterCount() const = 0;
  // 1 portrait, 2 landscape.
  virtual int defaultOrientation() const = 0;
  // Windows paper-size code of the default printer's paper (paper_sizes.h).
  virtual int defaultPaperSize() const = 0;
  // Geometry of the default printer's paper in `orientation` (1 portrait, anything else landscape). Without a
  // printer: an A4 sheet with no unprintable border, so jobs that only export still lay out.
  virtual PrinterGeometry defaultGeometry(int orientation) const = 0;
};

// Page-setup values a dialog edits.
struct PageSetupValues {
  std::string printerName;
  int orientation = kPortrait;
  int paperSize = 9;
};

// The papers a caller can lay out: true for a paper code it takes. An empty filter takes every paper.
using PaperFilter = std::function<bool(int paperCode)>;

// The page-setup dialog (orientation, paper, printer choice). Returns true when confirmed; `values` then
// holds the user's choice. A dialog that lists papers offers only those `offerPaper` takes (and the current
// one). The windowed dialog is in platform/printing/dialog; without a display the headless one confirms.
class PageSetupDialog {
 public:
  virtual ~PageSetupDialog() = default;
  virtual bool run(PageSetupValues& values, std::uintptr_t ownerWindow,
                   const PaperFilter& offerPaper = {}) = 0;
};

// Takes the dialog as confirmed with the current values (no display to show it on).
class HeadlessPageSetupDialog : public PageSetupDialog {
 public:
  bool run(PageSetupValues& values, std::uintptr_t ownerWindow, const PaperFilter& offerPaper = {}) override;
};

// Environment variable that selects the test back end: its value is the folder the test printer writes to.
inline constexpr const char* kTestBackendVariable = "PRINTING_TEST_BACKEND";
// With the test back end, "0" here makes it report no printers at all.
inline constexpr const char* kTestPrinterCountVariable = "PRINTING_TEST_PRINTERS";
// With the test back end, "<width>x<height>" in millimetres (portrait) is the paper its printer holds, A4
// when unset; a sheet without a paper code of its own is reported as user-defined (kPaperUser).
inline constexpr const char* kTestPaperVariable = "PRINTING_TEST_PAPER";

// The test back end when PRINTING_TEST_BACKEND is set, else the system's printers (CUPS through Qt).
std::unique_ptr<PrinterSystem> makePrinterSystem();
std::unique_ptr<PrinterSystem> makeQtPrinterSystem();
std::unique_ptr<PrinterSystem> makeTestPrinterSystem(const std::string& outputFolder, int printerCount = 1);

// An A4 sheet geometry with no unprintable border (used when there is no printer).
PrinterGeometry bareSheetGeometry(int paperSize, int orientation);

}  // namespace platform::printing
