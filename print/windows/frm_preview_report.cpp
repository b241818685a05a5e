// The preview window: print-type list, price level, zoom, paging, print, e-mail and setup.
#include "print/windows/frm_preview_report.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <stdexcept>
#include <utility>

#include "platform/report/report_object.h"
#include "platform/report/viewer/report_viewer.h"
#include "platform/system/scope_guard.h"
#include "platform/text/text.h"
#include "print/core/job_dispatch.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/core/print_types.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/market_codes.h"
#include "print/printfile/print_text.h"
#include "print/windows/label_language.h"
#include "print/windows/window_texts.h"

namespace talvik {

namespace {

constexpr const char* kPreviewError = "An Error Has Occured While Trying To Preview Report";
constexpr int kNoReportError = 91;
const char* const kZooms[] = {"35", "50", "75", "100", "150", "200"};

// Layout geometry is designed in twips; the screen has 15 twips a pixel.
QRect twips(int left, int top, int width, int height) {
  return {left / 15, top / 15, width / 15, height / 15};
}

std::string itemText(const std::string& shown, const std::string& code) {
  return shown + std::string(80, ' ') + code;
}

// A list whose items carry their code after 80 blanks, out of sight. Its drop-down keeps the list's own
// width and cuts the items off at its edge, as the closed list does, instead of widening or eliding to show
// the codes.
class ClippedItems : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideNone;
  }
};

// How the chosen print type lists the price levels; a code no row has selects none.
PriceLevels priceLevelsOf(const PrintTypeRow* row) {
  return row ? row->levels : PriceLevels::Unchosen;
}

bool quotationMarket() {
  clsFileProcessor& fp = fileProcessor();
  return isQuotationMarket(fp.MarketRegion(), fp.Franchise()).value_or(false);
}

class CodeList : public QComboBox {
 public:
  explicit CodeList(QWidget* parent) : QComboBox(parent) { setItemDelegate(new ClippedItems(this)); }

  void showPopup() override {
    view()->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QComboBox::showPopup();
    QWidget* popup = view()->window();
    if (popup != window()) popup->resize(width(), popup->height());
  }
};

}  // namespace

class PreviewWidget : public QWidget {
 public:
  explicit PreviewWidget(frmPreviewReport* owner) : owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    owner_->Form_Unload();
    event->accept();
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    owner_->Form_Resize();
  }

 private:
  frmPreviewReport* owner_;
};

frmPreviewReport::frmPreviewReport() {
  build();
}

frmPreviewReport::~frmPreviewReport() {
  if (viewer_) showInViewer(nullptr);
}

QWidget* frmPreviewReport::widget() const {
  return w_.get();
}

QWidget* frmPreviewReport::dialogOwner() const {
  return loaded_ && w_ && w_->isVisible() ? w_.get() : nullptr;
}

