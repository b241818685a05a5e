// The print module's windows and services as the job sees them.
#include "print/app/app_services.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <cstdio>
#include <stdexcept>

#include "platform/printing/printer_system.h"
#include "platform/report/report.h"
#include "print/core/module_state.h"
#include "print/reports/admin/admin_reports.h"
#include "print/reports/notes/notes_reports.h"
#include "print/reports/order/order_report.h"
#include "print/reports/vehicle/vehicle_reports.h"
#include "print/windows/frm_preview_report.h"

namespace talvik {

namespace {

[[noreturn]] void unavailable(const char* what) {
  throw std::runtime_error(std::string(what) + " is not available in this build");
}

class MissingEmail : public EmailDialog {
 public:
  void showModal(const MailSettings&, const NamedPrintType&) override { unavailable("the e-mail dialog"); }
};

bool platformShowsWindows() {
  QString name = QGuiApplication::platformName();
  return name != "offscreen" && name != "minimal";
}

// A box's text on one line of stderr: its line breaks (the preview's error box has bare carriage returns,
// which a terminal would use to overwrite the start of the line) become " / ", other control characters a
// blank.
std::string oneLine(const std::string& text) {
  std::string out;
  bool pendingBreak = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      pendingBreak = !out.empty();
      continue;
    }
    if (pendingBreak) out += " / ";
    pendingBreak = false;
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? ' ' : c;
  }
  return out;
}

// A report's printer starts as the default printer stands, its own sheet included, as a printer object of the
// system does: a page-setup dialog shown before the report's first run offers that sheet, and confirming it
// unchanged keeps it.
void startOnDefaultPrinter(platform::report::PrinterSettings& printer) {
  auto* ps = services().printers;
  if (!ps) return;
  printer.setPrinters(ps);
  printer.setOrientation(ps->defaultOrientation());
  try {
    printer.setPaperSize(ps->defaultPaperSize());
  } catch (const platform::report::ReportError&) {
  }
  printer.setDeviceName(ps->defaultPrinterName());
}

}  // namespace

AppWindowSystem::AppWindowSystem()
    : display_(platformShowsWindows()),
      preview_(std::make_unique<frmPreviewReport>()),
      email_(std::make_unique<MissingEmail>()) {}

AppWindowSystem::~AppWindowSystem() = default;

PreviewWindow& AppWindowSystem::preview() {
  return *preview_;
}
std::unique_ptr<DocSetupDialog> AppWindowSystem::newDocSetup() {
  if (!docSetup_) unavailable("the printing-preferences dialog");
  return docSetup_();
}
EmailDialog& AppWindowSystem::email() {
  return *email_;
}

void AppWindowSystem::processEvents() {
  QCoreApplication::processEvents();
}

void AppWindowSystem::closeAllWindows() {
  // Closing one window may close others: walk a snapshot and skip what has gone meanwhile.
  QList<QPointer<QWidget>> open;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) open.append(w);
  }
  for (auto& w : open) {
    if (w) w->close();
  }
}

void AppWindowSystem::messageBox(const std::string& text, const std::string& title, MessageIcon icon) {
  if (!display_) {
    std::fprintf(stderr, "talvik: %s: %s\n", oneLine(title).c_str(), oneLine(text).c_str());
    return;
  }
  QMessageBox::Icon qicon = QMessageBox::NoIcon;
  if (icon == MessageIcon::Information) qicon = QMessageBox::Information;
  if (icon == MessageIcon::Warning) qicon = QMessageBox::Warning;
  if (icon == MessageIcon::Critical) qicon = QMessageBox::Critical;
  QMessageBox box(qicon, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

void AppWindowSystem::closeStaleWindows(const std::vector<std::string>& titles) {
  instance_.askEarlierInstanceToClose(titles);
  instance_.listen([](const std::vector<std::string>& wanted) {
    for (const std::string& title : wanted) {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle().toStdString() == title) {
          w->close();
          break;
        }
      }
    }
  });
}

AppReports::AppReports() {
  shared_.addFactory(createOrderReport);
  shared_.addFactory(createVehicleReport);
  shared_.addFactory(createNotesReport);
  shared_.addFactory(createAdminReport);
}

ReportRef AppReports::instance(ReportId id, PrintType servedAs) {
  bool made = false;
  ReportRef report = shared_.instance(id, servedAs, &made);
  if (report && made) startOnDefaultPrinter(report->printer());
  return report;
}

ReportRef AppReports::createBlank() {
  auto blank = std::make_shared<platform::report::Report>();
  startOnDefaultPrinter(blank->printer());
  return blank;
}

}  // namespace talvik
