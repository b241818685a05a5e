// The Document Setup window of the printing preferences.
#include "print/windows/frm_doc_setup.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/report/fonts.h"
#include "platform/text/text.h"
#include "print/core/doc_setup.h"
#include "print/core/module_state.h"
#include "print/core/print_types.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_text.h"
#include "print/windows/label_language.h"
#include "print/windows/window_texts.h"

namespace talvik {

namespace {

// The limit that TypedLength enforces. The range below is shared by adjustmentOf, stepBox and
// AdjustmentKeyFilter.
constexpr int kMaxTypedText = 100;
// adjustmentOf and stepBox clamp to this range, and AdjustmentKeyFilter only lets a typed number
// stay inside it, so SavePreferences stores values from -5 to 5.
constexpr int kMinAdjustment = -5, kMaxAdjustment = 5;

// Layout figures are in twips, 15 to a pixel here, and integer division drops the rest. For
// example, twips(225, 585, 7170, 285) is the rectangle at 15, 39 with size 478 by 19.
QRect twips(int left, int top, int width, int height) {
  return {left / 15, top / 15, width / 15, height / 15};
}

// Ticked boxes store 1 and checked options store -1. LoadPreferences counts any non-zero value as
// set, so both forms read back the same way.
std::int16_t checkValue(const QCheckBox* box) {
  return box->isChecked() ? 1 : 0;
}

std::int16_t optionValue(const QRadioButton* button) {
  return button->isChecked() ? -1 : 0;
}

// A box's text as an adjustment: a whole number, clamped to -5..+5; anything else is 0.
std::int16_t adjustmentOf(const QLineEdit* box) {
  const std::string t = trimmed(box->text().toStdString());
  // digits is the number of leading sign characters to skip, 0 or 1. "+3" passes and gives 3, and
  // "-9" is clamped to -5. "", "+", "3a" and "1234567" all give 0. The six-character cap keeps
  // std::stol within range, so it cannot throw here.
  const std::size_t digits = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (t.size() == digits || t.size() > 6 || t.find_first_not_of("0123456789", digits) != std::string::npos)
    return 0;
  const long n = std::stol(t);
  return static_cast<std::int16_t>(std::clamp<long>(n, kMinAdjustment, kMaxAdjustment));
}

// Typing never makes the text longer than 100 characters (a longer stored text is shown and kept whole).
class TypedLength : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Swallows a printable key press when the text, with the selection replaced by the key's text,
  // would pass 100 characters. With 100 characters and 5 selected, one more key gives 96 and is
  // let through. Keys whose text is empty or not printable skip the length check.
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* box = qobject_cast<QLineEdit*>(watched);
    if (box && event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      const QString typed = key->text();
      if (!typed.isEmpty() && typed.at(0).isPrint()) {
        const int after = box->text().size() - box->selectedText().size() + typed.size();
        if (after > kMaxTypedText) return true;
      }
    }
    // The select-all is queued so that it runs after the box has handled the focus event itself,
    // which happens once this filter returns false.
    if (box && event->type() == QEvent::FocusIn) QTimer::singleShot(0, box, [box] { box->selectAll(); });
    return QObject::eventFilter(watched, event);
  }
};

// Hands each printable one-character key press of an adjustment box to AdjustmentKeyFilter. It
// puts the result in the box with the cursor at the end and consumes the event. Backspace, keys
// with no text or more than one character, and non-printable keys get the box's own handling.
class AdjustmentKeys : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* box = qobject_cast<QLineEdit*>(watched);
    if (!box || event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const QString typed = key->text();
    if (typed.size() != 1) return QObject::eventFilter(watched, event);
    // A character outside Latin-1 gives 0 here and is passed on as '?', which AdjustmentKeyFilter
    // refuses.
    const char c = typed.at(0).toLatin1();
    if (c == 8 || key->key() == Qt::Key_Backspace) return QObject::eventFilter(watched, event);
    if (!typed.at(0).isPrint()) return QObject::eventFilter(watched, event);
    box->setText(QString::fromStdString(
        AdjustmentKeyFilter(box->text().toStdString(), box->hasSelectedText(), c != 0 ? c : '?')));
    box->setCursorPosition(box->text().size());
    return true;
  }
};

