#pragma once

// `frmDocSetup`: the "Printing Preferences" dialog. It edits the order or the image block of the print
// preferences (header and footer: shown, text, font, size, bold, italic, alignment) and the options both
// share (unit-price column, hidden part numbers and dealer details, two font-size adjustments), and saves
// them through `clsDocSetup`. Apply saves and reruns the preview; Done saves and closes; Cancel closes.

#include <QObject>
#include <memory>
#include <string>

#include "print/core/window_links.h"
#include "print/windows/dialog_owner.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;
class QWidget;

namespace talvik {

class LabelLanguage;

// The key filter of the two adjustment boxes: what the box holds after `typed` is pressed in a box holding
// `text` (with `selected` true when part of it is selected). Accepts a sign only in an empty box and digits
// only while the number stays within -5 to +5 and two characters.
std::string AdjustmentKeyFilter(const std::string& text, bool selected, char typed);

class frmDocSetup : public DocSetupDialog {
 public:
  frmDocSetup();
  ~frmDocSetup() override;

  void setEndOnUnload(bool on) override { endOnUnload_ = on; }
  void setPrintType(std::int32_t printType) override { printType_ = printType; }
  void showModal() override;
  bool cancelled() const override { return cancelled_; }

  // Loading steps alone (the dialog is built, not shown); showModal runs them first.
  void Form_Load();
  bool SavePreferences();
  void cmdApply_Click();
  void cmdDone_Click();
  void cmdCancel_Click();
  // The tab labels' Click.
  void showTab(int index);

  // The window the dialog opens over (the preview while it is on screen).
  DialogOwner owner;

  // The dialog's parts, for tests.
  QDialog* dialog() const { return dlg_.get(); }
  QTabWidget* tabSetup = nullptr;
  LabelLanguage *lblHeaderTab = nullptr, *lblFooterTab = nullptr, *lblOptionTab = nullptr;
  struct Side {
    QCheckBox* chkShow = nullptr;
    QGroupBox* fra = nullptr;
    QComboBox *cboFont = nullptr, *cboSize = nullptr;
    QRadioButton *optLeft = nullptr, *optCenter = nullptr, *optRight = nullptr;
    QCheckBox *chkItalic = nullptr, *chkBold = nullptr;
    QLineEdit* txt = nullptr;
  };
  Side header, footer;
  QCheckBox *chkUnitPriceColumn = nullptr, *chkHidePartNo = nullptr, *chkHideDealerDetails = nullptr;
  QLineEdit *txtDetailsChange = nullptr, *txtDecodeChange = nullptr;
  QWidget *updDetail = nullptr, *updDecode = nullptr;
  LabelLanguage *lblDetailsFontAdjustment = nullptr, *lblDecodeFontAdjustment = nullptr;
  QPushButton *cmdApply = nullptr, *cmdCancel = nullptr, *cmdDone = nullptr;

 private:
  void build();
  void buildSide(Side& side, QWidget* tab, const char* showCaption);
  void FillFontLists();
  void LoadPreferences();
  void close();

  std::unique_ptr<QDialog> dlg_;
  std::int32_t printType_ = 0;
  bool endOnUnload_ = false;
  bool cancelled_ = false;
};

}  // namespace talvik
