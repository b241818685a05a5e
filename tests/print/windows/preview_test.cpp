// The preview window under the offscreen platform: choosing a print type runs its report, a price level
// reruns it, zoom and paging drive the viewer, the direct routes print and export.

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <filesystem>
#include <functional>

#include "platform/report/report_object.h"
#include "platform/report/viewer/report_viewer.h"
#include "platform/text/text.h"
#include "print/core/job_dispatch.h"
#include "print/core/module_state.h"
#include "print/reports/common/shared_reports.h"
#include "print/reports/order/order_report.h"
#include "print/reports/vehicle/vehicle_reports.h"
#include "print/windows/frm_doc_setup.h"
#include "print/windows/frm_email.h"
#include "print/windows/frm_preview_report.h"
#include "print/windows/label_language.h"
#include "print/windows/window_texts.h"
#include "tests/print/reports/order/order_fixture.h"
#include "tests/print/windows/window_doubles.h"
#include "tests/support/cups_scheduler.h"

namespace talvik::testing {
namespace {

namespace fs = std::filesystem;

class RecordingEmail : public EmailDialog {
 public:
  void showModal(const MailSettings& s, const NamedPrintType& t) override {
    ++shown;
    settings = s;
    printType = t;
  }
  int shown = 0;
  MailSettings settings;
  NamedPrintType printType;
};

// The order reports and the catalogue lists, as the program has them.
class ListCatalog : public ReportCatalog {
 public:
  ListCatalog() {
    shared_.addFactory(createOrderReport);
    shared_.addFactory(createVehicleReport);
  }
  ReportRef instance(ReportId id, PrintType servedAs) override { return shared_.instance(id, servedAs); }
  bool exists(ReportId id) const override { return shared_.exists(id); }
  void unload(ReportId id) override { shared_.unload(id); }
  ReportRef createBlank() override { return nullptr; }

 private:
  reports::SharedReports shared_;
};

class Windows : public OffscreenWindows {
 public:
  EmailDialog& email() override { return mail; }
  RecordingEmail mail;
};

class PreviewTest : public OrderTest {
 protected:
  void SetUp() override {
    OrderTest::SetUp();
    services().windows = &windows_;
    services().reports = &catalog_;
    preview_ = std::make_unique<frmPreviewReport>();
    windows_.window = preview_.get();
  }
  void TearDown() override {
    preview_.reset();
    OrderTest::TearDown();
  }

  OrderJob orderJob(int lines = 3) {
    OrderJob job;
    job.pricing = {"PRICE1=Retail", "PRICE2=Trade",     "PRICE3=Cost",
                   "PRICE4=Dealer", "PRICE5=No prices", "LEVELPRICE=2"};
    job.printTypes = {"DESCRIPTION=Order|PRINTTYPE=ORDER|", "DESCRIPTION=Vehicle box|PRINTTYPE=VIDBOX|"};
    job.metadata.push_back("FRANCHISE=99");
    for (int i = 1; i <= lines; ++i) {
      OrderLine l;
      l.description = "Item " + std::to_string(i);
      l.prices = "1.00&2.00&3.00&4.00&5.00&6.00";
      job.lines.push_back(l);
    }
    return job;
  }

  std::string shownText() { return platform::report::documentText(preview_->viewer()->document()); }