// Reads the box through adjustmentOf, so text that is not a number counts as 0, then adds the step
// and clamps. "+3" stepped by 1 becomes "4", and "5" stepped up stays "5".
void stepBox(QLineEdit* box, int delta) {
  const int v = std::clamp(adjustmentOf(box) + delta, kMinAdjustment, kMaxAdjustment);
  box->setText(QString::number(v));
}

// The up-down control beside an adjustment box.
QWidget* makeSpinner(QWidget* parent, QLineEdit* box) {
  // The widget belongs to `parent`. Both arrow buttons expand, so they share the height, and each
  // click steps the box by one.
  auto* w = new QWidget(parent);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* up = new QToolButton(w);
  up->setArrowType(Qt::UpArrow);
  auto* down = new QToolButton(w);
  down->setArrowType(Qt::DownArrow);
  for (QToolButton* b : {up, down}) {
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(b);
  }
  QObject::connect(up, &QToolButton::clicked, w, [box] { stepBox(box, 1); });
  QObject::connect(down, &QToolButton::clicked, w, [box] { stepBox(box, -1); });
  return w;
}

// An exclusive group will not uncheck its checked button, so exclusivity is lifted while the
// stored flags are set. This lets the stored state, including all three unchecked, be set as it
// is.
void setOptions(QRadioButton* left, QRadioButton* center, QRadioButton* right, bool l, bool c, bool r) {
  QButtonGroup* group = left->group();
  if (group) group->setExclusive(false);
  left->setChecked(l);
  center->setChecked(c);
  right->setChecked(r);
  if (group) group->setExclusive(true);
}

// An unknown market (an empty optional) counts as false, which hides the Hide Dealer Details row.
bool quotationCase() {
  clsFileProcessor& fp = fileProcessor();
  return isQuotationMarket(fp.MarketRegion(), fp.Franchise()).value_or(false);
}

}  // namespace

// Backspace (8) returns the text untouched. Any other key with a selection starts from an empty
// box. Traced: "" with '-' gives "-", and "-" with '3' gives "-3". "-" with '7' stays "-" because
// -7 is out of range. "4" with '2' stays "4". "-3" with '1' stays "-3" because three characters
// are too many. '+' typed into "2" leaves "2". A lone sign never reaches std::stol, because the
// sign branch returns first.
std::string AdjustmentKeyFilter(const std::string& text, bool selected, char typed) {
  if (typed == 8) return text;
  const std::string box = selected ? std::string() : text;
  const std::string candidate = box + typed;
  if (candidate.size() > 2) return box;
  if (typed == '+' || typed == '-') return box.empty() ? candidate : box;
  if (typed < '0' || typed > '9') return box;
  const long n = std::stol(candidate);
  return n >= kMinAdjustment && n <= kMaxAdjustment ? candidate : box;
}

frmDocSetup::frmDocSetup() = default;
frmDocSetup::~frmDocSetup() = default;