void frmPreviewReport::build() {
  w_ = std::make_unique<PreviewWidget>(this);
  QWidget* w = w_.get();
  w->setWindowTitle("Veltrane\u00ae  Print Preview Screen");
  w->resize(14325 / 15, 9690 / 15);
  w->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  viewer_ = new platform::report::ReportViewer(w);
  viewer_->setGeometry(twips(-45, 30, 11940, 6270));
  fraLoading_ = new QFrame(w);
  fraLoading_->setObjectName("fraLoading");
  fraLoading_->setGeometry(twips(45, 5820, 3630, 405));
  fraLoading_->setStyleSheet("background-color: rgb(128,128,128);");
  lblLoading_ = new QLabel("Loading Report. Please Wait...", fraLoading_);
  lblLoading_->setGeometry(twips(120, 60, 3300, 285));
  lblLoading_->setAlignment(Qt::AlignCenter);
  lblLoading_->setStyleSheet("color: white; background: transparent;");
  fraLoading_->hide();

  fraReport_ = new QFrame(w);
  fraReport_->setGeometry(twips(-15, 6285, 11880, 1905));
  fraOptions_ = new QGroupBox("Options", fraReport_);
  fraOptions_->setGeometry(twips(135, 225, 3885, 1545));
  lblZoom_ = new LabelLanguage(fraOptions_);
  lblZoom_->setGeometry(twips(405, 270, 990, 285));
  lblZoom_->setCaption("Zoom");
  cboZoom_ = new QComboBox(fraOptions_);
  cboZoom_->setGeometry(twips(1395, 225, 2355, 315));
  lblPricing_ = new LabelLanguage(fraOptions_);
  lblPricing_->setGeometry(twips(390, 630, 990, 285));
  lblPricing_->setCaption("Pricing");
  cboPricing_ = new CodeList(fraOptions_);
  cboPricing_->setGeometry(twips(1395, 585, 2355, 315));
  cmdPrev_ = new QPushButton("Prev Page", fraOptions_);
  cmdPrev_->setGeometry(twips(75, 1035, 1850, 330));
  cmdNext_ = new QPushButton("Next Page", fraOptions_);
  cmdNext_->setGeometry(twips(1965, 1035, 1850, 330));

  fraImage_ = new QGroupBox("Image Printing", fraReport_);
  fraImage_->setGeometry(twips(4095, 225, 4100, 1545));
  cboPrintType_ = new CodeList(fraImage_);
  cboPrintType_->setGeometry(twips(150, 300, 3825, 315));
  cmdPrint_ = new QPushButton("Print", fraImage_);
  cmdPrint_->setGeometry(twips(105, 1035, 1900, 330));
  cmdEmail_ = new QPushButton("Email", fraImage_);
  cmdEmail_->setGeometry(twips(2085, 1035, 1900, 330));

  fraSetup_ = new QGroupBox(fraReport_);
  fraSetup_->setGeometry(twips(8295, 225, 3480, 1545));
  cmdDocSetup_ = new QPushButton("Document Setup", fraSetup_);
  cmdDocSetup_->setGeometry(twips(675, 255, 2220, 330));
  cmdAttachedNote_ = new QPushButton("Attached Note", fraSetup_);
  cmdAttachedNote_->setGeometry(twips(675, 660, 2220, 330));
  cmdPageSetup_ = new QPushButton("Page Setup", fraSetup_);
  cmdPageSetup_->setGeometry(twips(150, 1095, 1545, 330));
  cmdClose_ = new QPushButton("Close", fraSetup_);
  cmdClose_->setGeometry(twips(1800, 1095, 1545, 330));

  for (QPushButton* b :
       {cmdPrev_, cmdNext_, cmdPrint_, cmdEmail_, cmdDocSetup_, cmdAttachedNote_, cmdPageSetup_, cmdClose_})
    b->setAutoDefault(false);

  // A user's choice runs the handlers; choices made from code call them directly.
  QObject::connect(cboPrintType_, &QComboBox::activated, w, [this] { cboPrintType_Click(); });
  QObject::connect(cboPricing_, &QComboBox::activated, w, [this] { cboPricing_Click(); });
  QObject::connect(cboZoom_, &QComboBox::activated, w, [this] { cboZoom_Click(); });
  QObject::connect(viewer_, &platform::report::ReportViewer::loadFinished, w,
                   [this] { arvReport_LoadFinished(); });
  QObject::connect(viewer_, &platform::report::ReportViewer::zoomStep, w, [this](int code) {
    const int i = cboZoom_->currentIndex();
    if (code == platform::report::ReportViewer::kZoomSmaller && i > 0) selectZoom(i - 1);
    if (code == platform::report::ReportViewer::kZoomLarger && i >= 0 && i < cboZoom_->count() - 1)
      selectZoom(i + 1);
  });
  QObject::connect(cmdNext_, &QPushButton::clicked, w, [this] { cmdNext_Click(); });
  QObject::connect(cmdPrev_, &QPushButton::clicked, w, [this] { cmdPrev_Click(); });
  QObject::connect(cmdPrint_, &QPushButton::clicked, w, [this] { cmdPrint_Click(); });
  QObject::connect(cmdPageSetup_, &QPushButton::clicked, w, [this] { cmdPageSetup_Click(); });
  QObject::connect(cmdDocSetup_, &QPushButton::clicked, w, [this] { cmdDocSetup_Click(); });
  QObject::connect(cmdAttachedNote_, &QPushButton::clicked, w, [this] { cmdAttachedNote_Click(); });
  QObject::connect(cmdEmail_, &QPushButton::clicked, w, [this] { cmdEmail_Click(); });
  QObject::connect(cmdClose_, &QPushButton::clicked, w, [w] { w->close(); });
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), w);
  QObject::connect(esc, &QShortcut::activated, w, [w] { w->close(); });
}

