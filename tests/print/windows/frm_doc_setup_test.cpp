// The printing-preferences dialog under the offscreen platform, driven through its widgets: what it loads
// from the preference record, the adjustment boxes' key filter, what Apply, Done and Cancel save, and the
// preview's Document Setup honouring Cancel.

#include "print/windows/frm_doc_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <filesystem>

#include "platform/text/text.h"
#include "print/printfile/print_text.h"
#include "print/reports/common/shared_reports.h"
#include "print/reports/order/order_report.h"
#include "print/windows/frm_preview_report.h"
#include "print/windows/label_language.h"
#include "tests/print/reports/order/order_fixture.h"
#include "tests/print/windows/window_doubles.h"

namespace talvik::testing {
namespace {

using R = PrintPrefRecord;

// A dialog the preview opens: Cancel or Done, as scripted.
class ScriptedDocSetup : public DocSetupDialog {
 public:
  // Keeps the scripted answer; since showModal returns at once, the preview reads cancelled()
  // straight after opening and sees this value.
  explicit ScriptedDocSetup(bool cancel) : cancel_(cancel) {}
  // These overrides do nothing, so the preview can drive the dialog without a window appearing.
  void setEndOnUnload(bool) override {}
  void setPrintType(std::int32_t) override {}
  void showModal() override {}
  bool cancelled() const override { return cancel_; }

 private:
  bool cancel_;
};

// A window service whose newDocSetup hands out a scripted dialog. The dialog reads cancel when it
// is created, so a test sets cancel before each click on the preview's Document Setup button.
class Windows : public OffscreenWindows {
 public:
  std::unique_ptr<DocSetupDialog> newDocSetup() override {
    return std::make_unique<ScriptedDocSetup>(cancel);
  }
  bool cancel = false;
};

// Each test loads a print file and a preference record, then drives the shared dlg_ or a fresh
// frmDocSetup through its widgets.
class DocSetupTest : public OrderTest {
 protected:
  void SetUp() override {
    OrderTest::SetUp();
    // Message boxes and dialogs go to windows_, which records each box's text. Reports go to
    // catalog_, whose created count tells whether a preview reran.
    services().windows = &windows_;
    services().reports = &catalog_;
  }

  // Loads a job with the given METADATA and the record as stored.
  void loadJob(const PrintPrefRecord& rec, std::vector<std::string> meta = {}) {
    // SETUPORDER makes Apply only save, as the Apply test checks. PRINTPREF points the dialog at
    // prefFile_, which stored() reads back.
    OrderJob job;
    job.metadata = {"PRINTTYPE=SETUPORDER", "PRINTPREVIEW=0", "PRINTPREF=" + prefFile_};
    for (auto& m : meta) job.metadata.push_back(m);
    // Lexicon entries keyed by number; the loading test expects them on the title, the header
    // checkbox, the first tab and Done.
    job.lexicon = {"1292=Druckeinstellungen", "1370=Kopfzeile zeigen", "1674=Kopf", "840=Fertig"};
    releaseFileProcessor();
    storePrintFileText(job.text(), platform::system::kDefaultCodePage);
    SetActivePrintTypeFromPrintFile();  // as the dispatch sets it
    // The record is written after the print file is stored, so the dialog's Form_Load finds both.
    testsupport::writeFile(prefFile_, std::string(rec.bytes.begin(), rec.bytes.end()));
  }

  // Starts from a default-constructed record and overwrites its leading bytes with the file's
  // contents.
  PrintPrefRecord stored() const {
    PrintPrefRecord r;
    const std::string bytes = testsupport::readFile(prefFile_);
    std::copy(bytes.begin(), bytes.end(), r.bytes.begin());
    return r;
  }

  static PrintPrefRecord defaults() {
    return PrintPrefRecord::defaults("", platform::system::kDefaultCodePage);
  }

  // Sends one KeyPress per character so the boxes' key filters see real input. Byte 8 becomes
  // Backspace; any other character goes as Key_unknown carrying its text. No KeyRelease is sent.
  void type(QLineEdit* box, const std::string& keys) {
    for (char c : keys) {
      QKeyEvent press(QEvent::KeyPress, c == 8 ? Qt::Key_Backspace : Qt::Key_unknown, Qt::NoModifier,
                      QString(QChar(c)));
      QApplication::sendEvent(box, &press);
    }
  }

