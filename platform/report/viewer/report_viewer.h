#pragma once

// The report viewer: runs a report and shows its pages one at a time, zoomed, and prints them.

#include <QWidget>
#include <memory>
#include <string>

#include "platform/report/display_list.h"
#include "platform/report/printer_settings.h"
#include "platform/report/report_object.h"

class QScrollArea;

namespace platform::report {

class ReportViewer : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMinZoom = 35;
  static constexpr int kMaxZoom = 200;
  // Codes of zoomStep().
  static constexpr int kZoomSmaller = 1;
  static constexpr int kZoomLarger = 2;

  explicit ReportViewer(QWidget* parent = nullptr);
  ~ReportViewer() override;

  // The report whose pages are shown; nullptr clears the viewer. The viewer does not own the report: clear
  // it before the report goes. A report is run at once, its pages are shown from the first, and
  // loadFinished() is emitted before this returns (also when the run failed: then no pages show).
  RunResult setReport(ReportObject* report);
  ReportObject* report() const { return report_; }
  // Runs the current report again and shows its new pages, staying on the same page where it still exists.
  RunResult refresh();
  const RunResult& lastRun() const { return lastRun_; }
  // The pages shown (a copy of the last run's pages, so painting never depends on the report object).
  const Document& document() const { return doc_; }

  int pageCount() const { return static_cast<int>(doc_.pages.size()); }
  // 0-based index of the page shown; -1 while there are no pages.
  int currentPage() const { return page_; }
  // Clamped to the pages there are.
  void setCurrentPage(int index);

  int zoom() const { return zoom_; }
  // Percent of the paper's real size on the screen, clamped to kMinZoom..kMaxZoom.
  void setZoom(int percent);

  // The viewer's own printer: print() uses its device name when the report's printer names none.
  PrinterSettings& printer() { return printer_; }

  // Prints the shown pages on the report printer's device, else the viewer printer's, else the default
  // printer. With showDialog the print dialog comes first where a display exists (without one that is
  // logged and the pages print directly). False with a reason when nothing was printed.
  bool print(bool showDialog, std::string* error = nullptr);

  // The area the page is painted in (tests grab it).
  QWidget* pageWidget() const;
  QScrollArea* scrollArea() const { return scroll_; }

 signals:
  void loadFinished();
  // Ctrl+wheel or Ctrl+minus/plus: kZoomSmaller or kZoomLarger. The owner decides the new zoom.
  void zoomStep(int code);
  void currentPageChanged(int index);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  class PageView;
  void showDocument(int page);
  void updatePageSize();
  RunResult refreshFrom(int page);

  ReportObject* report_ = nullptr;
  Document doc_;
  RunResult lastRun_;
  int page_ = -1;
  int zoom_ = 100;
  int wheelTurn_ = 0;  // Ctrl+wheel turn not yet a whole notch
  PrinterSettings printer_;
  QScrollArea* scroll_;
  PageView* view_;
};

}  // namespace platform::report
