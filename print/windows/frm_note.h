#pragma once

// `frmNote` and `frmComment`: the twin dialogs in which the user types the free text a printout carries:
// the illustration print's note (`ImageNoteText`) and the quotation's comment (`QuoteCommentText`). Each
// opening loads the stored text; only OK stores what the box holds, line breaks included.

#include <memory>
#include <string>

#include "print/core/print_types.h"

class QDialog;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace talvik {

class LabelLanguage;

class NoteDialog {
 public:
  virtual ~NoteDialog();

  // Loads the dialog afresh (owned by `owner` when given) and runs it modally.
  void showModal(QWidget* owner = nullptr);
  // Loading steps alone; showModal runs them first.
  void Form_Load(QWidget* owner = nullptr);

  QDialog* dialog() const { return dlg_.get(); }
  LabelLanguage* lblNote = nullptr;
  QPlainTextEdit* txtNote = nullptr;
  QPushButton *cmdClearNote = nullptr, *cmdCancel = nullptr, *cmdOk = nullptr;

 protected:
  struct Design {
    const char* caption;
    const char* tag;
    int buttonTop;
    bool centreOnOwner;
  };
  NoteDialog(Design design, std::string& text);

 private:
  void cmdOk_Click();
  Design design_;
  std::string& text_;
  std::unique_ptr<QDialog> dlg_;
};

// The note of the illustration print (print type IMAGE).
class frmNote : public NoteDialog {
 public:
  frmNote();
};

// The comment of the quotation (print type ORDER, quotation case).
class frmComment : public NoteDialog {
 public:
  frmComment();
};

// The preview's Attached Note: the dialog of the print type's note column (the comment for ORDER, the note
// for IMAGE); nothing for a type without one.
void showAttachedNoteDialog(PrintType type, QWidget* owner);

}  // namespace talvik
