// The report viewer widget: pages shown with zoom and paging.
#include "platform/report/viewer/report_viewer.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPrintDialog>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/printing/dialog/page_setup_dialog.h"
#include "platform/printing/printer_output.h"
#include "platform/report/export/file_exports.h"
#include "platform/report/outputs.h"
#include "platform/report/printer/report_printing.h"
#include "platform/system/scope_guard.h"

namespace platform::report {

// The page in progress, painted from the display list at the viewer's zoom.
class ReportViewer::PageView : public QWidget {
 public:
  // Created without a parent because the scroll area's setWidget reparents it. Declared opaque
  // because paintEvent fills its whole rectangle white before drawing.
  explicit PageView(ReportViewer* viewer) : QWidget(nullptr), viewer_(viewer) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

  // Logical DPI over 1440 twips per inch, scaled by the zoom percent: at 96 DPI and 100% that is
  // 1/15 pixel per twip, so a 12240-twip page is 816 pixels wide.
  double pixelsPerTwip() const { return logicalDpiX() / 1440.0 * viewer_->zoom_ / 100.0; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    // With no page (index -1), only the white fill shows.
    int index = viewer_->page_;
    if (index < 0 || index >= viewer_->pageCount()) return;
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.save();
    // Scaling lets paintPage draw in twips. restore returns to pixels, so the border is one pixel
    // wide, inset by one on the right and bottom to stay inside the widget.
    double s = pixelsPerTwip();
    p.scale(s, s);
    paintPage(p, viewer_->doc_, static_cast<std::size_t>(index));
    p.restore();
    p.setPen(Qt::darkGray);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }

 private:
  ReportViewer* viewer_;
};

namespace {

constexpr int kWheelNotch = 120;

// The static flag makes the exporters and the message handler install once per process, however
// many viewers are built.
void installEngineServices() {
  static bool done = false;
  if (done) return;
  done = true;
  installFileExporters();
  // Engine errors that a report did not suppress: a message box where one can be seen, else the
  // engine's one line on stderr.
  if (platform::printing::canShowWindows()) {
    setMessageHandler([](int number, const std::string& text, const std::string& report) {
      QMessageBox::critical(nullptr, QString::fromStdString(report.empty() ? std::string("Report") : report),
                            QString("Error %1: %2").arg(number).arg(QString::fromStdString(text)));
    });
  }
}

}  // namespace

ReportViewer::ReportViewer(QWidget* parent)
    : QWidget(parent), scroll_(new QScrollArea(this)), view_(new PageView(this)) {
  installEngineServices();
  scroll_->setWidget(view_);
  scroll_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroll_->setBackgroundRole(QPalette::Dark);
  // Filters on the viewport and on the page widget see Ctrl+wheel before the scroll area would
  // scroll with it.
  scroll_->viewport()->installEventFilter(this);
  view_->installEventFilter(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll_);
  setFocusPolicy(Qt::StrongFocus);
  // With no pages yet, this shrinks the page widget to 1x1.
  updatePageSize();
}

ReportViewer::~ReportViewer() = default;

QWidget* ReportViewer::pageWidget() const {
  return view_;
}

RunResult ReportViewer::setReport(ReportObject* report) {
  report_ = report;
  if (!report_) {
    lastRun_ = RunResult{};
    doc_ = Document{};
    showDocument(-1);
    return lastRun_;
  }
  return refreshFrom(0);
}

RunResult ReportViewer::refresh() {
  if (!report_) return lastRun_;
  // page_ is -1 while nothing is shown, so max starts such a refresh at the first page.
  return refreshFrom(std::max(0, page_));
}

// The inner scope restores the cursor before pages are shown and loadFinished is emitted. A failed
// run stores an empty document, so no pages of an earlier run remain.
RunResult ReportViewer::refreshFrom(int page) {
  {
    // The hourglass goes whatever the run does.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    platform::system::ScopeGuard restoreCursor([] { QApplication::restoreOverrideCursor(); });
    lastRun_ = report_->run();
    doc_ = lastRun_.ok ? report_->document() : Document{};
  }
  // The old index is clamped to the new run: on index 6, a new run of 3 pages shows index 2.
  showDocument(doc_.pages.empty() ? -1 : std::min(page, pageCount() - 1));
  emit loadFinished();
  return lastRun_;
}

// Size and repaint happen even when the index is unchanged, because the document behind it may be
// new; only the signal waits for a change.
void ReportViewer::showDocument(int page) {
  bool changed = page != page_;
  page_ = page;
  updatePageSize();
  view_->update();
  if (changed) emit currentPageChanged(page_);
}

void ReportViewer::setCurrentPage(int index) {
  if (doc_.pages.empty()) return;
  index = std::clamp(index, 0, pageCount() - 1);
  if (index == page_) return;
  page_ = index;
  updatePageSize();
  // Each page change scrolls back to the page's top-left corner.
  scroll_->ensureVisible(0, 0);
  view_->update();
  emit currentPageChanged(page_);
}

void ReportViewer::setZoom(int percent) {
  percent = std::clamp(percent, kMinZoom, kMaxZoom);
  // setZoom(250) stores 200; an unchanged value skips the resize and repaint.
  if (percent == zoom_) return;
  zoom_ = percent;
  updatePageSize();
  view_->update();
}

void ReportViewer::updatePageSize() {
  double s = view_->pixelsPerTwip();
  if (page_ < 0 || page_ >= pageCount()) {
    view_->resize(1, 1);
    return;
  }
  const Page& page = doc_.pages[static_cast<std::size_t>(page_)];
  // The widget takes the page's size at the painting scale, at least one pixel each way.
  view_->resize(std::max(1, static_cast<int>(std::lround(page.width * s))),
                std::max(1, static_cast<int>(std::lround(page.height * s))));
}

bool ReportViewer::print(bool showDialog, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (doc_.pages.empty()) return fail("The report has no pages");
  std::string device = report_ ? report_->printer().deviceName() : std::string();
  if (device.empty()) device = printer_.deviceName();
  if (!showDialog) return printReport(doc_, device, error);
  if (!platform::printing::canShowWindows()) {
    std::fprintf(stderr, "talvik: no display; printing without the print dialog\n");
    return printReport(doc_, device, error);
  }
  // The dialog edits the same QPrinter that is printed on afterwards, so the choices made in it
  // apply.
  std::unique_ptr<QPrinter> printer = platform::printing::openPrinter(device);
  if (!printer) return fail(device.empty() ? "No printer is installed" : "No printer named " + device);
  QPrintDialog dialog(printer.get(), this);
  if (dialog.exec() != QDialog::Accepted) return fail("Printing was cancelled");
  return printReport(doc_, *printer, error);
}

bool ReportViewer::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    if (wheel->modifiers() & Qt::ControlModifier) {
      // One step a notch (120 units): fine-resolution wheels and touchpads send a notch in parts.
      const int dy = wheel->angleDelta().y();
      // A turn in the other direction drops what is left of the previous one. Four 30-unit events
      // give one larger step on the fourth; 150 units give one step and keep 30. Returning true
      // stops the scroll area from also scrolling.
      if ((dy > 0 && wheelTurn_ < 0) || (dy < 0 && wheelTurn_ > 0)) wheelTurn_ = 0;
      wheelTurn_ += dy;
      for (; wheelTurn_ >= kWheelNotch; wheelTurn_ -= kWheelNotch) emit zoomStep(kZoomLarger);
      for (; wheelTurn_ <= -kWheelNotch; wheelTurn_ += kWheelNotch) emit zoomStep(kZoomSmaller);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ReportViewer::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() & Qt::ControlModifier) {
    switch (event->key()) {
      case Qt::Key_Minus:
        emit zoomStep(kZoomSmaller);
        return;
      case Qt::Key_Plus:
      // Ctrl+= also zooms in, for keyboards where plus needs Shift.
      case Qt::Key_Equal:
        emit zoomStep(kZoomLarger);
        return;
      default:
        break;
    }
  }
  QWidget::keyPressEvent(event);
}

}  // namespace platform::report
