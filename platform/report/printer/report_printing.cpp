// Printing a report on a printer, page by page on the report's paper.
#include "platform/report/printer/report_printing.h"

#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <cmath>

#include "platform/printing/paper_sizes.h"
#include "platform/printing/printer_output.h"
#include "platform/report/fonts.h"
#include "platform/report/outputs.h"

namespace platform::report {

namespace {

using platform::printing::kTwipsPerMm;
using platform::printing::paperForCode;

// The sheet of a page: its paper code's named size when the page has that size (so the printer gets a
// media name it knows), else a custom size.
QPageSize sheetOf(const Page& page, bool landscape) {
  double w = landscape ? page.height : page.width;  // portrait twips
  double h = landscape ? page.width : page.height;
  if (auto paper = paperForCode(page.paperSize)) {
    QPageSize named(QPageSize::id(paper->code));
    if (named.isValid() && std::abs(paper->widthMm * kTwipsPerMm - w) < kTwipsPerMm &&
        std::abs(paper->heightMm * kTwipsPerMm - h) < kTwipsPerMm)
      return named;
  }
  return QPageSize(QSizeF(w / 1440.0, h / 1440.0), QPageSize::Inch, QString(), QPageSize::ExactMatch);
}

bool applyPage(QPrinter& printer, const Page& page) {
  bool landscape = page.orientation == 2 || (page.orientation != 1 && page.width > page.height);
  bool ok = printer.setPageSize(sheetOf(page, landscape));
  ok = printer.setPageOrientation(landscape ? QPageLayout::Landscape : QPageLayout::Portrait) && ok;
  return ok;
}

}  // namespace

bool printReport(const Document& doc, QPrinter& printer, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (doc.pages.empty()) return fail("The report has no pages");
  ensureGuiApplication();
  // The report's coordinates are measured from the paper's corner; its margins already keep clear of
  // the printer's unprintable border.
  printer.setFullPage(true);
  printer.setDocName(QString::fromStdString(doc.name));
  if (!applyPage(printer, doc.pages.front())) return fail("The printer refuses the report's paper size");
  QPainter painter;
  if (!painter.begin(&printer))
    return fail("Cannot start the print job on " + printer.printerName().toStdString());
  for (std::size_t i = 0; i < doc.pages.size(); ++i) {
    if (i > 0) {
      applyPage(printer, doc.pages[i]);
      if (!printer.newPage()) {
        painter.end();
        return fail("Cannot start page " + std::to_string(i + 1) + " of the print job");
      }
    }
    painter.save();
    double scale = printer.resolution() / 1440.0;
    painter.scale(scale, scale);
    paintPage(painter, doc, i);
    painter.restore();
  }
  if (!painter.end() || printer.printerState() == QPrinter::Error) return fail("The print job failed");
  return true;
}

bool printReport(const Document& doc, const std::string& printerName, std::string* error) {
  if (doc.pages.empty()) {
    if (error) *error = "The report has no pages";
    return false;
  }
  ensureGuiApplication();
  std::unique_ptr<QPrinter> printer = platform::printing::openPrinter(printerName);
  if (!printer) {
    if (error) *error = printerName.empty() ? "No printer is installed" : "No printer named " + printerName;
    return false;
  }
  return printReport(doc, *printer, error);
}

}  // namespace platform::report