// Builds one side, header or footer, on its page. The frame holding the settings stays hidden
// until Show is ticked. The two labels get object names so that Form_Load can find them for the
// lexicon.
void frmDocSetup::buildSide(Side& s, QWidget* tab, const char* showCaption) {
  s.chkShow = new QCheckBox(showCaption, tab);
  s.chkShow->setGeometry(twips(225, 585, 7170, 285));
  s.fra = new QGroupBox(tab);
  s.fra->setGeometry(twips(90, 990, 7395, 2580));
  s.fra->hide();
  auto* fontLabel = new LabelLanguage(s.fra);
  fontLabel->setGeometry(twips(90, 180, 1905, 240));
  fontLabel->setCaption("Font");
  fontLabel->setObjectName("lblFont");
  auto* sizeLabel = new LabelLanguage(s.fra);
  sizeLabel->setGeometry(twips(2070, 180, 735, 240));
  sizeLabel->setCaption("Size");
  sizeLabel->setObjectName("lblSize");
  s.cboFont = new QComboBox(s.fra);
  s.cboFont->setGeometry(twips(90, 450, 1950, 315));
  s.cboSize = new QComboBox(s.fra);
  s.cboSize->setGeometry(twips(2070, 450, 750, 315));
  s.optLeft = new QRadioButton("Left", s.fra);
  s.optLeft->setGeometry(twips(2925, 225, 1905, 240));
  s.optCenter = new QRadioButton("Centre", s.fra);
  s.optCenter->setGeometry(twips(2925, 450, 1905, 240));
  s.optRight = new QRadioButton("Right", s.fra);
  s.optRight->setGeometry(twips(2925, 675, 1905, 240));
  auto* group = new QButtonGroup(s.fra);
  for (QRadioButton* b : {s.optLeft, s.optCenter, s.optRight}) group->addButton(b);
  s.chkItalic = new QCheckBox("Font Italic", s.fra);
  s.chkItalic->setGeometry(twips(4935, 270, 2280, 240));
  s.chkBold = new QCheckBox("Font Bold", s.fra);
  s.chkBold->setGeometry(twips(4935, 540, 2280, 240));
  s.txt = new QLineEdit(s.fra);
  s.txt->setGeometry(twips(90, 945, 7215, 1545));
  s.txt->installEventFilter(new TypedLength(s.txt));

  // The text box shows the chosen font, size, bold and italic.
  QLineEdit* txt = s.txt;
  // Each handler copies the text box's current font and changes one property, so the properties
  // set earlier are kept.
  QObject::connect(s.cboFont, &QComboBox::currentIndexChanged, txt, [txt, box = s.cboFont] {
    QFont f = txt->font();
    f.setFamily(box->currentText());
    txt->setFont(f);
  });
  QObject::connect(s.cboSize, &QComboBox::currentIndexChanged, txt, [txt, box = s.cboSize] {
    QFont f = txt->font();
    const int points = box->currentText().toInt();
    // A size that is not a positive number leaves the point size as it was.
    if (points > 0) f.setPointSize(points);
    txt->setFont(f);
  });
  QObject::connect(s.chkBold, &QCheckBox::toggled, txt, [txt](bool on) {
    QFont f = txt->font();
    f.setBold(on);
    txt->setFont(f);
  });
  QObject::connect(s.chkItalic, &QCheckBox::toggled, txt, [txt](bool on) {
    QFont f = txt->font();
    f.setItalic(on);
    txt->setFont(f);
  });
  QObject::connect(s.chkShow, &QCheckBox::toggled, s.fra, [fra = s.fra, txt](bool on) {
    fra->setVisible(on);
    // Unticking Show empties the text, so a side saved as hidden is saved with no text.
    if (!on) txt->clear();
  });
}