  Windows windows_;
  OrderCatalog catalog_;
  frmDocSetup dlg_;
};

TEST_F(DocSetupTest, LoadingShowsTheStoredBlockAndTheLexicon) {
  PrintPrefRecord rec = defaults();
  // Loading ticks the box, but Done saves 1, as checked below.
  rec.setInt16At(R::kShowUnitPrice, 2);  // any value but 0 counts as ticked
  rec.setInt16At(R::kHidePartNo, 0);
  rec.setInt16At(R::kOrderBlock + R::kShowHeader, 1);
  // At 150 characters this is longer than the 100 that typing allows, yet it loads and saves
  // whole.
  rec.setTextAt(R::kOrderBlock + R::kHeaderText, R::kTextWidth, std::string(150, 'h'), "WINDOWS-1252");
  // Padded and in lower case, yet the combo shows the listed "Courier New".
  rec.setTextAt(R::kOrderBlock + R::kHeaderFont, R::kFontWidth, " courier new ", "WINDOWS-1252");
  rec.setInt16At(R::kOrderBlock + R::kHeaderSize, 12);
  rec.setInt16At(R::kOrderBlock + R::kHeaderBold, 1);
  rec.setInt16At(R::kOrderBlock + R::kHeaderAlign, 2);
  rec.setInt16At(R::kOrderBlock + R::kShowFooter, 0);
  rec.setTextAt(R::kOrderBlock + R::kFooterText, R::kTextWidth, "hidden footer", "WINDOWS-1252");
  // An unlisted face and the size 40 leave the footer's preset Arial and 18 in the combos. An
  // alignment of 7 ticks no option, yet it is saved back unchanged.
  rec.setTextAt(R::kOrderBlock + R::kFooterFont, R::kFontWidth, "No Such Face", "WINDOWS-1252");
  rec.setInt16At(R::kOrderBlock + R::kFooterSize, 40);
  rec.setInt16At(R::kOrderBlock + R::kFooterAlign, 7);
  rec.setInt16At(R::kDetailFontAdjustment, -2);
  rec.setInt16At(R::kDecodeFontAdjustment, 3);
  loadJob(rec);
  // Print type 0 selects the order block; print type 1 selects the image block, as a later test
  // shows.
  dlg_.setPrintType(0);
  dlg_.Form_Load();

  EXPECT_EQ(dlg_.dialog()->windowTitle().toStdString(), "Druckeinstellungen");
  EXPECT_EQ(dlg_.header.chkShow->text().toStdString(), "Kopfzeile zeigen");
  EXPECT_EQ(dlg_.tabSetup->tabText(0).toStdString(), "Kopf");
  EXPECT_EQ(dlg_.cmdDone->text().toStdString(), "Fertig");
  EXPECT_TRUE(dlg_.chkUnitPriceColumn->isChecked());
  EXPECT_FALSE(dlg_.chkHidePartNo->isChecked());
  EXPECT_TRUE(dlg_.header.chkShow->isChecked());
  EXPECT_FALSE(dlg_.header.fra->isHidden());
  EXPECT_EQ(dlg_.header.txt->text().size(), 150) << "a longer stored text is shown whole";
  EXPECT_EQ(dlg_.header.cboFont->currentText().toStdString(), "Courier New");
  EXPECT_EQ(dlg_.header.cboSize->currentText().toStdString(), "12");
  EXPECT_EQ(dlg_.header.txt->font().pointSize(), 12);
  EXPECT_TRUE(dlg_.header.txt->font().bold());
  EXPECT_TRUE(dlg_.header.optCenter->isChecked());
  EXPECT_FALSE(dlg_.header.optLeft->isChecked());
  // Footer off: its frame stays hidden with the stored text loaded; unknown face and size keep the presets.
  EXPECT_TRUE(dlg_.footer.fra->isHidden());
  EXPECT_EQ(dlg_.footer.txt->text().toStdString(), "hidden footer");
  // Upper-cased so the check does not depend on the letter case of the preset face.
  EXPECT_EQ(platform::text::asciiUpper(dlg_.footer.cboFont->currentText().toStdString()), "ARIAL");
  EXPECT_EQ(dlg_.footer.cboSize->currentText().toStdString(), "18");
  EXPECT_FALSE(dlg_.footer.optLeft->isChecked() || dlg_.footer.optCenter->isChecked() ||
               dlg_.footer.optRight->isChecked());
  EXPECT_EQ(dlg_.txtDetailsChange->text().toStdString(), "-2");
  EXPECT_EQ(dlg_.txtDecodeChange->text().toStdString(), "3");
  EXPECT_GE(dlg_.header.cboFont->findText("Arial"), 0);
  EXPECT_GE(dlg_.header.cboFont->findText("Courier New"), 0);

  // Done saves the block as shown: the long text whole, the footer's code kept, the presets stored.
  dlg_.cmdDone->click();
  EXPECT_FALSE(dlg_.cancelled());
  const PrintPrefRecord out = stored();
  // Any ticked box saves as 1, so the loaded 2 comes back as 1.
  EXPECT_EQ(out.int16At(R::kShowUnitPrice), 1);
  EXPECT_EQ(out.textAt(R::kOrderBlock + R::kHeaderText, R::kTextWidth, "WINDOWS-1252"),
            std::string(150, 'h'));
  EXPECT_EQ(out.int16At(R::kOrderBlock + R::kHeaderAlign), 2);
  EXPECT_EQ(out.textAt(R::kOrderBlock + R::kFooterText, R::kTextWidth, "WINDOWS-1252"), "hidden footer");
  EXPECT_EQ(out.int16At(R::kOrderBlock + R::kFooterAlign), 7);
  EXPECT_EQ(
      platform::text::asciiUpper(out.textAt(R::kOrderBlock + R::kFooterFont, R::kFontWidth, "WINDOWS-1252")),
      "ARIAL");
  // The preset size is saved in place of the stored 40.
  EXPECT_EQ(out.int16At(R::kOrderBlock + R::kFooterSize), 18);
  EXPECT_EQ(out.int16At(R::kDetailFontAdjustment), -2);
  // The image block is untouched.
  EXPECT_TRUE(std::equal(out.bytes.begin() + R::kImageBlock, out.bytes.begin() + R::kImageBlock + 610,
                         rec.bytes.begin() + R::kImageBlock));
}

TEST_F(DocSetupTest, TheAdjustmentKeyFilter) {
  loadJob(defaults());
  dlg_.Form_Load();
  // Each case gives the keys to type, whether the box starts as "3" with all of it selected, and
  // the text expected. Worked examples: "-53" keeps "-5" because a second digit is refused. "6"
  // alone is refused. "10" stops at "1". "+" after a digit is refused. With a selection, "x"
  // empties the box while "2" replaces the selection.
  const struct {
    std::string keys;
    bool selectFirst;
    std::string result;
  } cases[] = {
      {"-5", false, "-5"}, {"-53", false, "-5"}, {"6", false, ""},    {"10", false, "1"},
      {"05", false, "05"}, {"1+", false, "1"},   {"+3", false, "+3"}, {"x", true, ""},
      {"--", false, "-"},  {"4\b", false, ""},   {"2", true, "2"},
  };
  // The same box is reset before each case, so the cases do not affect one another.
  for (const auto& c : cases) {
    QLineEdit* box = dlg_.txtDetailsChange;
    box->setText(c.selectFirst ? "3" : "");
    if (c.selectFirst) box->selectAll();
    type(box, c.keys);
    EXPECT_EQ(box->text().toStdString(), c.result) << c.keys;
  }
  // Called directly, the filter takes the current text, whether it is all selected and the key,
  // and returns the resulting text. For example, "12" all selected plus 'a' gives "".
  EXPECT_EQ(AdjustmentKeyFilter("-", false, '5'), "-5");
  EXPECT_EQ(AdjustmentKeyFilter("-5", false, '3'), "-5");
  EXPECT_EQ(AdjustmentKeyFilter("12", true, 'a'), "");
}

// A pasted value is saved as a whole number limited to plus or minus 5: "9" gives 5 and "-77"
// gives -5. Anything that is not a whole number, such as "", "-" or "2.5", saves 0.
TEST_F(DocSetupTest, AdjustmentsSaveAsWholeNumbersWithinFive) {
  const struct {
    const char* text;
    std::int16_t saved;
  } cases[] = {{"4", 4}, {"-5", -5}, {"9", 5},   {"-77", -5}, {"", 0},
               {"-", 0}, {"abc", 0}, {"2.5", 0}, {"+3", 3}};
  for (const auto& c : cases) {
    loadJob(defaults());
    // A fresh dialog for each case, loaded after loadJob has rewritten the default record.
    frmDocSetup dlg;
    dlg.Form_Load();
    dlg.txtDetailsChange->setText(c.text);  // as pasted: the key filter does not see it
    // SavePreferences reports whether the write succeeded.
    ASSERT_TRUE(dlg.SavePreferences());
    EXPECT_EQ(stored().int16At(R::kDetailFontAdjustment), c.saved) << c.text;
  }
}

TEST_F(DocSetupTest, TheDealerRowShowsOnlyForTheQuotationAndTheRowsMoveUp) {
  const struct {
    std::vector<std::string> meta;
    bool shown;
    int detailTop;
  } cases[] = {{{"MARKETREGION=1", "FRANCHISE=32"}, true, 1800 / 15},
               {{"MARKETREGION=1", "FRANCHISE=8"}, false, 1305 / 15},
               {{"MARKETREGION=x", "FRANCHISE=32"}, false, 1305 / 15},
               {{}, false, 1305 / 15}};
  for (const auto& c : cases) {
    PrintPrefRecord rec = defaults();
    // Ticked in the record, so the checks below show that a hidden row still loads and keeps its
    // value.
    rec.setInt16At(R::kHideDealer, 1);
    loadJob(rec, c.meta);
    frmDocSetup dlg;
    dlg.Form_Load();
    EXPECT_EQ(!dlg.chkHideDealerDetails->isHidden(), c.shown);
    EXPECT_EQ(dlg.txtDetailsChange->y(), c.detailTop);
    EXPECT_TRUE(dlg.chkHideDealerDetails->isChecked()) << "loaded while hidden";
    ASSERT_TRUE(dlg.SavePreferences());
    EXPECT_EQ(stored().int16At(R::kHideDealer), 1) << "saved unchanged while hidden";
  }
}

TEST_F(DocSetupTest, UntickingShowHeaderEmptiesTheTextAndTabsSwitchByTheirLabels) {
  PrintPrefRecord rec = defaults();
  // The image block, because this test uses print type 1.
  rec.setInt16At(R::kImageBlock + R::kShowHeader, 1);
  rec.setTextAt(R::kImageBlock + R::kHeaderText, R::kTextWidth, "Workshop copy", "WINDOWS-1252");
  loadJob(rec);
  dlg_.setPrintType(1);
  dlg_.Form_Load();
  EXPECT_EQ(dlg_.header.txt->text().toStdString(), "Workshop copy");
  // Unticking hides the frame and clears the text, so Apply then stores both the unticked flag and
  // the empty text.
  dlg_.header.chkShow->click();
  EXPECT_TRUE(dlg_.header.fra->isHidden());
  EXPECT_EQ(dlg_.header.txt->text().toStdString(), "");
  dlg_.cmdApply->click();  // SETUPORDER: saves without a preview
  EXPECT_EQ(stored().int16At(R::kImageBlock + R::kShowHeader), 0);
  EXPECT_EQ(stored().textAt(R::kImageBlock + R::kHeaderText, R::kTextWidth, "WINDOWS-1252"), "");

  EXPECT_EQ(dlg_.tabSetup->currentIndex(), 0);
  // Clicking a tab's label moves the tab widget to that tab; the option tab is index 2.
  emit dlg_.lblOptionTab->Click();
  EXPECT_EQ(dlg_.tabSetup->currentIndex(), 2);
  // The option label is 20 px high and the header label 16 px.
  EXPECT_EQ(dlg_.lblOptionTab->height(), 300 / 15);
  EXPECT_EQ(dlg_.lblHeaderTab->height(), 240 / 15);

  // Typing stops at 100 characters.
  dlg_.header.chkShow->click();
  dlg_.header.txt->clear();
  type(dlg_.header.txt, std::string(120, 'k'));
  EXPECT_EQ(dlg_.header.txt->text().size(), 100);
}

TEST_F(DocSetupTest, DoneKeepsTheDialogOpenWhenSavingFailsAndCancelSavesNothing) {
  loadJob(defaults());
  // With setEndOnUnload set, Cancel still only hides the dialog and saves nothing, as the checks
  // below show.
  dlg_.setEndOnUnload(true);
  dlg_.Form_Load();
  dlg_.dialog()->show();
  // Changed and then cancelled, so the file keeps its 0.
  dlg_.chkHidePartNo->setChecked(true);
  dlg_.cmdCancel->click();
  EXPECT_TRUE(dlg_.cancelled());
  EXPECT_FALSE(dlg_.dialog()->isVisible());
  EXPECT_EQ(stored().int16At(R::kHidePartNo), 0);

  // Form_Load again reuses the same dialog for the failing-save checks.
  dlg_.Form_Load();
  dlg_.dialog()->show();
  ::chmod(prefFile_.c_str(), 0400);
  const bool canStillWrite = ::access(prefFile_.c_str(), W_OK) == 0;  // root writes anyway
  if (!canStillWrite) {
    dlg_.cmdDone->click();
    EXPECT_TRUE(dlg_.dialog()->isVisible());
    // A failed save shows exactly one message box and keeps the dialog visible.
    ASSERT_EQ(windows_.boxes.size(), 1u);
    EXPECT_NE(windows_.boxes[0].find("Unable To Save Changes To Print Preference File"), std::string::npos);
  }
  ::chmod(prefFile_.c_str(), 0600);
  // A folder in place of the file fails for root too.
  ::unlink(prefFile_.c_str());
  ::mkdir(prefFile_.c_str(), 0700);
  windows_.boxes.clear();
  dlg_.cmdDone->click();
  EXPECT_TRUE(dlg_.dialog()->isVisible());
  ASSERT_EQ(windows_.boxes.size(), 1u);
  EXPECT_NE(windows_.boxes[0].find("Unable To Save Changes To Print Preference File"), std::string::npos);
  ::rmdir(prefFile_.c_str());
  // With the folder gone, Done writes a new file and closes the dialog without counting as
  // cancelled.
  dlg_.cmdDone->click();
  EXPECT_FALSE(dlg_.dialog()->isVisible());
  EXPECT_FALSE(dlg_.cancelled());
}

// A preference path the program cannot use (its folder does not exist) reads as the default record, which
// the window shows rather than its own presets; saving there fails with its message and creates nothing.
TEST_F(DocSetupTest, AnUnusablePreferencePathShowsTheDefaultRecord) {
  // The parent folder does not exist, so the record cannot be read or written.
  const std::string missing = prefFile_ + ".folder/p.dat";
  const struct {
    int printType;
    bool header, headerBold, footerBold, footerItalic;
    const char *headerSize, *footerSize;
  } blocks[] = {{0, false, false, true, true, "18", "9"}, {1, true, true, true, false, "10", "12"}};
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.printType);
    OrderJob job;
    job.metadata = {"PRINTTYPE=SETUPORDER", "PRINTPREVIEW=0", "PRINTPREF=" + missing};
    // The DEFAULTHEADER caption becomes the header text for print type 1 only.
    job.captions.push_back("DEFAULTHEADER=Workshop copy");
    releaseFileProcessor();
    storePrintFileText(job.text(), platform::system::kDefaultCodePage);
    frmDocSetup dlg;
    dlg.setPrintType(b.printType);
    dlg.Form_Load();
    EXPECT_EQ(dlg.header.chkShow->isChecked(), b.header);
    EXPECT_EQ(dlg.header.txt->text().toStdString(), b.printType == 1 ? "Workshop copy" : "");
    EXPECT_EQ(dlg.header.chkBold->isChecked(), b.headerBold);
    EXPECT_EQ(dlg.header.cboSize->currentText().toStdString(), b.headerSize);
    EXPECT_EQ(dlg.footer.chkBold->isChecked(), b.footerBold);
    EXPECT_EQ(dlg.footer.chkItalic->isChecked(), b.footerItalic);
    EXPECT_EQ(dlg.footer.cboSize->currentText().toStdString(), b.footerSize);
    EXPECT_TRUE(dlg.header.optLeft->isChecked());
    EXPECT_EQ(dlg.txtDetailsChange->text().toStdString(), "0");
    EXPECT_EQ(dlg.txtDecodeChange->text().toStdString(), "0");

