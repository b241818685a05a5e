// Printing a report on a printer, page by page on the report's paper.
#include "platform/report/printer/report_printing.h"

#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintEngine>
#include <QPrinterInfo>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "platform/printing/paper_sizes.h"
#include "platform/printing/print_job.h"
#include "platform/printing/printer_output.h"
#include "platform/report/fonts.h"
#include "platform/report/internal/output_file.h"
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

bool isLandscape(const Page& page) {
  return page.orientation == 2 || (page.orientation != 1 && page.width > page.height);
}

bool applyPage(QPagedPaintDevice& device, const Page& page) {
  const bool landscape = isLandscape(page);
  bool ok = device.setPageSize(sheetOf(page, landscape));
  ok = device.setPageOrientation(landscape ? QPageLayout::Landscape : QPageLayout::Portrait) && ok;
  return ok;
}

// Paints every page on `device` (at `resolution` dots an inch), the first page's sheet already applied.
bool paintJob(const Document& doc, QPagedPaintDevice& device, int resolution, const std::string& printerName,
              std::string& why) {
  QPainter painter;
  if (!painter.begin(&device)) {
    why = "Cannot start the print job on " + printerName;
    return false;
  }
  for (std::size_t i = 0; i < doc.pages.size(); ++i) {
    if (i > 0) {
      applyPage(device, doc.pages[i]);
      if (!device.newPage()) {
        painter.end();
        why = "Cannot start page " + std::to_string(i + 1) + " of the print job";
        return false;
      }
    }
    painter.save();
    double scale = resolution / 1440.0;
    painter.scale(scale, scale);
    paintPage(painter, doc, i);
    painter.restore();
  }
  if (!painter.end()) {
    why = "The print job failed";
    return false;
  }
  return true;
}

// The job painted through the checked PDF writer, on the same sheets at the printer's resolution.
internal::PdfPaint pdfPaint(const Document& doc, const QPrinter& printer, const std::string& target) {
  return [&doc, &printer, target](QPdfWriter& writer, std::string& why) {
    const int resolution = printer.resolution();
    writer.setResolution(resolution);
    writer.setCreator(printer.creator());
    writer.setTitle(QString::fromStdString(doc.name));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    if (!applyPage(writer, doc.pages.front())) {
      why = "The printer refuses the report's paper size";
      return false;
    }
    return paintJob(doc, writer, resolution, target, why);
  };
}

// Where Qt's print dialog keeps the print system's options it chose (pages per sheet, banners, priority, the
// queue's own options), as name and value after each other; Qt's own print engine sent them with the job.
constexpr auto kPrintSystemOptions = QPrintEngine::PrintEnginePropertyKey(0xfe00);

// What the printer was given beyond the sheet and the copies, as the print system names it: a print
// dialog's options, two-sided printing the queue does not do by default, a range of pages and
// whether copies are collated.
std::vector<std::pair<std::string, std::string>> jobOptions(const QPrinter& printer, bool landscape) {
  std::vector<std::pair<std::string, std::string>> out;
  if (QPrintEngine* engine = printer.printEngine()) {
    const QStringList chosen = engine->property(kPrintSystemOptions).toStringList();
    for (qsizetype i = 0; i + 1 < chosen.size(); i += 2)
      out.emplace_back(chosen[i].toStdString(), chosen[i + 1].toStdString());
  }
  // One-sided is what a printer that was never asked for more reports, so it never overrides a queue whose
  // saved default is two-sided.
  QPrinter::DuplexMode duplex = printer.duplex();
  if (duplex == QPrinter::DuplexAuto)
    duplex = landscape ? QPrinter::DuplexShortSide : QPrinter::DuplexLongSide;
  if (duplex != QPrinter::DuplexNone && duplex != QPrinterInfo(printer).defaultDuplexMode())
    out.emplace_back("sides",
                     duplex == QPrinter::DuplexLongSide ? "two-sided-long-edge" : "two-sided-short-edge");
  if (printer.printRange() == QPrinter::PageRange && printer.fromPage() > 0)
    out.emplace_back("page-ranges", std::to_string(printer.fromPage()) + "-" +
                                        std::to_string(std::max(printer.fromPage(), printer.toPage())));
  if (printer.copyCount() > 1)
    out.emplace_back("multiple-document-handling", printer.collateCopies()
                                                       ? "separate-documents-collated-copies"
                                                       : "separate-documents-uncollated-copies");
  return out;
}

}  // namespace

bool printReport(const Document& doc, QPrinter& printer, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (doc.pages.empty()) return fail("The report has no pages");
  ensureGuiApplication();
  std::string why;
  if (printer.outputFormat() == QPrinter::PdfFormat && !printer.outputFileName().isEmpty()) {
    // A job printed to a file: QPrinter writes it without a word about a failed write, so it is painted
    // through the checked PDF writer instead, and the file appears in its folder only once whole.
    const std::string file = printer.outputFileName().toStdString();
    if (internal::writePdfFile(file, pdfPaint(doc, printer, file), &why)) return true;
    return fail("The print job failed: " + why);
  }
  if (printer.outputFormat() == QPrinter::NativeFormat) {
    // A job for a real printer: QPrinter would spool it to a file it does not check and pass over the
    // print system's answer. It is painted through the checked PDF writer into a private temporary instead,
    // and only a whole file goes to the print system, whose refusal is the job's failure.
    const Page& first = doc.pages.front();
    platform::printing::PrintJob job;
    job.printer = printer.printerName().toStdString();
    job.title = doc.name;
    job.landscape = isLandscape(first);
    job.paperWidthMm = std::min(first.width, first.height) / kTwipsPerMm;
    job.paperHeightMm = std::max(first.width, first.height) / kTwipsPerMm;
    job.copies = printer.copyCount();
    job.options = jobOptions(printer, job.landscape);
    const auto submit = [&](const std::string& path, std::string& reason) {
      return platform::printing::submitPdfJob(job, path, &reason);
    };
    if (internal::usePdfTemporary("print-job.pdf", pdfPaint(doc, printer, job.printer), submit, &why))
      return true;
    return fail("The print job failed: " + why);
  }
  // The report's coordinates are measured from the paper's corner; its margins already keep clear of
  // the printer's unprintable border.
  printer.setFullPage(true);
  printer.setDocName(QString::fromStdString(doc.name));
  if (!applyPage(printer, doc.pages.front())) return fail("The printer refuses the report's paper size");
  if (!paintJob(doc, printer, printer.resolution(), printer.printerName().toStdString(), why))
    return fail(why);
  if (printer.printerState() == QPrinter::Error) return fail("The print job failed");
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
