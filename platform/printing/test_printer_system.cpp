// The test printer system: one printer that prints to a PDF file.
#include <unistd.h>

#include <QPageLayout>
#include <QPageSize>
#include <QPrinterInfo>
#include <QSizeF>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/printing/paper_sizes.h"
#include "platform/printing/printer_output.h"
#include "platform/printing/printer_system.h"

namespace platform::printing {

namespace {

constexpr const char* kTestPrinterName = "Talvik Test Printer";
// The test printer's unprintable border: 4.2 mm top and bottom, 3.4 mm left and right.
constexpr double kBorderVerticalMm = 4.2;
constexpr double kBorderHorizontalMm = 3.4;

// The sheet the test printer holds: PRINTING_TEST_PAPER ("<width>x<height>" in millimetres), else A4.
PaperSize testPaper() {
  // Any input that does not parse falls back to A4: for example, "210x297" gives 210 by 297 mm,
  // while "210x297mm" or "210x" (height 0) give A4. Sides must lie strictly between 0 and 10000
  // mm.
  PaperSize a4 = *paperForCode(kPaperA4);
  const char* value = std::getenv(kTestPaperVariable);
  if (!value || !*value) return a4;
  char* end = nullptr;
  double w = std::strtod(value, &end);
  if (!end || (*end != 'x' && *end != 'X')) return a4;
  double h = std::strtod(end + 1, &end);
  if (!end || *end != '\0' || !(w > 0 && h > 0 && w < 10000 && h < 10000)) return a4;
  return PaperSize{paperCodeForSize(w, h), "Test paper", w, h};
}

class TestPrinterSystem : public PrinterSystem {
 public:
  // A count of zero or less means no printer is installed, and the geometry is then that of a bare
  // A4 sheet.
  TestPrinterSystem(std::string folder, int count)
      : folder_(std::move(folder)), count_(count), paper_(testPaper()) {}

  std::string defaultPrinterName() const override { return count_ > 0 ? kTestPrinterName : std::string(); }
  int installedPrinterCount() const override { return count_; }
  int defaultOrientation() const override { return kPortrait; }
  int defaultPaperSize() const override { return paper_.code; }

  PrinterGeometry defaultGeometry(int orientation) const override {
    PrinterGeometry g = bareSheetGeometry(kPaperA4, orientation);
    if (count_ <= 0) return g;
    g.paperSize = paper_.code;
    // Page sizes come from millimetres times kTwipsPerMm, then are swapped for landscape so width
    // is always the horizontal side.
    g.pageWidthTwips = paper_.widthMm * kTwipsPerMm;
    g.pageHeightTwips = paper_.heightMm * kTwipsPerMm;
    if (g.orientation == kLandscape) std::swap(g.pageWidthTwips, g.pageHeightTwips);
    g.topTwips = g.bottomTwips = kBorderVerticalMm * kTwipsPerMm;
    g.leftTwips = g.rightTwips = kBorderHorizontalMm * kTwipsPerMm;
    if (g.orientation == kLandscape) {  // the sheet turns, its border turns with it
      std::swap(g.topTwips, g.leftTwips);
      std::swap(g.bottomTwips, g.rightTwips);
    }
    // In portrait the printable width is the page width less twice 3.4 mm, and the height is the
    // page height less twice 4.2 mm; in landscape the two borders trade places.
    g.printableWidthTwips = g.pageWidthTwips - g.leftTwips - g.rightTwips;
    g.printableHeightTwips = g.pageHeightTwips - g.topTwips - g.bottomTwips;
    return g;
  }

 private:
  std::string folder_;
  int count_;
  PaperSize paper_;
};

}  // namespace

std::unique_ptr<PrinterSystem> makeTestPrinterSystem(const std::string& outputFolder, int printerCount) {
  return std::make_unique<TestPrinterSystem>(outputFolder, printerCount);
}

std::unique_ptr<QPrinter> openPrinter(const std::string& name) {
  // With the test backend folder set, no real printer is used: each open gives a fresh PDF printer
  // writing into that folder.
  const char* folder = std::getenv(kTestBackendVariable);
  if (folder && *folder) {
    const char* count = std::getenv(kTestPrinterCountVariable);
    // An unset count means one printer. A count of zero, a negative count or a non-numeric count
    // (atoi gives 0) means none.
    if (count && std::atoi(count) <= 0) return nullptr;
    // An empty name asks for the default printer, which here is the test printer.
    if (!name.empty() && name != kTestPrinterName) return nullptr;
    // The process id keeps file names apart between processes, and this atomic counter keeps them
    // apart within one process, for example "printed-4711-1.pdf" and then "printed-4711-2.pdf".
    static std::atomic<int> serial{0};
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    printer->setOutputFormat(QPrinter::PdfFormat);
    PaperSize paper = testPaper();
    // A user-defined sheet gets its exact millimetre size; any other code is looked up as a
    // Windows paper id.
    printer->setPageSize(paper.code == kPaperUser
                             ? QPageSize(QSizeF(paper.widthMm, paper.heightMm), QPageSize::Millimeter,
                                         QString(), QPageSize::ExactMatch)
                             : QPageSize(QPageSize::id(paper.code)));
    // These margins match the border that defaultGeometry reports, given in left, top, right,
    // bottom order.
    printer->setPageMargins(
        QMarginsF(kBorderHorizontalMm, kBorderVerticalMm, kBorderHorizontalMm, kBorderVerticalMm),
        QPageLayout::Millimeter);
    std::string file = std::string(folder) + "/printed-" + std::to_string(::getpid()) + "-" +
                       std::to_string(++serial) + ".pdf";
    printer->setOutputFileName(QString::fromStdString(file));
    printer->setPrinterName(QString());
    return printer;
  }
  // An empty name takes the system's default printer, and an unknown name or no default gives a
  // null printer.
  QPrinterInfo info =
      name.empty() ? defaultPrinterInfo() : QPrinterInfo::printerInfo(QString::fromStdString(name));
  if (info.isNull()) return nullptr;
  return std::make_unique<QPrinter>(info, QPrinter::HighResolution);
}

}  // namespace platform::printing
