#pragma once

// The window and report services the windows' offscreen suites install: the real order reports, and windows
// without a display whose message boxes are recorded. A suite overrides the dialogs it scripts.

#include <QCoreApplication>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "print/core/report_link.h"
#include "print/core/window_links.h"
#include "print/reports/common/shared_reports.h"
#include "print/reports/order/order_report.h"

namespace talvik::testing {

// The order reports, counting the instances made.
class OrderCatalog : public ReportCatalog {
 public:
  OrderCatalog() { shared_.addFactory(createOrderReport); }
  ReportRef instance(ReportId id, PrintType servedAs) override {
    if (!shared_.exists(id)) ++created;
    return shared_.instance(id, servedAs);
  }
  bool exists(ReportId id) const override { return shared_.exists(id); }
  void unload(ReportId id) override { shared_.unload(id); }
  ReportRef createBlank() override { return nullptr; }
  int created = 0;

 private:
  reports::SharedReports shared_;
};

// No display: the preview is the suite's window (none: asking for it throws), no dialog opens unless a suite
// overrides it, and every message box lands in `boxes` as "title: text".
class OffscreenWindows : public WindowSystem {
 public:
  bool canShowWindows() const override { return false; }
  PreviewWindow& preview() override {
    if (!window) throw std::runtime_error("no preview here");
    return *window;
  }
  std::unique_ptr<DocSetupDialog> newDocSetup() override { return nullptr; }
  EmailDialog& email() override { throw std::runtime_error("no e-mail here"); }
  void processEvents() override { QCoreApplication::processEvents(); }
  void closeAllWindows() override {}
  void messageBox(const std::string& text, const std::string& title, MessageIcon) override {
    boxes.push_back(title + ": " + text);
    if (whileBoxUp) whileBoxUp();
  }
  void closeStaleWindows(const std::vector<std::string>&) override {}
  PreviewWindow* window = nullptr;
  std::vector<std::string> boxes;
  // Called while each box is up, to look at what stands then.
  std::function<void()> whileBoxUp;
};

}  // namespace talvik::testing
