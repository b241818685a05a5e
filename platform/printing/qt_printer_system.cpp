// The system's printers through Qt and CUPS.
#include <cups/cups.h>

#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QPrinterInfo>
#include <cstring>

#include "platform/printing/paper_sizes.h"
#include "platform/printing/printer_output.h"
#include "platform/printing/printer_system.h"

namespace platform::printing {

namespace {

int windowsCode(const QPageSize& size) {
  int id = size.windowsId();
  if (id > 0) return id;
  QSizeF mm = size.size(QPageSize::Millimeter);
  return paperCodeForSize(mm.width(), mm.height());
}

// The sheet the printer holds: the default its description names. A queue that describes no sheets (a raw
// queue) names none; there the sheet a printer object on it starts with is the one a job goes out on.
QPageSize ownSheet(const QPrinterInfo& info, const QPrinter& printer) {
  const QPageSize named = info.defaultPageSize();
  return named.isValid() ? named : printer.pageLayout().pageSize();
}

// The print system's own orientation for the printer (the user's options, else the queue's default) is
// landscape: a printer object of Qt's starts portrait whatever it says.
bool landscapeByDefault(const QPrinterInfo& info) {
  const QByteArray id = info.printerName().toLocal8Bit();
  const qsizetype slash = id.indexOf('/');
  const QByteArray name = slash < 0 ? id : id.left(slash);
  const QByteArray instance = slash < 0 ? QByteArray() : id.mid(slash + 1);
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.constData(),
                                       instance.isEmpty() ? nullptr : instance.constData());
  if (!dest) return false;
  const char* value = cupsGetOption("orientation-requested", dest->num_options, dest->options);
  // 4 landscape, 5 landscape turned the other way.
  const bool landscape = value && (std::strcmp(value, "4") == 0 || std::strcmp(value, "5") == 0);
  cupsFreeDests(1, dest);
  return landscape;
}

}  // namespace

QPrinterInfo defaultPrinterInfo() {
  const QPrinterInfo info = QPrinterInfo::defaultPrinter();
  if (!info.isNull()) return info;
  // Qt takes the default from the destination list's mark, which a user's options file without a default
  // line of its own takes away from the LPDEST or PRINTER printer; the print system still names it.
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (!dest) return {};
  QString name = QString::fromLocal8Bit(dest->name);
  if (dest->instance) name += u'/' + QString::fromLocal8Bit(dest->instance);
  cupsFreeDests(1, dest);
  return QPrinterInfo::printerInfo(name);
}

namespace {

class QtPrinterSystem : public PrinterSystem {
 public:
  std::string defaultPrinterName() const override { return defaultPrinterInfo().printerName().toStdString(); }

  int installedPrinterCount() const override {
    return static_cast<int>(QPrinterInfo::availablePrinters().size());
  }

  int defaultOrientation() const override {
    QPrinterInfo info = defaultPrinterInfo();
    if (info.isNull()) return kPortrait;
    QPrinter printer(info);
    if (printer.pageLayout().orientation() == QPageLayout::Landscape || landscapeByDefault(info))
      return kLandscape;
    return kPortrait;
  }

  int defaultPaperSize() const override {
    QPrinterInfo info = defaultPrinterInfo();
    if (info.isNull()) return kPaperA4;
    const QPrinter printer(info);
    return windowsCode(ownSheet(info, printer));
  }

  PrinterGeometry defaultGeometry(int orientation) const override {
    QPrinterInfo info = defaultPrinterInfo();
    if (info.isNull()) return bareSheetGeometry(kPaperA4, orientation);
    // A local printer object: changing its sheet and orientation touches no saved setting. It starts on a
    // sheet of its own choosing, not always the printer's.
    QPrinter printer(info);
    printer.setPageSize(ownSheet(info, printer));
    printer.setPageOrientation(orientation == kPortrait ? QPageLayout::Portrait : QPageLayout::Landscape);
    QPageLayout layout = printer.pageLayout();
    QRectF full = layout.fullRect(QPageLayout::Point);
    QMarginsF m = layout.minimumMargins();  // points
    PrinterGeometry g;
    g.orientation = orientation == kPortrait ? kPortrait : kLandscape;
    g.paperSize = windowsCode(layout.pageSize());
    g.pageWidthTwips = full.width() * 20;
    g.pageHeightTwips = full.height() * 20;
    g.leftTwips = m.left() * 20;
    g.topTwips = m.top() * 20;
    g.rightTwips = m.right() * 20;
    g.bottomTwips = m.bottom() * 20;
    g.printableWidthTwips = g.pageWidthTwips - g.leftTwips - g.rightTwips;
    g.printableHeightTwips = g.pageHeightTwips - g.topTwips - g.bottomTwips;
    return g;
  }
};

}  // namespace

std::unique_ptr<PrinterSystem> makeQtPrinterSystem() {
  return std::make_unique<QtPrinterSystem>();
}

}  // namespace platform::printing