    windows_.boxes.clear();
    dlg.dialog()->show();
    dlg.cmdDone->click();
    EXPECT_TRUE(dlg.dialog()->isVisible()) << "a failed save keeps the window open";
    ASSERT_EQ(windows_.boxes.size(), 1u);
    EXPECT_NE(windows_.boxes[0].find("Unable To Save Changes To Print Preference File"), std::string::npos);
    // A failed save must not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(missing).parent_path()));
    // Cancel closes the window before the next case.
    dlg.cmdCancel->click();
  }
}

// Apply reruns the preview unless the start-up opened the window for a set-up print type, which it knows
// in any letter case, as the dispatch does: then it only saves.
TEST_F(DocSetupTest, ApplyForASetupPrintTypeInAnyCaseOnlySaves) {
  for (const char* printType : {"SETUPORDER", "setuporder", "SetupOrder", "SETUPIMAGE", "setupimage"}) {
    SCOPED_TRACE(printType);
    PrintPrefRecord rec = defaults();
    // Writes the default record, then replaces the print file with one carrying this case's print
    // type.
    loadJob(rec);
    OrderJob job;
    job.metadata = {std::string("PRINTTYPE=") + printType, "PRINTPREF=" + prefFile_};
    releaseFileProcessor();
    storePrintFileText(job.text(), platform::system::kDefaultCodePage);
    // Module state is reset so the active print type is taken from this print file alone.
    resetModuleState();
    SetActivePrintTypeFromPrintFile();  // as the dispatch sets it
    windows_.boxes.clear();
    frmPreviewReport preview;  // there, but not to be run
    windows_.window = &preview;
    // Apply must leave this count unchanged, proving no report ran.
    const int before = catalog_.created;
    frmDocSetup dlg;
    dlg.setEndOnUnload(true);
    dlg.Form_Load();
    dlg.chkHidePartNo->setChecked(true);
    dlg.cmdApply->click();
    EXPECT_EQ(stored().int16At(R::kHidePartNo), 1);
    EXPECT_EQ(catalog_.created, before);
    // The first message is printed only if the check fails.
    EXPECT_TRUE(windows_.boxes.empty()) << windows_.boxes[0];
    windows_.window = nullptr;
  }
}

