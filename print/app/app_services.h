#pragma once

// The desktop services of the talvik program: Qt windows and message boxes, the single-instance handshake,
// and the report families (order, vehicle, notes, admin) that the print types run.

#include <functional>
#include <memory>

#include "print/app/single_instance.h"
#include "print/core/report_link.h"
#include "print/core/window_links.h"
#include "print/reports/common/shared_reports.h"

namespace talvik {

class AppWindowSystem : public WindowSystem {
 public:
  AppWindowSystem();
  ~AppWindowSystem() override;

  bool canShowWindows() const override { return display_; }
  PreviewWindow& preview() override;
  std::unique_ptr<DocSetupDialog> newDocSetup() override;
  EmailDialog& email() override;
  void processEvents() override;
  void closeAllWindows() override;
  void messageBox(const std::string& text, const std::string& title, MessageIcon icon) override;
  void closeStaleWindows(const std::vector<std::string>& titles) override;

  // main() wires in the e-mail and printing-preferences dialogs, which open over the preview; until then
  // their jobs end with a clear reason.
  void setEmail(std::unique_ptr<EmailDialog> email) { email_ = std::move(email); }
  void setDocSetupFactory(std::function<std::unique_ptr<DocSetupDialog>()> factory) {
    docSetup_ = std::move(factory);
  }

 private:
  bool display_;
  std::unique_ptr<PreviewWindow> preview_;
  std::unique_ptr<EmailDialog> email_;
  std::function<std::unique_ptr<DocSetupDialog>()> docSetup_;
  SingleInstance instance_;
};

class AppReports : public ReportCatalog {
 public:
  AppReports();
  ReportRef instance(ReportId id, PrintType servedAs) override;
  bool exists(ReportId id) const override { return shared_.exists(id); }
  void unload(ReportId id) override { shared_.unload(id); }
  ReportRef createBlank() override;

 private:
  reports::SharedReports shared_;
};

}  // namespace talvik