  Windows windows_;
  OrderCatalog catalog_;
  std::unique_ptr<frmPreviewReport> preview_;
};

TEST_F(PreviewTest, LoadingSelectsThePrintTypeAndRunsItsReport) {
  load(orderJob());
  preview_->load();
  EXPECT_EQ(preview_->printTypeList()->count(), 2);
  EXPECT_EQ(preview_->selectedCode(), "ORDER");
  EXPECT_EQ(preview_->shownPrintType().name(), "ORDER");
  ASSERT_TRUE(CurrentReport);
  EXPECT_NE(dynamic_cast<rptOrder*>(CurrentReport.get()), nullptr);
  EXPECT_EQ(SelectedPriceLevel, 2);
  EXPECT_EQ(preview_->pricingList()->currentIndex(), 2);
  EXPECT_EQ(preview_->zoomList()->currentText(), "75");
  EXPECT_EQ(preview_->viewer()->zoom(), 75);
  EXPECT_EQ(preview_->viewer()->pageCount(), 1);
  EXPECT_NE(shownText().find("Total:       9.00"), std::string::npos) << shownText();
  EXPECT_TRUE(windows_.boxes.empty());
}

// The job's print type finds its item as the dispatch found the job's type, without regard to letter case: a
// job the dispatch accepted runs here too. A VIN price list keeps the window on top and a broadcast sheet
// gets its own item in any case.
TEST_F(PreviewTest, LoadingFindsTheJobsTypeInAnyLetterCase) {
  const struct {
    const char* code;
    PrintType shownAs;
  } types[] = {{"ORDER", PrintType::Order},
               {"VINPRICELIST", PrintType::PriceList},
               {"SUPERWINDOW", PrintType::SuperWindow},
               {"SEARCHRESULTS", PrintType::SearchResults},
               {"BROADCAST", PrintType::Broadcast},
               {"VIDBOX", PrintType::VidBox},
               {"GROUP", PrintType::Group},
               {"IMAGE", PrintType::Image}};
  std::vector<std::string> list;
  for (const auto& t : types) list.push_back(std::string("DESCRIPTION=x|PRINTTYPE=") + t.code + "|");
  for (const auto& t : types) {
    const std::string upper = t.code;
    const std::string lower = platform::text::asciiLower(upper);
    const std::string mixed = upper.substr(0, 1) + lower.substr(1);
    for (const std::string& spelt : {upper, lower, mixed}) {
      SCOPED_TRACE(spelt);
      OrderJob job = orderJob();
      job.metadata = {"PRINTTYPE=" + spelt, "FRANCHISE=99"};
      job.printTypes = list;
      resetModuleState();
      load(job);
      windows_.boxes.clear();
      preview_ = std::make_unique<frmPreviewReport>();
      windows_.window = preview_.get();
      preview_->load();
      EXPECT_EQ(preview_->selectedCode(), upper);
      EXPECT_TRUE(preview_->shownPrintType().is(t.shownAs)) << preview_->shownPrintType().name();
      EXPECT_EQ(ActivePrintType.name(), spelt) << "the job's type, as the dispatch set it";
      EXPECT_EQ(preview_->widget()->windowFlags().testFlag(Qt::WindowStaysOnTopHint),
                upper == "VINPRICELIST");
      EXPECT_EQ(preview_->printTypeList()->count(), std::ssize(types) + (upper == "BROADCAST" ? 1 : 0));
      if (upper == "ORDER") {
        EXPECT_NE(dynamic_cast<rptOrder*>(CurrentReport.get()), nullptr);
        EXPECT_TRUE(windows_.boxes.empty()) << windows_.boxes[0];
      }
    }
  }
}

// The printing-preferences and e-mail dialogs open over the preview while it is on screen, centred on it;
// while it is hidden they have no owner and centre on the screen.
TEST_F(PreviewTest, TheDialogsOpenCentredOnThePreview) {
  load(orderJob());
  frmEmail email;
  frmDocSetup setup;
  email.owner = setup.owner = [this] { return preview_->dialogOwner(); };
  preview_->load();
  email.load({}, PrintType::Order);
  setup.Form_Load();
  EXPECT_EQ(email.dialog()->parentWidget(), nullptr);
  EXPECT_EQ(setup.dialog()->parentWidget(), nullptr);

  preview_->show();
  QWidget* window = preview_->widget();
  window->showNormal();
  window->setGeometry(250, 50, 540, 540);
  email.load({}, PrintType::Order);
  setup.Form_Load();
  for (QDialog* d : {email.dialog(), setup.dialog()}) {
    EXPECT_EQ(d->parentWidget(), window) << d->windowTitle().toStdString();
    d->show();
    EXPECT_LE((d->geometry().center() - window->geometry().center()).manhattanLength(), 4)
        << d->windowTitle().toStdString();
    d->hide();
  }
}

TEST_F(PreviewTest, QuotationCaseRunsTheQuotation) {
  OrderJob job = orderJob();
  job.metadata = {"PRINTTYPE=ORDER", "MARKETREGION=1.0", "FRANCHISE=32"};
  load(job);
  preview_->load();
  EXPECT_NE(dynamic_cast<rptQoute*>(CurrentReport.get()), nullptr);
  EXPECT_TRUE(preview_->button("cmdAttachedNote")->isEnabled());
  EXPECT_FALSE(preview_->pricingList()->isEnabled());
}

// A job type the print file's list lacks: BROADCAST, in any case, gets its own item, which is selected;
// VINPRICELIST keeps the window on top though nothing is selected.
TEST_F(PreviewTest, AJobTypeTheListLacksGetsItsOwnItemOrStaysOnTop) {
  const struct {
    const char* printType;
    int items;
    const char* selected;
    bool onTop;
  } cases[] = {{"BROADCAST", 3, "BROADCAST", false},
               {"broadcast", 3, "BROADCAST", false},
               {"VinPriceList", 2, "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printType);
    CurrentReport.reset();
    OrderJob job = orderJob();
    job.metadata = {std::string("PRINTTYPE=") + c.printType, "FRANCHISE=99"};
    load(job);
    preview_ = std::make_unique<frmPreviewReport>();
    windows_.window = preview_.get();
    preview_->load();
    EXPECT_EQ(preview_->printTypeList()->count(), c.items);
    EXPECT_EQ(preview_->selectedCode(), c.selected);
    EXPECT_EQ(preview_->widget()->windowFlags().testFlag(Qt::WindowStaysOnTopHint), c.onTop);
  }
}

TEST_F(PreviewTest, ChoosingAPriceLevelRerunsTheReportFresh) {
  load(orderJob());
  preview_->load();
  const int before = catalog_.created;
  QComboBox* pricing = preview_->pricingList();
  pricing->setCurrentIndex(0);
  emit pricing->activated(0);
  EXPECT_EQ(SelectedPriceLevel, 0);
  EXPECT_EQ(catalog_.created, before + 1);
  EXPECT_NE(shownText().find("Total:       3.00"), std::string::npos) << shownText();

  // A printer chosen for the report (page setup) carries over to the fresh object of the next run.
  CurrentReport->printer().setDeviceName("Chosen Printer");
  pricing->setCurrentIndex(pricing->count() - 1);
  emit pricing->activated(pricing->count() - 1);
  EXPECT_EQ(SelectedPriceLevel, 5);
  EXPECT_EQ(catalog_.created, before + 2);
  EXPECT_EQ(CurrentReport->printer().deviceName(), "Chosen Printer");
  EXPECT_NE(shownText().find("Item 3"), std::string::npos) << "the lines still show: " << shownText();
  EXPECT_EQ(shownText().find("Total:"), std::string::npos) << shownText();
}

// The report runs on the window thread, so the loading notice must be painted before the run starts or it
// is never seen.
TEST_F(PreviewTest, TheLoadingNoticeShowsWhileTheReportReruns) {
  OrderJob job = orderJob();
  job.metadata.push_back("WAITMESSAGE=Loading report");
  load(job);
  preview_->show();
  QCoreApplication::processEvents();
  auto* notice = preview_->widget()->findChild<QFrame*>("fraLoading");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->findChild<QLabel*>()->text().toStdString(), "LOADING REPORT");
  struct PaintCounter : QObject {
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
    int paints = 0;
  } counter;
  notice->installEventFilter(&counter);
  QComboBox* pricing = preview_->pricingList();
  pricing->setCurrentIndex(0);
  emit pricing->activated(0);
  EXPECT_GT(counter.paints, 0);
  EXPECT_TRUE(notice->isHidden());
  EXPECT_GT(preview_->viewer()->pageCount(), 0);
}

TEST_F(PreviewTest, ZoomAndPagingDriveTheViewer) {
  load(orderJob(120));
  preview_->load();
  platform::report::ReportViewer* v = preview_->viewer();
  ASSERT_GT(v->pageCount(), 2);
  QPushButton* next = preview_->button("cmdNext");
  QPushButton* prev = preview_->button("cmdPrev");
  EXPECT_TRUE(next->isEnabled());
  EXPECT_FALSE(prev->isEnabled());
  next->click();
  EXPECT_EQ(v->currentPage(), 1);
  EXPECT_TRUE(prev->isEnabled());
  for (int i = 0; i < v->pageCount(); ++i) next->click();
  EXPECT_EQ(v->currentPage(), v->pageCount() - 1);
  EXPECT_FALSE(next->isEnabled());
  prev->click();
  EXPECT_EQ(v->currentPage(), v->pageCount() - 2);

  QComboBox* zoom = preview_->zoomList();
  zoom->setCurrentIndex(4);
  emit zoom->activated(4);
  EXPECT_EQ(v->zoom(), 150);
  emit v->zoomStep(platform::report::ReportViewer::kZoomSmaller);
  EXPECT_EQ(v->zoom(), 100);
  zoom->setCurrentIndex(0);
  emit zoom->activated(0);
  emit v->zoomStep(platform::report::ReportViewer::kZoomSmaller);
  EXPECT_EQ(v->zoom(), 35);
}

TEST_F(PreviewTest, SearchResultsPricingListLacksTheFirstLevel) {
  OrderJob job = orderJob();
  job.metadata = {"PRINTTYPE=SEARCHRESULTS"};
  job.printTypes = {"DESCRIPTION=Search|PRINTTYPE=SEARCHRESULTS|"};
  load(job);
  preview_->load();  // no list report in this build: the error box, but the lists are set up
  QComboBox* pricing = preview_->pricingList();
  EXPECT_EQ(pricing->count(), 4);
  EXPECT_EQ(pricing->currentIndex(), 1);
  EXPECT_EQ(SelectedPriceLevel, 2);
  EXPECT_EQ(pageSetup().Orientation(), 2);
  EXPECT_EQ(preview_->shownPrintType().name(), "SEARCHRESULTS");
  pricing->setCurrentIndex(0);
  emit pricing->activated(0);
  EXPECT_EQ(SelectedPriceLevel, 1);
}

TEST_F(PreviewTest, APrintTypeWithoutReportEmptiesTheViewerAndShowsTheError) {
  load(orderJob(120));
  preview_->load();
  ASSERT_GT(preview_->viewer()->pageCount(), 2);
  preview_->button("cmdNext")->click();
  ASSERT_TRUE(preview_->button("cmdPrev")->isEnabled());
  QComboBox* types = preview_->printTypeList();
  types->setCurrentIndex(1);
  emit types->activated(1);
  EXPECT_EQ(preview_->viewer()->pageCount(), 0);
  // No page to go to in an empty viewer.
  EXPECT_FALSE(preview_->button("cmdPrev")->isEnabled());
  EXPECT_FALSE(preview_->button("cmdNext")->isEnabled());
  EXPECT_FALSE(CurrentReport);
  ASSERT_EQ(windows_.boxes.size(), 1u);
  EXPECT_EQ(windows_.boxes[0].rfind(
                "Print Preview Error: An Error Has Occured While Trying To Preview Report\r\r", 0),
            0u)
      << windows_.boxes[0];
}

// Each print type sets the setup buttons and the pricing list; three of them turn the page to landscape,
// which stays when another type is chosen; a code the window does not know changes nothing.
TEST_F(PreviewTest, PrintTypeConfiguresButtonsPricingAndOrientation) {
  OrderJob job = orderJob();
  job.printTypes.clear();
  const struct {
    const char* code;
    bool docSetup, note, pricing;
    int orientation;
    const char* shown;  // the type shown once the report was looked for
  } rows[] = {{"ORDER", true, false, true, 1, "ORDER"},
              {"VINPRICELIST", false, false, false, 1, "PRICELIST"},
              {"ORDER", true, false, true, 1, "ORDER"},
              {"SUPERWINDOW", false, false, true, 2, "SUPERWINDOW"},
              {"ORDER", true, false, true, 2, "ORDER"},
              {"OTHER", true, false, true, 2, "OTHER"},
              {"BROADCAST", false, false, false, 2, "BROADCAST"},
              {"VIDBOX", false, false, false, 2, "VIDBOX"},
              {"SEARCHRESULTS", false, false, true, 2, "SEARCHRESULTS"},
              {"GROUP", false, false, false, 2, "GROUP"},
              {"IMAGE", true, true, false, 2, "IMAGE"}};
  for (const auto& r : rows)
    job.printTypes.push_back(std::string("DESCRIPTION=") + r.code + "|PRINTTYPE=" + r.code + "|");
  load(job);
  pageSetup().setOrientation(1);
  preview_->load();
  QComboBox* types = preview_->printTypeList();
  for (int i = 0; i < static_cast<int>(std::size(rows)); ++i) {
    types->setCurrentIndex(i);
    emit types->activated(i);
    EXPECT_EQ(preview_->button("cmdDocSetup")->isEnabled(), rows[i].docSetup) << i << " " << rows[i].code;
    EXPECT_EQ(preview_->button("cmdAttachedNote")->isEnabled(), rows[i].note) << i << " " << rows[i].code;
    EXPECT_EQ(preview_->pricingList()->isEnabled(), rows[i].pricing) << i << " " << rows[i].code;
    EXPECT_EQ(pageSetup().Orientation(), rows[i].orientation) << i << " " << rows[i].code;
    EXPECT_EQ(preview_->shownPrintType().name(), rows[i].shown) << i << " " << rows[i].code;
    EXPECT_EQ(ActivePrintType.name(), "ORDER") << "choosing a type leaves the job's as it is";
  }
}

// The print-type and pricing items carry their codes after 80 blanks; the drop-down must not widen or
// elide to bring them into sight.
TEST_F(PreviewTest, DropDownListsKeepTheCodesOutOfSight) {
  load(orderJob());
  preview_->show();
  for (QComboBox* list : {preview_->pricingList(), preview_->printTypeList()}) {
    SCOPED_TRACE(list == preview_->pricingList() ? "pricing" : "print types");
    list->showPopup();
    QCoreApplication::processEvents();
    QAbstractItemView* view = list->view();
    EXPECT_EQ(view->window()->width(), list->width());
    // An item that is not highlighted shows its short text at the left and nothing in its right half.
    const QRect item = view->visualRect(list->model()->index(list->currentIndex() == 0 ? 1 : 0, 0));
    const QImage img = view->viewport()->grab(item).toImage();
    int left = 0, right = 0;
    for (int y = 0; y < img.height(); ++y) {
      for (int x = 0; x < img.width() - 4; ++x) {
        if (qGray(img.pixel(x, y)) < 128) ++(x < img.width() / 2 ? left : right);
      }
    }
    EXPECT_GT(left, 0);
    EXPECT_EQ(right, 0);
    list->hidePopup();
  }
}

TEST_F(PreviewTest, LexiconCaptionsTheWindowAndItsControls) {
  OrderJob job = orderJob();
  job.lexicon = {"504=Vorschau", "1286=Drucken", "1286=Drucken!", "563=  Zoomstufe ", "=Leer"};
  load(job);
  preview_->load();
  EXPECT_EQ(preview_->widget()->windowTitle().toStdString(), "Vorschau");
  EXPECT_EQ(preview_->button("cmdPrint")->text().toStdString(), "Drucken!");
  auto* zoomLabel = preview_->widget()->findChildren<LabelLanguage*>().at(0);
  EXPECT_EQ(zoomLabel->Caption(), "Zoomstufe");
  EXPECT_EQ(preview_->button("cmdClose")->text().toStdString(), "Close");
}

TEST_F(PreviewTest, PrintDirectWritesThePdfOrPrints) {
  OrderJob job = orderJob();
  job.metadata.push_back("PDFFILE=" + (dir_ / "direct.pdf").string());
  load(job);
  preview_->PrintDirect();
  EXPECT_TRUE(fs::exists(dir_ / "direct.pdf"));

  preview_ = std::make_unique<frmPreviewReport>();
  windows_.window = preview_.get();
  CurrentReport.reset();
  setenv("PRINTING_TEST_BACKEND", dir_.path().c_str(), 1);
  load(orderJob());
  preview_->PrintDirect();
  unsetenv("PRINTING_TEST_BACKEND");
  int printed = 0;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    printed += e.path().filename().string().rfind("printed-", 0) == 0;
  EXPECT_EQ(printed, 1);
}

TEST_F(PreviewTest, DirectRoutesReportFailure) {
  OrderJob job = orderJob();
  job.metadata.push_back("PDFFILE=" + (dir_ / "no" / "such" / "direct.pdf").string());
  load(job);
  EXPECT_THROW(preview_->PrintDirect(), std::runtime_error);

  preview_ = std::make_unique<frmPreviewReport>();
  windows_.window = preview_.get();
  CurrentReport.reset();
  job = orderJob();
  job.metadata = {"PRINTTYPE=ORDER", "MARKETREGION=north"};
  load(job);
  EXPECT_THROW(preview_->EmailDirect(), std::runtime_error);
  EXPECT_FALSE(CurrentReport);
}

// A report that fails as the window loads is not run again by the direct routes' refill of the pricing list:
// its error box shows once, and the route fails.
TEST_F(PreviewTest, DirectRoutesSayAFailedRunOnce) {
  const std::string top = "922337203685477.5807";
  const struct {
    const char* name;
    void (frmPreviewReport::*route)();
  } routes[] = {{"print", &frmPreviewReport::PrintDirect}, {"e-mail", &frmPreviewReport::EmailDirect}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    preview_ = std::make_unique<frmPreviewReport>();
    windows_.window = preview_.get();
    windows_.boxes.clear();
    CurrentReport.reset();
    OrderJob job = orderJob(3);
    // The sum of the three lines lies past the currency range.
    job.lines[0].prices = job.lines[1].prices = top + "&" + top + "&" + top;
    job.lines[2].prices = "1000&1000&1000";
    job.metadata.push_back("PDFFILE=" + (dir_ / "overflow.pdf").string());
    load(job);
    EXPECT_THROW((preview_.get()->*r.route)(), std::runtime_error);
    ASSERT_EQ(windows_.boxes.size(), 1u);
    EXPECT_NE(windows_.boxes[0].find("Error No: 6\r\rOverflow"), std::string::npos) << windows_.boxes[0];
    EXPECT_FALSE(fs::exists(dir_ / "overflow.pdf"));
  }
}

TEST_F(PreviewTest, EmailButtonCopiesTheMailSettingsAndOpensTheDialog) {
  OrderJob job = orderJob();
  job.captions = {"ToEmail=parts@example.com", "EmailServer=mail.example.com", "EmailServerPort=587"};
  load(job);
  preview_->load();
  preview_->button("cmdEmail")->click();
  EXPECT_EQ(windows_.mail.shown, 1);
  EXPECT_EQ(windows_.mail.settings.to, "parts@example.com");
  EXPECT_EQ(windows_.mail.settings.server, "mail.example.com");
  EXPECT_EQ(windows_.mail.settings.port, "587");
  EXPECT_EQ(windows_.mail.printType.name(), "ORDER");

  // The dialog is handed the type shown: a VIN price list goes as PRICELIST, whatever the job's type.
  QComboBox* types = preview_->printTypeList();
  types->addItem(QString::fromStdString("VIN list" + std::string(80, ' ') + "VINPRICELIST"));
  types->setCurrentIndex(types->count() - 1);
  emit types->activated(types->count() - 1);
  preview_->button("cmdEmail")->click();
  EXPECT_EQ(windows_.mail.shown, 2);
  EXPECT_EQ(windows_.mail.printType.name(), "PRICELIST");
  EXPECT_EQ(ActivePrintType.name(), "ORDER");
}

// What a catalogue list lists is settled when the window makes it for the type chosen; choosing another type
// makes a new report and leaves the one made before listing what it was made for.
TEST_F(PreviewTest, AListKeepsListingWhatItWasMadeForWhenAnotherTypeIsChosen) {
  ListCatalog lists;
  services().reports = &lists;
  writePrefs(prefFile_, {});
  const std::string text =
      "<METADATA>\r\nPRINTTYPE=SUPERWINDOW\r\nPRINTPREF=" + prefFile_ +
      "\r\n</METADATA>\r\n"
      "<REPORTCAPTIONS>\r\nsection=Supersessions\r\ngpgroup=Search results\r\n</REPORTCAPTIONS>\r\n"
      "<PRICING>\r\nPRICE1=Retail\r\nPRICE2=Trade\r\nPRICE3=No prices\r\nLEVELPRICE=1\r\n</PRICING>\r\n"
      "<PRINTTYPES>\r\nDESCRIPTION=Supersession|PRINTTYPE=SUPERWINDOW|\r\n"
      "DESCRIPTION=Search|PRINTTYPE=SEARCHRESULTS|\r\n</PRINTTYPES>\r\n"
      "<SUPERRECORDS>\r\nKEY=1|NUMBER=SUPER-1|QTY=1|DESCRIPTION=Superseded|PRICES=1&2&3|\r\n</"
      "SUPERRECORDS>\r\n"
      "<RESULTRECORDS>\r\nKEY=1|NUMBER=FOUND-1|QTY=1|DESCRIPTION=Found|PRICES=1&2&3|\r\n</RESULTRECORDS>\r\n"
      "END\r\n";
  releaseFileProcessor();
  storePrintFileText(text, platform::system::kDefaultCodePage);
  SetActivePrintTypeFromPrintFile();
  preview_->load();
  ASSERT_TRUE(windows_.boxes.empty()) << windows_.boxes[0];
  EXPECT_NE(shownText().find("SUPER-1"), std::string::npos) << shownText();
  EXPECT_EQ(shownText().find("FOUND-1"), std::string::npos) << shownText();

  QComboBox* types = preview_->printTypeList();
  types->setCurrentIndex(1);
  emit types->activated(1);
  EXPECT_NE(shownText().find("FOUND-1"), std::string::npos) << shownText();
  EXPECT_EQ(shownText().find("SUPER-1"), std::string::npos) << shownText();
  const ReportRef results = CurrentReport;
  ASSERT_TRUE(results);

  types->setCurrentIndex(0);
  emit types->activated(0);
  EXPECT_NE(shownText().find("SUPER-1"), std::string::npos) << shownText();
  ASSERT_NE(CurrentReport, results);
  ASSERT_TRUE(results->run().ok);
  const std::string again = platform::report::documentText(results->document());
  EXPECT_NE(again.find("FOUND-1"), std::string::npos) << again;
  EXPECT_EQ(again.find("SUPER-1"), std::string::npos) << again;
  CurrentReport.reset();
}

TEST_F(PreviewTest, FontSettingsTakeTheJobFontAndDropBoldForJapanese) {
  for (bool japanese : {false, true}) {
    OrderJob job;
    job.metadata.push_back("FONTNAME=Liberation Serif");
    if (japanese) job.metadata.push_back("LANGUAGE=JP");
    load(job);
    QWidget window;
    auto* label = new QLabel("Bold", &window);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    auto* lang = new LabelLanguage(&window);
    lang->setFontBold(true);
    ApplyFontSettings(window);
    EXPECT_EQ(window.font().family().toStdString(), "Liberation Serif");
    EXPECT_EQ(label->font().family().toStdString(), "Liberation Serif");
    EXPECT_EQ(label->font().bold(), !japanese);
    // The label control's font is write-only: its bold stays as the window set it.
    EXPECT_TRUE(lang->findChild<QLabel*>()->font().bold());
    EXPECT_EQ(lang->findChild<QLabel*>()->font().family().toStdString(), "Liberation Serif");
  }
}

TEST(LabelLanguageTest, CaptionTrimsAndClicksRaiseClick) {
  LabelLanguage l;
  l.resize(100, 20);
  l.setCaption("  Zoom ");
  EXPECT_EQ(l.Caption(), "Zoom");
  int clicks = 0;
  QObject::connect(&l, &LabelLanguage::Click, [&] { ++clicks; });
  for (int i = 0; i < 2; ++i) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&l, &press);
    QApplication::sendEvent(&l, &release);
  }
  EXPECT_EQ(clicks, 2);
}