void frmDocSetup::build() {
  // Each build makes a new dialog, and the assignment deletes any dialog from an earlier
  // Form_Load. releaseWithOwner keeps dlg_ from deleting the dialog a second time if its owner
  // window is destroyed first.
  dlg_ = std::make_unique<QDialog>(owner ? owner() : nullptr);
  releaseWithOwner(dlg_);
  QDialog* d = dlg_.get();
  d->setWindowTitle("Printing Preferences");
  // Fixed border, no close box: Done and Cancel are the ways out.
  d->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
  // 7560 by 4215 twips, which is 504 by 281 pixels.
  d->setFixedSize(7560 / 15, 4215 / 15);
  d->setModal(true);

  tabSetup = new QTabWidget(d);
  tabSetup->setGeometry(twips(0, 0, 7560, 3660));
  // The tab strip is hidden, and the three labels below act as the tabs through showTab.
  tabSetup->tabBar()->hide();
  QWidget* tabs[3];
  const char* const names[] = {"Header", "Footer", "Columns"};
  for (int i = 0; i < 3; ++i) {
    tabs[i] = new QWidget;
    tabSetup->addTab(tabs[i], names[i]);
  }
  lblHeaderTab = new LabelLanguage(d);
  lblHeaderTab->setGeometry(twips(90, 45, 2400, 285));
  lblHeaderTab->setCaption("Header");
  lblFooterTab = new LabelLanguage(d);
  lblFooterTab->setGeometry(twips(2610, 45, 2355, 240));
  lblFooterTab->setCaption("Footer");
  lblOptionTab = new LabelLanguage(d);
  lblOptionTab->setGeometry(twips(5130, 45, 2355, 240));
  lblOptionTab->setCaption("Columns");
  QObject::connect(lblHeaderTab, &LabelLanguage::Click, d, [this] { showTab(0); });
  QObject::connect(lblFooterTab, &LabelLanguage::Click, d, [this] { showTab(1); });
  QObject::connect(lblOptionTab, &LabelLanguage::Click, d, [this] { showTab(2); });

  buildSide(header, tabs[0], "Show Header");
  buildSide(footer, tabs[1], "Show Footer");

  // The tab labels stand in for the strip, so each page takes the places as designed from the top.
  QWidget* cols = tabs[2];
  chkUnitPriceColumn = new QCheckBox("Show Unit Price Column", cols);
  chkHidePartNo = new QCheckBox("Hide Part Numbers", cols);
  chkHideDealerDetails = new QCheckBox("Hide Dealer Details", cols);
  txtDetailsChange = new QLineEdit(cols);
  txtDecodeChange = new QLineEdit(cols);
  updDetail = makeSpinner(cols, txtDetailsChange);
  updDecode = makeSpinner(cols, txtDecodeChange);
  lblDetailsFontAdjustment = new LabelLanguage(cols);
  lblDetailsFontAdjustment->setCaption("Detail font size adjustment");
  lblDecodeFontAdjustment = new LabelLanguage(cols);
  lblDecodeFontAdjustment->setCaption("Decode font size adjustment");
  chkUnitPriceColumn->setGeometry(twips(225, 585, 6000, 240));
  chkHidePartNo->setGeometry(twips(240, 960, 6000, 240));
  chkHideDealerDetails->setGeometry(twips(240, 1350, 6000, 240));
  // The adjustment boxes take typed keys through AdjustmentKeyFilter, while their spinners write
  // through stepBox.
  for (QLineEdit* box : {txtDetailsChange, txtDecodeChange}) box->installEventFilter(new AdjustmentKeys(box));

  cmdApply = new QPushButton("Apply", d);
  cmdApply->setGeometry(twips(90, 3735, 1500, 375));
  cmdCancel = new QPushButton("Cancel", d);
  cmdCancel->setGeometry(twips(4410, 3750, 1500, 375));
  cmdDone = new QPushButton("Done", d);
  cmdDone->setGeometry(twips(5985, 3750, 1500, 375));
  // With no button set to auto-default, Enter in a text box presses none of the three buttons.
  for (QPushButton* b : {cmdApply, cmdCancel, cmdDone}) b->setAutoDefault(false);
  QObject::connect(cmdApply, &QPushButton::clicked, d, [this] { cmdApply_Click(); });
  QObject::connect(cmdCancel, &QPushButton::clicked, d, [this] { cmdCancel_Click(); });
  QObject::connect(cmdDone, &QPushButton::clicked, d, [this] { cmdDone_Click(); });
  // Esc answers Cancel.
  QObject::connect(d, &QDialog::rejected, d, [this] { cancelled_ = true; });
}

