// The note and comment windows.
#include "print/windows/frm_note.h"

#include <QDialog>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>

#include "print/core/module_state.h"
#include "print/windows/label_language.h"
#include "print/windows/window_texts.h"

namespace talvik {

namespace {

// Geometry is designed in twips at 15 a pixel; integer division drops the remainder, so 8205 gives
// 547 pixels.
QRect twips(int left, int top, int width, int height) {
  return {left / 15, top / 15, width / 15, height / 15};
}

// No button answers Escape; the close box still cancels.
class NoteWidget : public QDialog {
 public:
  using QDialog::QDialog;

 protected:
  // Escape is accepted here so QDialog never sees it and does not reject; every other key keeps
  // the default handling.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      event->accept();
      return;
    }
    QDialog::keyPressEvent(event);
  }
};

}  // namespace

NoteDialog::NoteDialog(Design design, std::string& text) : design_(design), text_(text) {}
NoteDialog::~NoteDialog() = default;

// frmNote keeps its buttons at 4300 and centres on the owner; frmComment puts them at 4305 and
// opens at a fixed spot.
frmNote::frmNote() : NoteDialog({"Print/Fax Note", "3007", 4300, true}, ImageNoteText) {}
frmComment::frmComment() : NoteDialog({"Comments", "941", 4305, false}, QuoteCommentText) {}

void NoteDialog::Form_Load(QWidget* owner) {
  // Each load builds a new dialog, replacing the last, so every widget pointer refers to this
  // opening's widgets.
  dlg_ = std::make_unique<NoteWidget>(owner);
  QDialog* d = dlg_.get();
  d->setWindowTitle(design_.caption);
  d->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                    Qt::WindowStaysOnTopHint);
  d->setFixedSize(8670 / 15, 4800 / 15);
  d->setModal(true);
  lblNote = new LabelLanguage(d);
  lblNote->setGeometry(twips(270, 240, 3000, 240));
  lblNote->setCaption("Note:");
  txtNote = new QPlainTextEdit(d);
  txtNote->setGeometry(twips(240, 480, 8205, 3735));
  txtNote->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  cmdClearNote = new QPushButton("&Reset", d);
  cmdClearNote->setGeometry(twips(240, design_.buttonTop, 1500, 375));
  cmdCancel = new QPushButton("&Cancel", d);
  cmdCancel->setGeometry(twips(5370, design_.buttonTop, 1500, 375));
  cmdOk = new QPushButton("OK", d);
  cmdOk->setGeometry(twips(6960, design_.buttonTop, 1500, 375));
  // No button is default, so Enter presses no button.
  for (QPushButton* b : {cmdClearNote, cmdCancel, cmdOk}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  // Reset only empties the box; the stored text changes only through OK.
  QObject::connect(cmdClearNote, &QPushButton::clicked, d, [this] { txtNote->clear(); });
  QObject::connect(cmdCancel, &QPushButton::clicked, d, [d] { d->reject(); });
  QObject::connect(cmdOk, &QPushButton::clicked, d, [this] { cmdOk_Click(); });

  ApplyLexicon(*d, design_.tag,
               {{lblNote, "1210"}, {cmdClearNote, "1325"}, {cmdCancel, "30"}, {cmdOk, "168"}});
  ApplyFontSettings(*d);
  txtNote->setPlainText(QString::fromStdString(text_));
  // A centring design with no owner keeps Qt's own placement.
  if (owner && design_.centreOnOwner) {
    const QRect o = owner->frameGeometry();
    d->move(o.center() - QPoint(d->width() / 2, d->height() / 2));
  } else if (!design_.centreOnOwner) {
    // The fixed spot is 3, 22 pixels (45 and 330 twips).
    d->move(45 / 15, 330 / 15);
  }
}

void NoteDialog::showModal(QWidget* owner) {
  Form_Load(owner);
  dlg_->activateWindow();
  txtNote->setFocus();
  // Cancel, the close box or a swallowed Escape end here with text_ untouched.
  dlg_->exec();
}

void NoteDialog::cmdOk_Click() {
  // The box's text is stored before accepting, line breaks included.
  text_ = txtNote->toPlainText().toStdString();
  dlg_->accept();
}

void showAttachedNoteDialog(PrintType type, QWidget* owner) {
  // The dialog is a temporary that lives only for its modal run.
  switch (printTypeRow(type).note) {
    case AttachedNote::QuoteComment:
      frmComment().showModal(owner);
      break;
    case AttachedNote::ImageNote:
      frmNote().showModal(owner);
      break;
    case AttachedNote::None:
      break;
  }
}

}  // namespace talvik