QPushButton* frmPreviewReport::button(const std::string& name) const {
  const std::pair<const char*, QPushButton*> all[] = {
      {"cmdPrev", cmdPrev_},           {"cmdNext", cmdNext_},         {"cmdPrint", cmdPrint_},
      {"cmdEmail", cmdEmail_},         {"cmdDocSetup", cmdDocSetup_}, {"cmdAttachedNote", cmdAttachedNote_},
      {"cmdPageSetup", cmdPageSetup_}, {"cmdClose", cmdClose_}};
  for (auto [n, b] : all) {
    if (name == n) return b;
  }
  return nullptr;
}

// ---- loading

void frmPreviewReport::load() {
  if (loaded_) return;
  loaded_ = true;
  clsFileProcessor& fp = fileProcessor();
  const NamedPrintType job = ActivePrintType;
  if (job.row() && job.row()->topmost) w_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  FillPrintTypes(job);
  ApplyLexicon(*w_, "504",
               {{fraOptions_, "511"},
                {lblZoom_, "563"},
                {lblPricing_, "522"},
                {cmdPrev_, "1279"},
                {cmdNext_, "1190"},
                {fraImage_, "2676"},
                {cmdPrint_, "1286"},
                {cmdEmail_, "3323"},
                {cmdDocSetup_, "1006"},
                {cmdAttachedNote_, "4282"},
                {cmdPageSetup_, "514"},
                {cmdClose_, "42"}},
               {.upperCase = true});
  FillPricingAndZoom();
  ApplyFontSettings(*w_);
  lblLoading_->setText(QString::fromStdString(trimmed(fp.WaitMessage())));
  imgSize_ = QImage();
  pictureError_.clear();
  if (!fp.ImageFile().empty()) {
    JobPicture pic = fp.ImagePicture();
    imgSize_ = std::move(pic.image);
    pictureError_ = std::move(pic.error);
    fp.DeleteImageFile();
  }
  if (!CurrentReport) {
    // The job's item is found as the dispatch found the job's type: a job it accepted runs here too.
    for (int i = 0; i < cboPrintType_->count(); ++i) {
      if (NamedPrintType::named(PrintTypeCodeAt(i)) == job) {
        selectPrintType(i);
        break;
      }
    }
  }
}

void frmPreviewReport::FillPrintTypes(const NamedPrintType& job) {
  cboPrintType_->clear();
  for (Records rs = fileProcessor().OpenPrintTypes(); !rs.eof(); rs.MoveNext())
    cboPrintType_->addItem(QString::fromStdString(itemText(rs.fDescription, rs.fPrintType)));
  // The plain item is its own code.
  if (job.row() && job.row()->ownItem)
    cboPrintType_->addItem(QString::fromStdString(std::string(job.row()->name)));
  cboPrintType_->setCurrentIndex(-1);
}

std::string frmPreviewReport::PrintTypeCodeAt(int index) const {
  if (index < 0 || index >= cboPrintType_->count()) return {};
  const std::string text = cboPrintType_->itemText(index).toStdString();
  const std::string last = text.size() > 50 ? text.substr(text.size() - 50) : text;
  return platform::text::asciiUpper(trimmed(last));
}

std::string frmPreviewReport::selectedCode() const {
  return PrintTypeCodeAt(cboPrintType_->currentIndex());
}

std::optional<PrintType> frmPreviewReport::selectedPrintType() const {
  return printTypeFromName(selectedCode());  // codes are upper-cased already
}

const PrintTypeRow* frmPreviewReport::selectedRow() const {
  const std::optional<PrintType> type = selectedPrintType();
  return type ? &printTypeRow(*type) : nullptr;
}

NamedPrintType frmPreviewReport::shownPrintType() const {
  const std::string code = selectedCode();
  if (code.empty()) return ActivePrintType;
  const PrintTypeRow* row = selectedRow();
  // The types the window runs a report of its own for show as that report shows them.
  return row && row->preview != PreviewReport::None ? NamedPrintType(row->shownAs)
                                                    : NamedPrintType::named(code);
}

void frmPreviewReport::FillPricingAndZoom() {
  clsFileProcessor& fp = fileProcessor();
  cboPricing_->clear();
  for (Records rs = fp.OpenPricing(); !rs.eof(); rs.MoveNext())
    cboPricing_->addItem(QString::fromStdString(itemText(rs.fValue, rs.fTag)));
  cboPricing_->setCurrentIndex(-1);
  const PriceLevels levels = priceLevelsOf(selectedRow());
  const int level = fp.PriceLevel();
  if (levels == PriceLevels::All) {
    selectPricing(level);
  } else if (levels == PriceLevels::FromOne) {
    if (cboPricing_->count() > 0) cboPricing_->removeItem(0);
    selectPricing(level == 0 ? 0 : level - 1);
  }
  cboZoom_->clear();
  for (const char* z : kZooms) cboZoom_->addItem(z);
  selectZoom(2);
}