TEST_F(DocSetupTest, ThePreviewRerunsAfterDoneButNotAfterCancel) {
  OrderJob job;
  // FRANCHISE=99 and one empty line give the preview a report to build.
  job.metadata.push_back("FRANCHISE=99");
  OrderLine l;
  job.lines.push_back(l);
  load(job);
  frmPreviewReport preview;
  windows_.window = &preview;
  preview.load();
  // The preview's load sets CurrentReport; the test needs it set before Document Setup can rerun
  // anything.
  ASSERT_TRUE(CurrentReport);
  const int before = catalog_.created;
  // The next dialog the preview opens reports Cancel.
  windows_.cancel = true;
  preview.button("cmdDocSetup")->click();
  EXPECT_EQ(catalog_.created, before) << "Cancel reruns nothing";
  windows_.cancel = false;
  preview.button("cmdDocSetup")->click();
  // Done makes the preview build its report once more.
  EXPECT_EQ(catalog_.created, before + 1);
  // Cleared before the preview goes out of scope, so no report carries over into later tests.
  CurrentReport.reset();
}

TEST_F(DocSetupTest, ApplyFromThePreviewSavesAndRerunsItAndTheDialogStaysOpen) {
  OrderJob job;
  job.metadata.push_back("FRANCHISE=99");
  job.lines.push_back(OrderLine{});
  load(job);
  frmPreviewReport preview;
  windows_.window = &preview;
  preview.load();
  const int before = catalog_.created;
  frmDocSetup dlg;
  // This print file has no set-up print type, so Apply both saves and reruns the preview.
  dlg.Form_Load();
  dlg.dialog()->show();
  dlg.chkHidePartNo->setChecked(true);
  dlg.cmdApply->click();
  EXPECT_EQ(stored().int16At(R::kHidePartNo), 1);
  EXPECT_EQ(catalog_.created, before + 1) << "the preview ran its report again";
  EXPECT_TRUE(dlg.dialog()->isVisible());
  // Cancel after Apply does not undo what Apply already wrote.
  dlg.cmdCancel->click();
  EXPECT_TRUE(dlg.cancelled());
  EXPECT_EQ(stored().int16At(R::kHidePartNo), 1) << "what Apply saved stays saved";
  CurrentReport.reset();
}

}  // namespace
}  // namespace talvik::testing