// The chosen label turns bold and grows from 240 to 300 twips high (16 to 20 pixels). The others
// go back to 240 and keep their left, top and width.
void frmDocSetup::showTab(int index) {
  tabSetup->setCurrentIndex(index);
  LabelLanguage* labels[] = {lblHeaderTab, lblFooterTab, lblOptionTab};
  for (int i = 0; i < 3; ++i) {
    labels[i]->setFontBold(i == index);
    QRect g = labels[i]->geometry();
    g.setHeight((i == index ? 300 : 240) / 15);
    labels[i]->setGeometry(g);
  }
}

void frmDocSetup::FillFontLists() {
  // Lists the families Qt knows, then the substitute families it lacks, so that LoadPreferences
  // can still match a stored substitute name.
  QStringList fonts = QFontDatabase::families();
  for (const std::string& name : platform::report::substitutedFamilies()) {
    if (!fonts.contains(QString::fromStdString(name))) fonts.append(QString::fromStdString(name));
  }
  for (QComboBox* box : {header.cboFont, footer.cboFont}) {
    box->clear();
    box->addItems(fonts);
    int arial = -1;
    for (int i = 0; i < box->count(); ++i) {
      // The loop keeps the last match, compared trimmed and ignoring ASCII case. With no match,
      // the first family is chosen.
      if (platform::text::asciiUpper(trimmed(box->itemText(i).toStdString())) == "ARIAL") arial = i;
    }
    box->setCurrentIndex(arial >= 0 ? arial : 0);
  }
  for (QComboBox* box : {header.cboSize, footer.cboSize}) {
    box->clear();
    // Sizes 1 to 18. Index 17 selects 18, which is the default until LoadPreferences runs.
    for (int i = 1; i <= 18; ++i) box->addItem(QString::number(i));
    box->setCurrentIndex(17);
  }
}

// Must run after FillFontLists, since the stored font and size are matched against the lists. A
// stored font that is not listed keeps the Arial default, and a size outside 1 to 18 keeps 18.
void frmDocSetup::LoadPreferences() {
  clsDocSetup prefs;
  // A record that cannot be read loads as the default record, which is what the window then shows.
  if (printType_ == 1 ? prefs.ReadImagePrintPref() : prefs.ReadOrderPrintPref()) {
    // Any stored value other than 0 counts as ticked.
    chkUnitPriceColumn->setChecked(prefs.ShowUnitPrice() != 0);
    chkHidePartNo->setChecked(prefs.HidePartNo() != 0);
    chkHideDealerDetails->setChecked(prefs.HideDealer() != 0);
    struct Stored {
      std::int16_t show;
      std::string font;
      std::int16_t size, bold, italic, left, center, right;
      std::string text;
    };
    const Stored sides[] = {
        {prefs.ShowHeader(), prefs.HeaderFont(), prefs.HeaderSize(), prefs.HeaderBold(), prefs.HeaderItalic(),
         prefs.HeaderLeftAlign(), prefs.HeaderCenterAlign(), prefs.HeaderRightAlign(), prefs.HeaderText()},
        {prefs.ShowFooter(), prefs.FooterFont(), prefs.FooterSize(), prefs.FooterBold(), prefs.FooterItalic(),
         prefs.FooterLeftAlign(), prefs.FooterCenterAlign(), prefs.FooterRightAlign(), prefs.FooterText()}};
    Side* controls[] = {&header, &footer};
    for (int i = 0; i < 2; ++i) {
      const Stored& v = sides[i];
      Side& s = *controls[i];
      s.chkShow->setChecked(v.show != 0);
      const std::string font = platform::text::asciiUpper(trimmed(v.font));
      for (int j = 0; j < s.cboFont->count(); ++j) {
        if (platform::text::asciiUpper(trimmed(s.cboFont->itemText(j).toStdString())) == font) {
          s.cboFont->setCurrentIndex(j);
          break;
        }
      }
      const int size = s.cboSize->findText(QString::number(v.size));
      if (size >= 0) s.cboSize->setCurrentIndex(size);
      s.chkBold->setChecked(v.bold != 0);
      s.chkItalic->setChecked(v.italic != 0);
      setOptions(s.optLeft, s.optCenter, s.optRight, v.left != 0, v.center != 0, v.right != 0);
      s.txt->setText(QString::fromStdString(v.text));
    }
    txtDetailsChange->setText(QString::number(prefs.DetailFontAdjustment()));
    txtDecodeChange->setText(QString::number(prefs.DecodeFontAdjustment()));
  }
  // The dealer row's visibility and the placing of the adjustment rows are set on every load,
  // whether or not the record was read.
  const bool dealerRow = quotationCase();
  chkHideDealerDetails->setVisible(dealerRow);
  // Without the Hide Dealer Details row the two adjustment rows move up into its place.
  const int detailTop = dealerRow ? 1800 : 1350;
  // Without the dealer row, the labels sit at 1350 and 1755 twips and the boxes 45 twips higher,
  // at 1305 and 1710; that is 90, 117, 87 and 114 pixels. With the row, each label and its box
  // share 1800 or 2250.
  const int decodeTop = dealerRow ? 2250 : detailTop + 405;
  const int detailBox = dealerRow ? 1800 : detailTop - 45;
  const int decodeBox = dealerRow ? 2250 : decodeTop - 45;
  lblDetailsFontAdjustment->setGeometry(twips(900, detailTop, 4020, 240));
  txtDetailsChange->setGeometry(twips(225, detailBox, 375, 330));
  updDetail->setGeometry(twips(585, detailBox, 240, 330));
  lblDecodeFontAdjustment->setGeometry(twips(900, decodeTop, 4020, 240));
  txtDecodeChange->setGeometry(twips(225, decodeBox, 360, 330));
  updDecode->setGeometry(twips(585, decodeBox, 240, 330));
}