// A report that fails in the window says so in one box, the window's own: the engine's box with the same
// error (shown where a display is) came first, and Print, which runs the report again, brought both back with
// a third that said the report could not be run. Each Print says it once more and prints nothing.
TEST_F(PreviewTest, AFailedRunShowsOneErrorBoxAtLoadAndAtEachPrint) {
  const std::string top = "922337203685477.5807";
  const struct {
    const char* name;
    std::vector<std::string> prices;  // one line each, every level alike
  } jobs[] = {
      {"a sum past the currency range", {top, top, "1000"}},
      {"a line past the currency range", {"922337203685477.5808"}},
      {"a line past it negatively", {"-922337203685477.5808"}},
  };
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.name);
    preview_ = std::make_unique<frmPreviewReport>();
    windows_.window = preview_.get();
    windows_.boxes.clear();
    CurrentReport.reset();
    // The engine's errors become boxes, as the viewer has them on a display.
    platform::report::ScopedMessageHandler engineBoxes(
        [this](int number, const std::string& text, const std::string& report) {
          windows_.boxes.push_back(report + ": Error " + std::to_string(number) + ": " + text);
        });
    OrderJob job = orderJob(static_cast<int>(j.prices.size()));
    for (std::size_t i = 0; i < j.prices.size(); ++i) {
      const std::string& p = j.prices[i];
      job.lines[i].prices = p + "&" + p + "&" + p + "&" + p + "&" + p;
    }
    load(job);
    setenv("PRINTING_TEST_BACKEND", dir_.path().c_str(), 1);
    preview_->load();
    for (std::size_t said = 1; said <= 3; ++said) {
      ASSERT_EQ(windows_.boxes.size(), said) << ::testing::PrintToString(windows_.boxes);
      EXPECT_EQ(windows_.boxes.back(),
                "Print Preview Error: An Error Has Occured While Trying To Preview Report\r\rError No: 6\r\r"
                "Overflow");
      if (said < 3) preview_->button("cmdPrint")->click();
    }
    unsetenv("PRINTING_TEST_BACKEND");
    for (const auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_NE(e.path().filename().string().rfind("printed-", 0), 0u) << e.path();
  }
}

