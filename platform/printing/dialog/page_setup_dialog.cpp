// The page-setup dialog: the window with printer choice, paper and margins, or none without a display.
#include "platform/printing/dialog/page_setup_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPrinterInfo>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>

#include "platform/printing/paper_sizes.h"

namespace platform::printing {

// The lists are filled from `values` before anything is laid out, so values() on a window nobody
// touched gives back the printer and paper it started with. Every widget is a child of the dialog
// and is freed with it.
PageSetupWindow::PageSetupWindow(const std::vector<std::string>& printers, const PageSetupValues& values,
                                 QWidget* parent, const PaperFilter& offerPaper)
    : QDialog(parent),
      printer_(new QComboBox(this)),
      paper_(new QComboBox(this)),
      portrait_(new QRadioButton("Portrait", this)),
      landscape_(new QRadioButton("Landscape", this)) {
  setWindowTitle(kPageSetupTitle);
  setModal(true);

  for (const std::string& name : printers) printer_->addItem(QString::fromStdString(name));
  QString current = QString::fromStdString(values.printerName);
  // A printer named in `values` but not installed is appended and selected. An empty name with no
  // match falls to index 0. With no printers at all the box stays empty, currentText() gives an
  // empty name, and the box is disabled.
  int at = printer_->findText(current, Qt::MatchExactly);
  if (at < 0 && !current.isEmpty()) {
    printer_->addItem(current);
    at = printer_->count() - 1;
  }
  printer_->setCurrentIndex(at < 0 ? 0 : at);
  printer_->setEnabled(printer_->count() > 0);

  for (const PaperSize& p : paperSizes()) {
    // The filter only drops entries, and never the current code, even when it rejects it. Without
    // a filter every table entry is listed in table order.
    if (offerPaper && !offerPaper(p.code) && p.code != values.paperSize) continue;
    paper_->addItem(QString::fromUtf8(p.name.data(), static_cast<qsizetype>(p.name.size())), p.code);
  }
  // Only a code missing from the table can miss here, such as 256 or 300, because a filtered code
  // was kept above. It gets an entry of its own at the end, for example "Paper 300", carrying the
  // code as its data so values() returns it unchanged.
  at = paper_->findData(values.paperSize);
  if (at < 0) {
    // A sheet without a code of its own (a printer's own form) is named for what it is, not by its number.
    paper_->addItem(
        values.paperSize == kPaperUser ? QString("User-defined") : QString("Paper %1").arg(values.paperSize),
        values.paperSize);
    at = paper_->count() - 1;
  }
  paper_->setCurrentIndex(at);

  (values.orientation == kPortrait ? portrait_ : landscape_)->setChecked(true);

  auto* form = new QFormLayout;
  form->addRow("Printer:", printer_);
  form->addRow("Paper size:", paper_);
  auto* orientation = new QGroupBox("Orientation", this);
  auto* radios = new QHBoxLayout(orientation);
  radios->addWidget(portrait_);
  radios->addWidget(landscape_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // OK accepts and Cancel rejects, so exec() reports Accepted only for OK.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Giving the layout the dialog as parent installs it there. The form layout and the group box
  // are adopted through it.
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(orientation);
  layout->addWidget(buttons);
}

// Reads the widgets back. The printer is the shown text, orientation is landscape whenever
// portrait is not checked, and paper is the code stored with the selected entry.
PageSetupValues PageSetupWindow::values() const {
  PageSetupValues v;
  v.printerName = printer_->currentText().toStdString();
  v.orientation = portrait_->isChecked() ? kPortrait : kLandscape;
  v.paperSize = paper_->currentData().toInt();
  return v;
}

// A QGuiApplication without widgets counts as no display, and so do the offscreen and minimal
// platforms even with a QApplication.
bool canShowWindows() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  QString name = QGuiApplication::platformName();
  return name != "offscreen" && name != "minimal";
}

// With the test back end only its default printer is offered, or none when it reports none, so the
// machine's real queues never appear.
std::vector<std::string> installedPrinterNames(const PrinterSystem& printers) {
  const char* test = std::getenv(kTestBackendVariable);
  if (test && *test) {
    std::string name = printers.defaultPrinterName();
    return name.empty() ? std::vector<std::string>{} : std::vector<std::string>{name};
  }
  std::vector<std::string> names;
  for (const QString& n : QPrinterInfo::availablePrinterNames()) names.push_back(n.toStdString());
  return names;
}

namespace {

// The owner among the top-level widgets: by address or by an existing native window id. A value that
// matches neither is ignored rather than trusted.
QWidget* findOwner(std::uintptr_t owner) {
  // Zero means no owner.
  if (owner == 0) return nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (reinterpret_cast<std::uintptr_t>(w) == owner) return w;
    // A widget with no native window yet has id 0 and never matches.
    if (w->internalWinId() != 0 && static_cast<std::uintptr_t>(w->internalWinId()) == owner) return w;
  }
  return nullptr;
}

}  // namespace

bool QtPageSetupDialog::run(PageSetupValues& values, std::uintptr_t ownerWindow,
                            const PaperFilter& offerPaper) {
  // Tests clear requireDisplay to get the real window on the offscreen platform. Otherwise the
  // headless dialog answers, leaving `values` as they were and returning true.
  if (requireDisplay && !canShowWindows()) {
    HeadlessPageSetupDialog headless;
    return headless.run(values, ownerWindow, offerPaper);
  }
  PageSetupWindow window(printers_, values, findOwner(ownerWindow), offerPaper);
  // A zero-delay timer fires once exec() has started its event loop, that is, after the window is
  // shown. Passing the window as context drops the call if the window is gone.
  if (onShown) QTimer::singleShot(0, &window, [this, &window] { onShown(window); });
  // `values` is written only on OK. Cancel or closing the window leaves the caller's values
  // untouched.
  if (window.exec() != QDialog::Accepted) return false;
  values = window.values();
  return true;
}

std::unique_ptr<PageSetupDialog> makePageSetupDialog(const PrinterSystem& printers) {
  if (!canShowWindows()) return std::make_unique<HeadlessPageSetupDialog>();
  // The printer list is read once here and reused by every later run().
  return std::make_unique<QtPageSetupDialog>(installedPrinterNames(printers));
}

}  // namespace platform::printing