void frmPreviewReport::selectPrintType(int index) {
  cboPrintType_->setCurrentIndex(index);
  cboPrintType_Click();
}

void frmPreviewReport::selectPricing(int index) {
  // An item outside the list leaves it without a selection and the level as it was.
  if (index < 0 || index >= cboPricing_->count()) return;
  cboPricing_->setCurrentIndex(index);
  cboPricing_Click();
}

void frmPreviewReport::selectZoom(int index) {
  if (index < 0 || index >= cboZoom_->count()) return;
  cboZoom_->setCurrentIndex(index);
  cboZoom_Click();
}

void frmPreviewReport::ConfigureForPrintType() {
  const PrintTypeRow* row = selectedRow();
  // Only the types the window runs a report for set the buttons; any other leaves them as they were.
  const bool ownReport = row && row->preview != PreviewReport::None;
  if (ownReport) {
    const bool quotation = quotationMarket();
    cmdDocSetup_->setEnabled(offered(row->docSetup, quotation));
    cmdAttachedNote_->setEnabled(offered(noteOffer(row->note), quotation));
    cboPricing_->setEnabled(offered(row->pricing, quotation));
    if (row->landscape) pageSetup().setOrientation(2);
  }
}

// ---- handlers

void frmPreviewReport::cboPrintType_Click() {
  {
    // Filling the pricing list runs a current report once more before the type is set up; the run below, for
    // the type as set up, is the one that says why it failed, so one choice shows one box.
    const bool held = std::exchange(errorsHeld_, true);
    platform::system::ScopeGuard release([this, held] { errorsHeld_ = held; });
    FillPricingAndZoom();
  }
  ConfigureForPrintType();
  RunReport();
}

void frmPreviewReport::cboPricing_Click() {
  const int i = cboPricing_->currentIndex();
  if (i < 0) return;
  if (i == cboPricing_->count() - 1) {
    SelectedPriceLevel = 5;
  } else {
    // A list from level 1 lacks PRICING's first item.
    SelectedPriceLevel = i + (priceLevelsOf(selectedRow()) == PriceLevels::FromOne ? 1 : 0);
  }
  if (CurrentReport) RunReport();
}

void frmPreviewReport::cboZoom_Click() {
  const int i = cboZoom_->currentIndex();
  if (i >= 0) viewer_->setZoom(cboZoom_->itemText(i).toInt());
}

void frmPreviewReport::arvReport_LoadFinished() {
  w_->unsetCursor();
  cmdPrev_->setEnabled(false);
  cmdNext_->setEnabled(viewer_->pageCount() > 1);
  fraLoading_->hide();
}

void frmPreviewReport::cmdNext_Click() {
  const int last = viewer_->pageCount() - 1;
  if (viewer_->currentPage() < last) viewer_->setCurrentPage(viewer_->currentPage() + 1);
  cmdNext_->setEnabled(viewer_->currentPage() != last);
  cmdPrev_->setEnabled(true);
}

void frmPreviewReport::cmdPrev_Click() {
  if (viewer_->currentPage() > 0) viewer_->setCurrentPage(viewer_->currentPage() - 1);
  cmdPrev_->setEnabled(viewer_->currentPage() != 0);
  cmdNext_->setEnabled(true);
}

// What a direct print or e-mail reports when the report did not run: the print type shown, else the job's.
std::runtime_error frmPreviewReport::notRun() const {
  return std::runtime_error("the report for print type " + shownPrintType().name() + " could not be run");
}

// Loading, then filling the pricing list, may run the report already; when such a run failed, the user has
// seen why, and running it again with nothing changed would only say the same again. The refill reruns a
// report the load ran, so a failed load stops before it.
void frmPreviewReport::prepareDirect() {
  int runsBefore = runs_;
  load();
  if (runs_ != runsBefore && !lastRunOk_) throw notRun();
  runsBefore = runs_;
  FillPricingAndZoom();
  if (runs_ != runsBefore && !lastRunOk_) throw notRun();
}

