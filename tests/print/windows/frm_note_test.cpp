// The note and comment dialogs under the offscreen platform: what each loads and stores, Reset, Cancel and
// the close box, Escape and Enter, the lexicon, and the two texts kept apart.

#include "print/windows/frm_note.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "print/core/module_state.h"
#include "print/windows/label_language.h"
#include "tests/print/reports/order/order_fixture.h"

namespace talvik::testing {
namespace {

class NoteTest : public OrderTest {
 protected:
  void SetUp() override {
    OrderTest::SetUp();
    OrderJob job;
    job.lexicon = {"3007=Druck-/Faxnotiz", "1210=Notiz:", "168=Gut"};
    load(job);
  }
};

// Each dialog with the text it edits.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<NoteDialog>()> make;
  std::string* text;
  std::string* other;
};

std::vector<Kind> kinds() {
  return {{"note", [] { return std::make_unique<frmNote>(); }, &ImageNoteText, &QuoteCommentText},
          {"comment", [] { return std::make_unique<frmComment>(); }, &QuoteCommentText, &ImageNoteText}};
}

TEST_F(NoteTest, OkStoresResetAndCancelKeep) {
  for (const Kind& k : kinds()) {
    *k.text = "Earlier text";
    *k.other = "";
    auto dlg = k.make();
    // Form_Load copies *k.text into txtNote; the same object is loaded again at each step below,
    // so every step starts from the stored value, not from what the previous step left in the
    // editor.
    dlg->Form_Load();
    EXPECT_EQ(dlg->txtNote->toPlainText().toStdString(), "Earlier text") << k.name;
    dlg->cmdClearNote->click();
    EXPECT_TRUE(dlg->txtNote->toPlainText().isEmpty());
    // Cancel leaves the stored value alone, so the Reset that emptied the editor is lost.
    dlg->cmdCancel->click();
    EXPECT_EQ(*k.text, "Earlier text") << "Reset then Cancel keeps the text";

    dlg->Form_Load();
    dlg->txtNote->setPlainText("Line one\nLine two");
    dlg->cmdOk->click();
    EXPECT_EQ(*k.text, "Line one\nLine two") << k.name;
    // *k.other was set to "" at the start of this pass; OK must write only the dialog's own value.
    EXPECT_EQ(*k.other, "") << "the note and the comment are separate values";

    dlg->Form_Load();
    dlg->cmdClearNote->click();
    dlg->cmdOk->click();
    EXPECT_EQ(*k.text, "") << "Reset then OK stores an empty text";
  }
}

TEST_F(NoteTest, TheCloseBoxCancelsEscapeDoesNothingAndEnterStartsALine) {
  for (const Kind& k : kinds()) {
    *k.text = "Kept";
    auto dlg = k.make();
    dlg->Form_Load();
    // The dialog is shown so that the visibility checks after Escape and Enter mean something.
    dlg->dialog()->show();
    dlg->txtNote->setFocus();
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(dlg->dialog(), &esc);
    EXPECT_TRUE(dlg->dialog()->isVisible()) << k.name;
    dlg->txtNote->setPlainText("x");
    dlg->txtNote->moveCursor(QTextCursor::End);
    // The key carries the text "\r", and the cursor was moved to the end, so a plain text edit
    // that takes Enter turns "x" into "x\n" rather than pressing a default button.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QApplication::sendEvent(dlg->txtNote, &enter);
    EXPECT_EQ(dlg->txtNote->toPlainText().toStdString(), "x\n");
    EXPECT_TRUE(dlg->dialog()->isVisible());
    // close() stands in for the close box: the dialog hides and the stored text stays "Kept".
    dlg->dialog()->close();
    EXPECT_FALSE(dlg->dialog()->isVisible());
    EXPECT_EQ(*k.text, "Kept") << k.name;
  }
}

TEST_F(NoteTest, TheLexiconNamesTheNoteDialogAndTheCommentKeepsItsDesignTitle) {
  frmNote note;
  note.Form_Load();
  EXPECT_EQ(note.dialog()->windowTitle().toStdString(), "Druck-/Faxnotiz");
  EXPECT_EQ(note.lblNote->Caption(), "Notiz:");
  EXPECT_EQ(note.cmdOk->text().toStdString(), "Gut");
  // No lexicon entry here, so the design caption stays, with its '&' mnemonic.
  EXPECT_EQ(note.cmdClearNote->text().toStdString(), "&Reset");
  frmComment comment;
  comment.Form_Load();
  EXPECT_EQ(comment.dialog()->windowTitle().toStdString(), "Comments");
  // Integer division makes the expected y 287.
  EXPECT_EQ(comment.cmdOk->y(), 4305 / 15);
  EXPECT_EQ(comment.cmdOk->text().toStdString(), "Gut");
}

TEST_F(NoteTest, AttachedNoteOpensTheDialogOfThePrintType) {
  ImageNoteText.clear();
  QuoteCommentText.clear();
  const struct {
    PrintType type;
    std::string* text;
  } cases[] = {{PrintType::Order, &QuoteCommentText}, {PrintType::Image, &ImageNoteText}};
  for (const auto& c : cases) {
    // The zero-delay timer is posted before the blocking call and fires from the event loop while
    // the dialog is on screen. It types text tagged with the dialog's title and clicks the button
    // the lexicon captioned "Gut".
    QTimer::singleShot(0, [] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* d = qobject_cast<QDialog*>(w);
        // Top-level widgets include non-dialogs and dialogs already hidden from an earlier case;
        // only the dialog on screen is filled in.
        if (!d || !d->isVisible()) continue;
        d->findChild<QPlainTextEdit*>()->setPlainText("Typed for " + d->windowTitle());
        for (QPushButton* b : d->findChildren<QPushButton*>()) {
          if (b->text() == "Gut") b->click();
        }
      }
    });
    showAttachedNoteDialog(c.type, nullptr);
  }
  // An order opens the comment dialog and an image opens the note dialog, as the titles in the
  // stored texts show.
  EXPECT_EQ(QuoteCommentText, "Typed for Comments");
  EXPECT_EQ(ImageNoteText, "Typed for Druck-/Faxnotiz");
  showAttachedNoteDialog(PrintType::VidBox, nullptr);  // no dialog: returns at once
}

}  // namespace
}  // namespace talvik::testing
