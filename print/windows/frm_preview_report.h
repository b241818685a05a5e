#pragma once

// `frmPreviewReport`: the print module's preview window. It lists the print types of the print file, picks
// the report for the chosen type, runs it in the report viewer, re-prices, zooms and pages it, and prints or
// exports it (`PrintDirect`). One instance serves the whole run; closing it ends the run.

#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "print/core/print_types.h"
#include "print/core/report_link.h"
#include "print/core/window_links.h"

class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;

namespace platform::report {
class ReportViewer;
}

namespace talvik {

class LabelLanguage;
class PreviewWidget;

class frmPreviewReport : public PreviewWindow {
 public:
  frmPreviewReport();
  ~frmPreviewReport() override;

  // PreviewWindow
  void show() override;
  void setVisible(bool visible) override;
  std::uintptr_t windowHandle() override;
  // Runs the report and prints it on the report's printer (the default printer when it names none), or,
  // when METADATA PDFFILE names a file, runs it again and writes the PDF there. A failure of any step throws
  // std::runtime_error with the reason: the job must not end as a success.
  void PrintDirect() override;
  // Runs the report for the e-mail dialog; throws std::runtime_error when it cannot be run.
  void EmailDirect() override;
  void rerunReport() override;
  void setViewerReport(ReportRef report) override;
  void runViewerReport() override;
  void printViewerReport(bool showPrinterDialog) override;
  std::string pricingText() const override;
  void unload() override;

  // Chooses, prepares and shows the report of the selected print type; false (after the one error box, the
  // engine's own message only logged; no box while errors are held) when there is none or it fails.
  bool RunReport();

  // Loading steps (also run by any operation on an unloaded window).
  void load();

  // The window's parts, for the dialogs of this module and for tests.
  QWidget* widget() const;
  // The owner of the dialogs opened over the preview: its window while it is on screen, else nullptr.
  QWidget* dialogOwner() const;
  platform::report::ReportViewer* viewer() const { return viewer_; }
  QComboBox* printTypeList() const { return cboPrintType_; }
  QComboBox* pricingList() const { return cboPricing_; }
  QComboBox* zoomList() const { return cboZoom_; }
  QPushButton* button(const std::string& name) const;
  const QImage& picture() const override { return imgSize_; }
  const std::string& pictureError() const override { return pictureError_; }
  // Code of the print-type list item (its last 50 characters, trimmed and upper-cased); empty for none.
  std::string PrintTypeCodeAt(int index) const;
  std::string selectedCode() const;
  // The print type of the selected item; nothing when none is selected or its code names no print type.
  std::optional<PrintType> selectedPrintType() const;
  const PrintTypeRow* selectedRow() const;
  // The print type the window shows: the chosen item's as its report shows it (a VIN price list as
  // PRICELIST), the chosen code as listed when no print type has it, the job's (ActivePrintType) while no
  // item is chosen. What the window opens or runs for the chosen item is handed this value.
  NamedPrintType shownPrintType() const;

  // Hooks for the dialogs a later part of the module supplies (preferences, note, comment). Without one the
  // button tells the user it is not available.
  std::function<bool()> onDocumentSetup;               // true unless cancelled
  std::function<void(PrintType type)> onAttachedNote;  // ORDER or IMAGE

 private:
  void build();
  void FillPrintTypes(const NamedPrintType& job);
  void FillPricingAndZoom();
  void ConfigureForPrintType();
  void selectPrintType(int index);
  void selectPricing(int index);
  void selectZoom(int index);
  void cboPrintType_Click();
  void cboPricing_Click();
  void cboZoom_Click();
  void arvReport_LoadFinished();
  void cmdNext_Click();
  void cmdPrev_Click();
  void cmdPrint_Click();
  void cmdPageSetup_Click();
  void cmdDocSetup_Click();
  void cmdAttachedNote_Click();
  void cmdEmail_Click();
  void Form_Resize();
  void Form_Unload();
  void unloadCurrent();
  platform::report::RunResult showInViewer(ReportRef report);
  void printCurrent();
  void prepareDirect();
  std::runtime_error notRun() const;

  friend class PreviewWidget;

  std::unique_ptr<PreviewWidget> w_;
  platform::report::ReportViewer* viewer_ = nullptr;
  QFrame* fraLoading_ = nullptr;
  QLabel* lblLoading_ = nullptr;
  QFrame* fraReport_ = nullptr;
  QComboBox* cboPrintType_ = nullptr;
  QComboBox* cboPricing_ = nullptr;
  QComboBox* cboZoom_ = nullptr;
  LabelLanguage* lblZoom_ = nullptr;
  LabelLanguage* lblPricing_ = nullptr;
  QGroupBox *fraOptions_ = nullptr, *fraImage_ = nullptr, *fraSetup_ = nullptr;
  QPushButton *cmdPrev_ = nullptr, *cmdNext_ = nullptr, *cmdPrint_ = nullptr, *cmdEmail_ = nullptr;
  QPushButton *cmdDocSetup_ = nullptr, *cmdAttachedNote_ = nullptr, *cmdPageSetup_ = nullptr,
              *cmdClose_ = nullptr;
  QImage imgSize_;
  std::string pictureError_;
  std::optional<ReportId> currentId_;
  ReportRef shown_;
  bool loaded_ = false;
  // RunReport calls so far, and whether the last one succeeded.
  int runs_ = 0;
  bool lastRunOk_ = false;
  // While set, a failed RunReport shows no box: a run that another, shown one follows at once.
  bool errorsHeld_ = false;
  bool unloading_ = false;
};

}  // namespace talvik