// Each choice the user makes in a window whose report fails says so in one box: choosing a print type runs
// the report from the pricing list as it fills and again for the type, and both runs' failures were shown,
// two boxes for one choice. A price level, Print and a second preview each say it once.
TEST_F(PreviewTest, EachChoiceAfterAFailedRunShowsOneErrorBox) {
  const std::string overflow =
      "Print Preview Error: An Error Has Occured While Trying To Preview Report\r\rError No: 6\r\rOverflow";
  const std::string past = "922337203685477.5808";
  platform::report::ScopedMessageHandler engineBoxes(
      [this](int number, const std::string& text, const std::string& report) {
        windows_.boxes.push_back(report + ": Error " + std::to_string(number) + ": " + text);
      });
  OrderJob job = orderJob(1);
  job.lines[0].prices = past + "&" + past + "&" + past + "&" + past + "&" + past;
  for (int preview = 1; preview <= 2; ++preview) {
    SCOPED_TRACE("preview " + std::to_string(preview));
    preview_ = std::make_unique<frmPreviewReport>();
    windows_.window = preview_.get();
    windows_.boxes.clear();
    CurrentReport.reset();
    load(job);
    preview_->load();
    ASSERT_EQ(windows_.boxes, std::vector<std::string>{overflow});
    QComboBox* types = preview_->printTypeList();
    auto choose = [](QComboBox* list, int index) {
      list->setCurrentIndex(index);
      emit list->activated(index);
    };
    const struct {
      const char* choice;
      std::function<void()> make;
      std::string box;
    } choices[] = {
        {"the order again", [&] { choose(types, 0); }, overflow},
        {"a price level", [&] { choose(preview_->pricingList(), 1); }, overflow},
        {"Print", [&] { preview_->button("cmdPrint")->click(); }, overflow},
        {"a type without a report", [&] { choose(types, 1); },
         "Print Preview Error: An Error Has Occured While Trying To Preview Report\r\rError No: "},
        {"the order once more", [&] { choose(types, 0); }, overflow},
    };
    for (const auto& c : choices) {
      SCOPED_TRACE(c.choice);
      windows_.boxes.clear();
      c.make();
      ASSERT_EQ(windows_.boxes.size(), 1u) << ::testing::PrintToString(windows_.boxes);
      EXPECT_EQ(windows_.boxes[0].rfind(c.box, 0), 0u) << windows_.boxes[0];
    }
    preview_->unload();
  }
}