// Runs the loading in order: build, captions from the lexicon, tab texts, the default alignment,
// fonts, the first page, the font lists, and last the stored preferences, which need the lists
// filled. It also clears cancelled_, so each showing starts out not cancelled.
void frmDocSetup::Form_Load() {
  cancelled_ = false;
  build();
  ApplyLexicon(*dlg_, "1292",
               {{header.chkShow, "1370"},
                {header.fra->findChild<LabelLanguage*>("lblFont"), "1057"},
                {header.fra->findChild<LabelLanguage*>("lblSize"), "1376"},
                {header.optLeft, "1125"},
                {header.optCenter, "926"},
                {header.optRight, "1332"},
                {header.chkItalic, "1059"},
                {header.chkBold, "1058"},
                {footer.chkShow, "1369"},
                {footer.fra->findChild<LabelLanguage*>("lblFont"), "1057"},
                {footer.fra->findChild<LabelLanguage*>("lblSize"), "1376"},
                {footer.optLeft, "1125"},
                {footer.optCenter, "926"},
                {footer.optRight, "1332"},
                {footer.chkItalic, "1059"},
                {footer.chkBold, "1058"},
                {lblHeaderTab, "1671"},
                {lblFooterTab, "1675"},
                {lblOptionTab, "511"},
                {chkUnitPriceColumn, "1371"},
                {chkHidePartNo, "3123"},
                {chkHideDealerDetails, "4284"},
                {lblDetailsFontAdjustment, "4174"},
                {lblDecodeFontAdjustment, "4175"},
                {cmdApply, "588"},
                {cmdCancel, "30"},
                {cmdDone, "840"}});
  // A lexicon that fails to open or read is ignored, and the tabs keep their English names. Every
  // record is walked, so a tag that appears more than once leaves its last value.
  try {
    const char* const tabKeys[] = {"1674", "1675", "511"};
    for (Records rs = fileProcessor().OpenLexicon(); !rs.eof(); rs.MoveNext()) {
      for (int i = 0; i < 3; ++i) {
        if (rs.fTag == tabKeys[i]) tabSetup->setTabText(i, QString::fromStdString(rs.fValue));
      }
    }
  } catch (...) {
  }
  // This is the alignment shown when the stored record cannot be read, since LoadPreferences then
  // leaves the options alone.
  header.optLeft->setChecked(true);
  footer.optLeft->setChecked(true);
  ApplyFontSettings(*dlg_);
  showTab(0);
  FillFontLists();
  LoadPreferences();
}