void frmPreviewReport::printCurrent() {
  if (!RunReport()) throw notRun();
  std::string error;
  if (!viewer_->print(false, &error)) throw std::runtime_error("printing failed: " + error);
}

void frmPreviewReport::cmdPrint_Click() {
  try {
    // A run that failed has shown its one box with the reason: nothing is printed and nothing more said.
    if (!RunReport()) return;
    std::string error;
    if (!viewer_->print(false, &error)) throw std::runtime_error("printing failed: " + error);
  } catch (const std::exception& e) {
    services().windows->messageBox(e.what(), "Veltrane Print Preview", MessageIcon::Warning);
  }
}

void frmPreviewReport::cmdPageSetup_Click() {
  try {
    if (RunPageSetupDialog(false)) RunReport();
  } catch (const std::exception& e) {
    services().windows->messageBox(e.what(), "Veltrane Print Preview", MessageIcon::Warning);
  }
}

void frmPreviewReport::cmdDocSetup_Click() {
  try {
    bool apply = true;
    if (onDocumentSetup) {
      apply = onDocumentSetup();
    } else {
      auto dlg = services().windows->newDocSetup();
      dlg->setPrintType(CurrentReport && CurrentReport->documentName() == "Image" ? 1 : 0);
      dlg->showModal();
      // A cancelled dialog saved nothing: what an earlier Apply saved is on show already.
      apply = !dlg->cancelled();
    }
    w_->activateWindow();
    if (apply) RunReport();
  } catch (const std::exception& e) {
    services().windows->messageBox(e.what(), "Veltrane Print Preview", MessageIcon::Warning);
  }
}

void frmPreviewReport::cmdAttachedNote_Click() {
  const PrintTypeRow* row = selectedRow();
  if (!row || row->note == AttachedNote::None) return;
  if (!onAttachedNote) {
    services().windows->messageBox("The note dialog is not available in this build.",
                                   "Veltrane Print Preview", MessageIcon::Warning);
    return;
  }
  onAttachedNote(row->type);
  RunReport();
  w_->activateWindow();
}

void frmPreviewReport::cmdEmail_Click() {
  try {
    services().windows->email().showModal(PrintFileMailSettings(), shownPrintType());
  } catch (const std::exception& e) {
    services().windows->messageBox(e.what(), "Veltrane Print Preview", MessageIcon::Warning);
  }
}

void frmPreviewReport::Form_Resize() {
  if (!fraReport_ || !viewer_) return;
  const int h = w_->height();
  fraReport_->move(fraReport_->x(), h - fraReport_->height() - 500 / 15);
  fraLoading_->move(fraLoading_->x(), fraReport_->y() - fraLoading_->height() - 100 / 15);
  fraReport_->update();
  viewer_->setGeometry(0, 0, w_->width(), fraReport_->y());
}

// ---- running reports

// The viewer does not own its report: keep the one it shows alive until it shows another, whatever unloads
// the shared instances meanwhile.
platform::report::RunResult frmPreviewReport::showInViewer(ReportRef report) {
  platform::report::RunResult r = viewer_->setReport(report.get());
  shown_ = std::move(report);
  return r;
}

void frmPreviewReport::unloadCurrent() {
  showInViewer(nullptr);
  // The printer chosen in the page setup stays with the viewer for the reports that follow.
  if (CurrentReport && !CurrentReport->printer().deviceName().empty())
    viewer_->printer().setDeviceName(CurrentReport->printer().deviceName());
  if (currentId_ && services().reports) services().reports->unload(*currentId_);
  currentId_.reset();
  CurrentReport.reset();
}

