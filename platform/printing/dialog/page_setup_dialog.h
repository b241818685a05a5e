#pragma once

// The windowed page-setup dialog: printer choice, orientation and paper size (Qt's own Unix page-setup
// dialog has no printer choice). Without a display the headless dialog confirms with the current values.

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/printing/printer_system.h"

class QComboBox;
class QRadioButton;

namespace platform::printing {

// The window that starts and other programs find by its title.
inline constexpr const char* kPageSetupTitle = "Page Setup";

class PageSetupWindow : public QDialog {
 public:
  // `printers` in the order shown; the current printer is selected, or added when it is not installed
  // (so confirming without a change keeps it). A paper code without an entry of its own is kept the same way.
  // `offerPaper`, when set, limits the paper list to the codes it accepts (the current code stays).
  PageSetupWindow(const std::vector<std::string>& printers, const PageSetupValues& values,
                  QWidget* parent = nullptr, const PaperFilter& offerPaper = {});

  PageSetupValues values() const;

  QComboBox* printerBox() const { return printer_; }
  QComboBox* paperBox() const { return paper_; }
  QRadioButton* portraitButton() const { return portrait_; }
  QRadioButton* landscapeButton() const { return landscape_; }

 private:
  QComboBox* printer_;
  QComboBox* paper_;
  QRadioButton* portrait_;
  QRadioButton* landscape_;
};

// True when the process has a display that windows can be shown on (not the offscreen platform).
bool canShowWindows();

// The printers to offer: the test back end's one printer, else the system's installed printers.
std::vector<std::string> installedPrinterNames(const PrinterSystem& printers);

class QtPageSetupDialog : public PageSetupDialog {
 public:
  explicit QtPageSetupDialog(std::vector<std::string> printers) : printers_(std::move(printers)) {}

  // Modal over the owner (a top-level widget's address or native window id; anything else: no owner).
  // Without a display it is taken as confirmed with the current values, and that is logged.
  bool run(PageSetupValues& values, std::uintptr_t ownerWindow, const PaperFilter& offerPaper = {}) override;

  // Tests drive the window through this: called once the window is shown.
  std::function<void(PageSetupWindow&)> onShown;
  // Tests show the window on the offscreen platform too.
  bool requireDisplay = true;

 private:
  std::vector<std::string> printers_;
};

// The dialog to use: windowed when windows can be shown, else the headless one.
std::unique_ptr<PageSetupDialog> makePageSetupDialog(const PrinterSystem& printers);

}  // namespace platform::printing