void frmDocSetup::showModal() {
  Form_Load();
  dlg_->exec();
}

// Reads the stored record first so that fields this dialog does not edit keep their values; a
// failed read is not checked. Returns what SavePrintPref returns, and Done keeps the dialog open
// when that is false.
bool frmDocSetup::SavePreferences() {
  clsDocSetup prefs;
  if (printType_ == 1) {
    prefs.ReadImagePrintPref();
  } else {
    prefs.ReadOrderPrintPref();
  }
  prefs.setShowUnitPrice(checkValue(chkUnitPriceColumn));
  prefs.setHidePartNo(checkValue(chkHidePartNo));
  prefs.setHideDealer(checkValue(chkHideDealerDetails));
  // A size that is not a number is saved as 0.
  auto sizeOf = [](const QComboBox* box) { return static_cast<std::int16_t>(box->currentText().toInt()); };
  prefs.setShowHeader(checkValue(header.chkShow));
  prefs.setHeaderFont(header.cboFont->currentText().toStdString());
  prefs.setHeaderSize(sizeOf(header.cboSize));
  prefs.setHeaderBold(checkValue(header.chkBold));
  prefs.setHeaderItalic(checkValue(header.chkItalic));
  prefs.setHeaderLeftAlign(optionValue(header.optLeft));
  prefs.setHeaderCenterAlign(optionValue(header.optCenter));
  prefs.setHeaderRightAlign(optionValue(header.optRight));
  prefs.setHeaderText(header.txt->text().toStdString());
  prefs.setShowFooter(checkValue(footer.chkShow));
  prefs.setFooterFont(footer.cboFont->currentText().toStdString());
  prefs.setFooterSize(sizeOf(footer.cboSize));
  prefs.setFooterBold(checkValue(footer.chkBold));
  prefs.setFooterItalic(checkValue(footer.chkItalic));
  prefs.setFooterLeftAlign(optionValue(footer.optLeft));
  prefs.setFooterCenterAlign(optionValue(footer.optCenter));
  prefs.setFooterRightAlign(optionValue(footer.optRight));
  prefs.setFooterText(footer.txt->text().toStdString());
  prefs.setDetailFontAdjustment(adjustmentOf(txtDetailsChange));
  prefs.setDecodeFontAdjustment(adjustmentOf(txtDecodeChange));
  return prefs.SavePrintPref();
}

void frmDocSetup::cmdApply_Click() {
  // The save's result is not checked here, so the preview is run again even when saving failed.
  SavePreferences();
  // Opened by the start-up for a set-up print type, there is no preview to run again.
  const PrintTypeRow* job = ActivePrintType.row();
  if (job && job->route == PrintRoute::DocSetup) return;
  if (WindowSystem* ws = services().windows) ws->preview().rerunReport();
}

void frmDocSetup::close() {
  // With endOnUnload set, the modal loop ends with Accepted; otherwise the dialog is only hidden.
  if (endOnUnload_) {
    dlg_->done(QDialog::Accepted);
  } else {
    dlg_->hide();
  }
}

void frmDocSetup::cmdDone_Click() {
  // A failed save keeps the dialog open and leaves cancelled_ as it was.
  if (!SavePreferences()) return;
  cancelled_ = false;
  close();
}

void frmDocSetup::cmdCancel_Click() {
  cancelled_ = true;
  close();
}

}  // namespace talvik