bool frmPreviewReport::RunReport() {
  load();
  ++runs_;
  lastRunOk_ = false;
  const std::string code = selectedCode();
  const PrintTypeRow* row = selectedRow();
  const NamedPrintType served = shownPrintType();
  std::optional<ReportId> id;
  std::string why = "There is no report for print type " + (code.empty() ? served.name() : code);
  clsFileProcessor& fp = fileProcessor();
  if (row && row->preview != PreviewReport::None) {
    const MarketSettings market{fp.MarketRegion(), fp.Franchise(), fp.FranchiseCode()};
    id = previewReport(*row, market);
    if (row->preview == PreviewReport::Quotation && !isQuotationMarket(market.region, market.franchise))
      why = "MARKETREGION or FRANCHISE is not a number";
  } else if (const PrintTypeRow* own = served.row()) {
    // The direct print types (COMMENTS, RPOS) print their own report through this window.
    if (own->route == PrintRoute::DirectPrint) id = own->report;
  }

  // Each run starts from a fresh report object.
  unloadCurrent();
  // An id comes with the type it serves: what the report lists is settled as it is made.
  const std::optional<PrintType> servedType = served.type();
  ReportRef chosen =
      id && servedType && services().reports ? services().reports->instance(*id, *servedType) : nullptr;
  if (!chosen) {
    // Nothing is shown rather than the previous report, so there is no page to go to.
    cmdPrev_->setEnabled(false);
    cmdNext_->setEnabled(false);
    w_->unsetCursor();
    if (!errorsHeld_) ShowPreviewError(kPreviewError, kNoReportError, why);
    return false;
  }
  CurrentReport = chosen;
  currentId_ = id;
  chosen->printer().setApplySettings(true);
  if (!viewer_->printer().deviceName().empty())
    chosen->printer().setDeviceName(viewer_->printer().deviceName());
  fraLoading_->show();
  // The run holds the window thread: paint the notice now or it never shows.
  fraLoading_->repaint();
  w_->setCursor(Qt::WaitCursor);
  platform::report::RunResult r;
  {
    // This window shows a failed run's error in its own box below; the engine only logs it.
    platform::report::ScopedMessageHandler logOnly(platform::report::logEngineMessage);
    r = showInViewer(chosen);
  }
  w_->unsetCursor();
  fraLoading_->hide();
  if (!r.ok) {
    showInViewer(nullptr);
    // A report that stopped itself has shown its own box with the reason.
    if (!r.cancelled && !errorsHeld_) ShowPreviewError(kPreviewError, r.errorNumber, r.errorText);
    return false;
  }
  lastRunOk_ = true;
  return true;
}

// ---- PreviewWindow

void frmPreviewReport::show() {
  load();
  w_->showMaximized();
}

void frmPreviewReport::setVisible(bool visible) {
  load();
  w_->setVisible(visible);
}

std::uintptr_t frmPreviewReport::windowHandle() {
  load();
  return static_cast<std::uintptr_t>(w_->winId());
}

void frmPreviewReport::PrintDirect() {
  prepareDirect();
  const std::string pdf = fileProcessor().PDFFile();
  if (pdf.empty()) {
    printCurrent();
    return;
  }
  if (!RunReport()) throw notRun();
  platform::report::RunResult r = CurrentReport->run();
  if (!r.ok) throw std::runtime_error("the report failed: " + r.errorText);
  std::string error;
  if (!CurrentReport->exportTo(platform::report::ExportFormat::Pdf, pdf, &error))
    throw std::runtime_error("the PDF file " + pdf + " was not written: " + error);
}

void frmPreviewReport::EmailDirect() {
  prepareDirect();
  // A message must not go out without the report it was meant to carry.
  if (!RunReport()) throw notRun();
}

void frmPreviewReport::rerunReport() {
  // A set-up type has no report here: the job's (the start-up opened the preferences dialog for it) or the
  // list's item chosen (it showed none).
  const PrintTypeRow* shown = shownPrintType().row();
  if (shown && shown->route == PrintRoute::DocSetup) return;
  RunReport();
}

void frmPreviewReport::setViewerReport(ReportRef report) {
  load();
  showInViewer(nullptr);
  CurrentReport = std::move(report);
}

void frmPreviewReport::runViewerReport() {
  load();
  platform::report::RunResult r = showInViewer(CurrentReport);
  if (!r.ok) throw std::runtime_error("the report failed: " + r.errorText);
}

void frmPreviewReport::printViewerReport(bool showPrinterDialog) {
  std::string error;
  if (!viewer_->print(showPrinterDialog, &error)) throw std::runtime_error("printing failed: " + error);
}

std::string frmPreviewReport::pricingText() const {
  return cboPricing_->currentText().toStdString();
}

void frmPreviewReport::Form_Unload() {
  if (unloading_ || !loaded_) return;
  unloading_ = true;
  if (CurrentReport) CurrentReport->printer().setDeviceName(SavedPrinterName);
  showInViewer(nullptr);
  currentId_.reset();
  loaded_ = false;
  w_->hide();
  UnloadAll();
  unloading_ = false;
}

void frmPreviewReport::unload() {
  Form_Unload();
}

}  // namespace talvik