// Print on a real print system (a private scheduler reached through CUPS_SERVER, the queue the user's
// default): a queue that takes the job receives it and nothing is said; a queue that refuses it shows one
// box with the print system's reason, and nothing is received.
TEST_F(PreviewTest, PrintOnARealPrinterShowsTheRefusalOfThePrintSystem) {
  testsupport::CupsScheduler scheduler({{"accepting", true, ""}, {"refusing", false, "Out of paper"}});
  scheduler.start();
  ::unsetenv("PRINTING_TEST_BACKEND");
  ::setenv("CUPS_SERVER", scheduler.server().c_str(), 1);
  cupsSetServer(nullptr);  // read CUPS_SERVER anew
  const std::unique_ptr<platform::printing::PrinterSystem> printers =
      platform::printing::makeQtPrinterSystem();
  services().printers = printers.get();
  const struct {
    const char* queue;
    std::size_t received;
    const char* box;  // empty: none
  } rows[] = {{"accepting", 1, ""}, {"refusing", 0, "not accepting jobs"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.queue);
    ::setenv("LPDEST", row.queue, 1);
    ASSERT_EQ(printers->defaultPrinterName(), row.queue);
    preview_ = std::make_unique<frmPreviewReport>();
    windows_.window = preview_.get();
    windows_.boxes.clear();
    CurrentReport.reset();
    const std::size_t before = scheduler.jobs().size();
    load(orderJob());
    preview_->load();
    ASSERT_TRUE(windows_.boxes.empty()) << ::testing::PrintToString(windows_.boxes);
    preview_->button("cmdPrint")->click();
    if (*row.box) {
      ASSERT_EQ(windows_.boxes.size(), 1u) << ::testing::PrintToString(windows_.boxes);
      EXPECT_NE(windows_.boxes[0].find(row.box), std::string::npos) << windows_.boxes[0];
    } else {
      EXPECT_TRUE(windows_.boxes.empty()) << ::testing::PrintToString(windows_.boxes);
    }
    const auto jobs = scheduler.jobs();
    ASSERT_EQ(jobs.size(), before + row.received) << scheduler.log();
    if (row.received) {
      EXPECT_EQ(jobs.back().document.rfind("%PDF-", 0), 0u);
    }
    preview_->unload();
  }
  ::unsetenv("LPDEST");
  ::unsetenv("CUPS_SERVER");
  cupsSetServer(nullptr);
}

}  // namespace
}  // namespace talvik::testing
