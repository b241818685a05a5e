// The e-mail dialog under the offscreen platform, driven through its widgets, sending to a real aiosmtpd
// server: what is offered at opening, the checks before sending, the attachment as received, the address
// history, and failures that keep the dialog open.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/mail/mail.h"
#include "platform/profile/profile.h"
#include "platform/report/report_object.h"
#include "platform/system/file_io.h"
#include "platform/system/quiet_sigpipe.h"
#include "print/reports/common/shared_reports.h"
#include "print/reports/order/order_report.h"
#include "print/windows/address_history.h"
#include "print/windows/frm_email.h"
#include "tests/print/reports/order/order_fixture.h"
#include "tests/print/windows/window_doubles.h"
#include "tests/support/child_processes.h"
#include "tests/support/command_output.h"
#include "tests/support/program_runner.h"
#include "tests/support/smtp_server.h"

namespace talvik::testing {
namespace {

namespace fs = std::filesystem;

using Windows = OffscreenWindows;

// The private attachment folders of send attempts present now under TMPDIR.
std::vector<fs::path> attachmentFolders() {
  std::vector<fs::path> out;
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp && *tmp ? tmp : "/tmp", ec)) {
    if (e.path().filename().string().rfind("talvik-mail-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

using testsupport::contains;

class EmailTest : public OrderTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::LoopbackSmtpServer();
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    OrderTest::SetUp();
    services().windows = &windows_;
    windows_.whileBoxUp = [this] { foldersWhileBoxUp_.push_back(attachmentFolders().size()); };
    shared_.addFactory(createOrderReport);
    historyFile_ = (dir_ / "history.ini").string();
    orderFile_ = (dir_ / "order.ord").string();
    seen_ = server_->messages().size();
    dlg_.beforeSend = [this](platform::mail::MailClient& c) {
      c.setServer("127.0.0.1");
      c.setPort(port_ ? port_ : server_->port());
      c.setConnectTimeout(std::chrono::seconds(5));
      if (!caFile_.empty()) c.setCaFile(caFile_);
      const auto folders = attachmentFolders();
      ASSERT_EQ(folders.size(), 1u);
      struct stat st {};
      ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      for (const auto& e : fs::directory_iterator(folders[0])) attached_ = testsupport::readFile(e.path());
    };
  }
  void TearDown() override {
    dlg_.beforeSend = nullptr;
    OrderTest::TearDown();
  }

  // An order job with the history file and an order file, loaded with its report run as the preview does.
  void loadOrder(std::vector<std::string> extraMeta = {}, bool withReport = true) {
    OrderJob job;
    job.metadata.push_back("EMAILHISTORY=" + historyFile_);
    job.metadata.push_back("ORDERFILE=" + orderFile_);
    job.metadata.push_back("FRANCHISECODE= ZPW ");
    for (auto& m : extraMeta) job.metadata.push_back(m);
    OrderLine l;
    l.description = "Brake disc front";
    l.part = "BD-4711";
    job.lines.push_back(l);
    load(job);
    type_ = PrintType::Order;
    mail_ = {};
    mail_.to = "buyer@shop.test";
    mail_.from = "desk@dealer.test";
    mail_.server = "127.0.0.1";
    mail_.port = "25 (default)";
    if (withReport) {
      CurrentReport = shared_.instance(ReportId::rptOrder, PrintType::Order);
      ASSERT_TRUE(CurrentReport->run().ok);
    }
  }

  std::vector<testsupport::ReceivedMail> newMessages() const {
    auto all = server_->messages();
    return {all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end()};
  }

  void send() { dlg_.cmdSend->click(); }
  // A port on 127.0.0.1 where no server listens any more.
  static uint16_t closedPort() {
    testsupport::LoopbackSmtpServer stopped;
    stopped.start();
    const uint16_t p = stopped.port();
    stopped.stop();
    return p;
  }
  // Opens the dialog with the mail settings and the print type its caller hands it.
  void open() { dlg_.load(mail_, type_); }
  // An order job whose franchise code holds a control character, opened with both addresses typed: the
  // message cannot be composed.
  void openWithAControlCharacterInTheFranchiseCode() {
    OrderJob job;
    job.metadata.insert(job.metadata.begin(),
                        "FRANCHISECODE=ZP\x1b"
                        "W");
    job.metadata.push_back("EMAILHISTORY=" + historyFile_);
    load(job);
    CurrentReport = shared_.instance(ReportId::rptOrder, PrintType::Order);
    ASSERT_TRUE(CurrentReport->run().ok);
    type_ = PrintType::Order;
    open();
    dlg_.cboEmailTo->setCurrentText("buyer@shop.test");
    dlg_.cboEmailFrom->setCurrentText("desk@dealer.test");
  }

  static testsupport::LoopbackSmtpServer* server_;
  Windows windows_;
  reports::SharedReports shared_;
  frmEmail dlg_;
  MailSettings mail_;
  NamedPrintType type_;
  std::string historyFile_, orderFile_, attached_, caFile_;
  std::size_t seen_ = 0;
  uint16_t port_ = 0;
  std::vector<std::size_t> foldersWhileBoxUp_;  // the attempts' folders standing while each box was up
};

testsupport::LoopbackSmtpServer* EmailTest::server_ = nullptr;

TEST_F(EmailTest, OpeningFillsTheFieldsAndOffersTheTypesOfThePrintType) {
  testsupport::writeFile(orderFile_, "ORDER FILE");
  const std::string today = QDate::currentDate().toString("yyyyMMdd").toStdString();
  const struct {
    const char* printType;
    std::int16_t remembered;
    std::string name;
    std::vector<std::string> types;
    std::string selected;
  } cases[] = {
      {"ORDER",
       5,
       "Order_" + today,
       {"PDF (Adobe Acrobat)", "RTF (Rich Text)", "XLS (Excel)", "ORD (Veltrane Order)"},
       "ORD (Veltrane Order)"},
      {"IMAGE", 2, "Image_" + today, {"PDF (Adobe Acrobat)"}, "PDF (Adobe Acrobat)"},
      {"VINPRICELIST",
       1,
       "VinPriceList_" + today,
       {"PDF (Adobe Acrobat)", "RTF (Rich Text)", "XLS (Excel)"},
       "RTF (Rich Text)"},
      {"PRICELIST",
       5,
       "VinPriceList_" + today,
       {"PDF (Adobe Acrobat)", "RTF (Rich Text)", "XLS (Excel)"},
       "PDF (Adobe Acrobat)"},
      {"VIDBOX",
       0,
       "VehicleDetails_" + today,
       {"PDF (Adobe Acrobat)", "RTF (Rich Text)", "XLS (Excel)"},
       "PDF (Adobe Acrobat)"},
      {"EMAIL", 0, "", {"PDF (Adobe Acrobat)", "RTF (Rich Text)", "XLS (Excel)"}, "PDF (Adobe Acrobat)"},
      // A job may name its type in any case, as the dispatch takes it.
      {"order",
       0,
       "Order_" + today,
       {"PDF (Adobe Acrobat)", "RTF (Rich Text)", "XLS (Excel)", "ORD (Veltrane Order)"},
       "PDF (Adobe Acrobat)"},
      {"image", 2, "Image_" + today, {"PDF (Adobe Acrobat)"}, "PDF (Adobe Acrobat)"},
  };
  loadOrder();
  for (const auto& c : cases) {
    type_ = NamedPrintType::named(c.printType);
    dlg_.mail().attachmentType = c.remembered;
    open();
    EXPECT_EQ(dlg_.txtAttachment->text().toStdString(), c.name) << c.printType;
    std::vector<std::string> types;
    for (int i = 0; i < dlg_.cmbAttachmentType->count(); ++i)
      types.push_back(dlg_.cmbAttachmentType->itemText(i).toStdString());
    EXPECT_EQ(types, c.types) << c.printType;
    EXPECT_EQ(dlg_.cmbAttachmentType->currentText().toStdString(), c.selected) << c.printType;
  }
  EXPECT_EQ(dlg_.mail().attachmentType, 0) << "IMAGE resets the remembered type at once";
  EXPECT_EQ(dlg_.cboEmailTo->currentText().toStdString(), "buyer@shop.test");
  EXPECT_EQ(dlg_.cboEmailFrom->currentText().toStdString(), "desk@dealer.test");
  EXPECT_EQ(dlg_.txtPort->text().toStdString(), "25");
  EXPECT_TRUE(dlg_.chkCopySelf->isChecked());
  EXPECT_EQ(dlg_.txtPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dlg_.dialog()->windowTitle().toStdString(), "Veltrane\u00ae Mail");
  EXPECT_TRUE(dlg_.cmdSend->isDefault());
}

TEST_F(EmailTest, ChecksBeforeSendingKeepTheDialogOpenAndSendNothing) {
  loadOrder();
  const struct {
    const char *to, *from, *cc, *name, *port;
    std::string box;  // empty: passes the checks
  } cases[] = {
      {"", "desk@dealer.test", "", "Order_1", "0", "TO field: Please enter a valid email address"},
      {"buyer@shoptest", "desk@dealer.test", "", "Order_1", "0",
       "TO field: Please enter a valid email address"},
      {"buyer@shop.test", "desk", "", "Order_1", "0", "FROM field: Please enter a valid email address"},
      {"buyer@shop.test", "desk@dealer.test", "cc.shop.test", "Order_1", "0",
       "CC field: Please enter a valid email address"},
      {"buyer@shop.test", "desk@dealer.test", "", "", "0", "FILENAME field: Please enter a valid file name"},
      {"buyer@shop.test", "desk@dealer.test", "", "../Order", "0",
       "FILENAME field: Please enter a valid file name"},
      {"buyer@shop.test", "desk@dealer.test", "", "a/b", "0",
       "FILENAME field: Please enter a valid file name"},
      {"buyer@shop.test", "desk@dealer.test", "", "a\\b", "0",
       "FILENAME field: Please enter a valid file name"},
      {"buyer@shop.test", "desk@dealer.test", "", "a\tb", "0",
       "FILENAME field: Please enter a valid file name"},
      {"buyer@shop.test", "desk@dealer.test", "", "Order_1", "70000",
       "PORT field: Please enter a port number from 0 to 65535"},
      {"buyer@shop.test", "desk@dealer.test", "", "Order_1", "-1",
       "PORT field: Please enter a port number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    windows_.boxes.clear();
    open();
    dlg_.cboEmailTo->setCurrentText(c.to);
    dlg_.cboEmailFrom->setCurrentText(c.from);
    dlg_.txtEmailCC->setText(c.cc);
    dlg_.txtAttachment->setText(c.name);
    dlg_.txtPort->setText(c.port);
    send();
    ASSERT_EQ(windows_.boxes.size(), 1u) << c.to << " " << c.name;
    EXPECT_EQ(windows_.boxes[0], "Veltrane\u00ae Mail: " + c.box);
    EXPECT_FALSE(dlg_.sent());
    EXPECT_EQ(dlg_.txtAttachment->text().toStdString(), c.name);
  }
  EXPECT_TRUE(newMessages().empty());
  EXPECT_FALSE(fs::exists(historyFile_));
  EXPECT_TRUE(attachmentFolders().empty());
}

TEST_F(EmailTest, AnOrderGoesOutAsPdfAndTheHistoryKeepsBothAddresses) {
  loadOrder();
  open();
  dlg_.cboEmailTo->setCurrentText("  buyer@shop.test; second@shop.test ");
  dlg_.txtEmailCC->setText("cc@shop.test");
  dlg_.txtEmailSubject->setText("Bestellung f\xc3\xbcr Sie");
  dlg_.txtEmailMessage->setPlainText("Hello,\nthe order is attached.");
  send();
  ASSERT_TRUE(windows_.boxes.empty()) << windows_.boxes[0];
  EXPECT_TRUE(dlg_.sent());
  const auto got = newMessages();
  ASSERT_EQ(got.size(), 1u);
  const auto& m = got[0];
  EXPECT_EQ(m.mailFrom, "desk@dealer.test");
  EXPECT_EQ(m.rcptTos, (std::vector<std::string>{"buyer@shop.test", "second@shop.test", "cc@shop.test",
                                                 "desk@dealer.test"}));
  EXPECT_EQ(m.header("X-Mailer"), "Veltrane");
  EXPECT_EQ(m.header("X-Application"), "Veltrane");
  EXPECT_EQ(m.header("X-Franchise"), "ZPW");
  const auto parsed = testsupport::parseMail(m.data);
  EXPECT_EQ(parsed.subject, "Bestellung f\xc3\xbcr Sie");
  EXPECT_EQ(parsed.text, "Hello,\nthe order is attached.");
  ASSERT_EQ(parsed.attachments.size(), 1u);
  const std::string today = QDate::currentDate().toString("yyyyMMdd").toStdString();
  EXPECT_EQ(parsed.attachments[0].fileName, "Order_" + today + ".pdf");
  EXPECT_EQ(parsed.attachments[0].bytes, attached_);
  ASSERT_EQ(attached_.rfind("%PDF", 0), 0u);
  const fs::path pdf = dir_ / "received.pdf";
  testsupport::writeFile(pdf, parsed.attachments[0].bytes);
  const std::string text = testsupport::commandOutput("pdftotext -layout '" + pdf.string() + "' -");
  EXPECT_TRUE(contains(text, "Brake disc front")) << text;
  EXPECT_TRUE(contains(text, "BD-4711")) << text;

  EXPECT_TRUE(attachmentFolders().empty());
  using platform::profile::getString;
  EXPECT_EQ(getString(historyFile_, kHistoryTo, "1", ""), "buyer@shop.test; second@shop.test");
  EXPECT_EQ(getString(historyFile_, kHistoryFrom, "1", ""), "desk@dealer.test");
  EXPECT_EQ(dlg_.mail().settings.to, "buyer@shop.test; second@shop.test");
  EXPECT_EQ(dlg_.mail().cc, "cc@shop.test");
  EXPECT_EQ(dlg_.mail().attachmentType, kAttachPdf);
  EXPECT_FALSE(contains(testsupport::readFile(historyFile_), "secret"));

  // The next opening starts from the mail settings it is handed; the CC carries over.
  open();
  EXPECT_EQ(dlg_.cboEmailTo->currentText().toStdString(), "buyer@shop.test");
  EXPECT_EQ(dlg_.txtEmailCC->text().toStdString(), "cc@shop.test");
}

TEST_F(EmailTest, SpreadsheetAndRtfKeepTheirLabelsAndGoOutAsXlsxAndRtf) {
  loadOrder();
  const struct {
    const char* label;
    const char* extension;
    const char* magic;
  } cases[] = {{"XLS (Excel)", ".xlsx", "PK"}, {"RTF (Rich Text)", ".rtf", "{\\rtf"}};
  for (const auto& c : cases) {
    open();
    dlg_.cmbAttachmentType->setCurrentIndex(dlg_.cmbAttachmentType->findText(c.label));
    send();
    ASSERT_TRUE(windows_.boxes.empty()) << windows_.boxes[0];
    const auto got = newMessages();
    ASSERT_FALSE(got.empty());
    const auto parsed = testsupport::parseMail(got.back().data);
    ASSERT_EQ(parsed.attachments.size(), 1u);
    EXPECT_TRUE(contains(parsed.attachments[0].fileName, c.extension)) << parsed.attachments[0].fileName;
    EXPECT_EQ(parsed.attachments[0].bytes.rfind(c.magic, 0), 0u) << c.label;
  }
}

TEST_F(EmailTest, AFailedSendKeepsTheDialogAndTheOrderFileAndRemovesTheAttachment) {
  testsupport::writeFile(orderFile_, "ORDER 4711\r\n");
  loadOrder();
  dlg_.mail().attachmentType = kAttachOrd;
  open();
  ASSERT_EQ(dlg_.cmbAttachmentType->currentText().toStdString(), "ORD (Veltrane Order)");
  dlg_.txtEmailSubject->setText("Order 4711");
  port_ = closedPort();
  send();
  ASSERT_EQ(windows_.boxes.size(), 1u);
  EXPECT_TRUE(contains(windows_.boxes[0],
                       "Veltrane Print Preview: An error occurred trying to send the email\r\n"
                       "SendMessage Error: "))
      << windows_.boxes[0];
  EXPECT_TRUE(contains(windows_.boxes[0], "(7)")) << windows_.boxes[0];
  EXPECT_FALSE(dlg_.sent());
  EXPECT_EQ(dlg_.txtEmailSubject->text().toStdString(), "Order 4711");
  EXPECT_EQ(testsupport::readFile(orderFile_), "ORDER 4711\r\n");
  EXPECT_TRUE(attachmentFolders().empty());
  EXPECT_EQ(attached_, "ORDER 4711\r\n");
  // The attempt still counts for the history, as a sent one does.
  EXPECT_EQ(platform::profile::getString(historyFile_, kHistoryTo, "1", ""), "buyer@shop.test");

  // Sent for real: the server has the order file, and only then does the original go.
  windows_.boxes.clear();
  port_ = 0;
  send();
  ASSERT_TRUE(windows_.boxes.empty()) << windows_.boxes[0];
  EXPECT_TRUE(dlg_.sent());
  const auto parsed = testsupport::parseMail(newMessages().at(0).data);
  ASSERT_EQ(parsed.attachments.size(), 1u);
  EXPECT_EQ(parsed.attachments[0].bytes, "ORDER 4711\r\n");
  EXPECT_FALSE(fs::exists(orderFile_));
  EXPECT_EQ(dlg_.mail().attachmentType, kAttachOrd);

  // The next opening offers ORD again; with the order file gone the attempt stops with a message.
  windows_.boxes.clear();
  open();
  send();
  ASSERT_EQ(windows_.boxes.size(), 1u);
  EXPECT_TRUE(contains(windows_.boxes[0], "Unable to prepare the attachment.")) << windows_.boxes[0];
  EXPECT_FALSE(dlg_.sent());
  EXPECT_EQ(newMessages().size(), 1u);
}

// A history file that cannot be written is said once, after the send's own box, with the file and the
// reason; a message that went out still counts as sent, one that did not as not sent, and what stands at the
// history path stays as it was. The refusal used to pass without a word.
TEST_F(EmailTest, AHistoryThatCannotBeWrittenIsSaidAndTheSendStandsAsItWas) {
  if (!testsupport::canRunAsNobody()) GTEST_SKIP() << "needs root to plant another user's link";
  const std::string other = (dir_ / "other.ini").string();
  testsupport::writeFile(other, "[USER_EMAIL_TO]\r\n1=kept@x.test\r\n");
  const struct {
    const char* name;
    std::function<std::string()> plant;  // puts something at a history path and returns the path
    const char* reason;
  } cases[] = {
      {"folder gone", [&] { return (dir_ / "gone" / "history.ini").string(); },
       "cannot be written: no such file or folder (2)"},
      {"a folder",
       [&] {
         fs::create_directory(dir_ / "folder.ini");
         return (dir_ / "folder.ini").string();
       },
       "is a folder, not an INI file"},
      {"another user's link in a shared folder",
       [&] {
         const std::string link = (dir_ / "shared" / "link.ini").string();
         EXPECT_TRUE(testsupport::makeSharedFolder(dir_ / "shared"));
         EXPECT_TRUE(testsupport::plantLinkAsNobody(link, other));
         return link;
       },
       "is a link another user made in a shared folder"},
      {"a FIFO",
       [&] {
         const std::string fifo = (dir_ / "fifo.ini").string();
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       },
       "is not a regular file"},
  };
  for (const auto& c : cases) {
    historyFile_ = c.plant();
    for (const bool delivered : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (delivered ? ", delivered" : ", not delivered"));
      loadOrder();
      open();
      windows_.boxes.clear();
      seen_ = server_->messages().size();
      port_ = delivered ? 0 : closedPort();
      send();
      EXPECT_EQ(dlg_.sent(), delivered);
      EXPECT_EQ(newMessages().size(), delivered ? 1u : 0u);
      ASSERT_EQ(windows_.boxes.size(), delivered ? 1u : 2u);
      if (!delivered) {
        EXPECT_TRUE(contains(windows_.boxes[0], "An error occurred trying to send the email"));
      }
      const std::string& box = windows_.boxes.back();
      EXPECT_EQ(
          box.rfind("Veltrane Print Preview: The address history was not saved.\r\n" + historyFile_ + " ", 0),
          0u)
          << box;
      EXPECT_TRUE(contains(box, c.reason)) << box;
      EXPECT_TRUE(attachmentFolders().empty());
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_TRUE(fs::is_empty(dir_ / "folder.ini"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "shared" / "link.ini"));
  EXPECT_EQ(testsupport::readFile(other), "[USER_EMAIL_TO]\r\n1=kept@x.test\r\n");
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.ini"));
}

TEST_F(EmailTest, AnOrderFileBehindASymlinkIsNeverCopied) {
  const std::string secret = (dir_ / "secret.txt").string();
  testsupport::writeFile(secret, "not for mail");
  ASSERT_EQ(::symlink(secret.c_str(), orderFile_.c_str()), 0);
  loadOrder();
  dlg_.mail().attachmentType = kAttachOrd;
  open();
  send();
  ASSERT_EQ(windows_.boxes.size(), 1u);
  EXPECT_TRUE(contains(windows_.boxes[0], "Unable to prepare the attachment.")) << windows_.boxes[0];
  EXPECT_TRUE(newMessages().empty());
  EXPECT_TRUE(fs::is_symlink(orderFile_));
  EXPECT_TRUE(attachmentFolders().empty());
}

TEST_F(EmailTest, WithoutAReportOnlyPrintTypeEmailSends) {
  loadOrder({}, false);
  type_ = PrintType::Order;
  open();
  send();
  ASSERT_EQ(windows_.boxes.size(), 1u);
  EXPECT_TRUE(contains(windows_.boxes[0], "There is no report to attach.")) << windows_.boxes[0];
  EXPECT_TRUE(newMessages().empty());

  // A print file may name the type in any case: "email" is dispatched as EMAIL too.
  for (const char* printType : {"EMAIL", "email"}) {
    SCOPED_TRACE(printType);
    windows_.boxes.clear();
    seen_ = server_->messages().size();
    type_ = NamedPrintType::named(printType);
    open();
    EXPECT_EQ(dlg_.txtAttachment->text().toStdString(), "");
    send();
    ASSERT_EQ(windows_.boxes.size(), 1u);
    EXPECT_EQ(windows_.boxes[0], "Veltrane\u00ae Mail: FILENAME field: Please enter a valid file name");
    windows_.boxes.clear();
    dlg_.txtAttachment->setText("Note");
    send();
    ASSERT_TRUE(windows_.boxes.empty()) << windows_.boxes[0];
    const auto got = newMessages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(testsupport::parseMail(got[0].data).attachments.empty());
  }
}

// A print file's lines end at CR or LF, so a control character is what can reach the header from there.
TEST_F(EmailTest, AControlCharacterInTheFranchiseCodeStopsTheMessage) {
  openWithAControlCharacterInTheFranchiseCode();
  send();
  ASSERT_EQ(windows_.boxes.size(), 1u);
  EXPECT_TRUE(contains(windows_.boxes[0], "Unable to compose message.\r\nComposeMessage Error: "))
      << windows_.boxes[0];
  EXPECT_FALSE(dlg_.sent());
  EXPECT_TRUE(newMessages().empty());
  EXPECT_TRUE(attachmentFolders().empty());
}

// No box of a send attempt comes while the attempt's private folder stands: a program ended while a box is
// up leaves nothing of the attempt behind, whichever step failed.
TEST_F(EmailTest, NoBoxComesWhileTheAttemptsFolderStands) {
  const struct {
    const char* what;
    std::function<void()> arrange;
    const char* box;
  } rows[] = {
      {"the attachment cannot be made",
       [this] {
         loadOrder();
         dlg_.mail().attachmentType = kAttachOrd;  // with no order file to copy
         testsupport::writeFile(orderFile_, "ORDER\r\n");
         open();
         ::unlink(orderFile_.c_str());
       },
       "Unable to prepare the attachment."},
      {"the message cannot be composed", [this] { openWithAControlCharacterInTheFranchiseCode(); },
       "Unable to compose message."},
      {"the send fails",
       [this] {
         loadOrder();
         open();
         port_ = closedPort();
       },
       "An error occurred trying to send the email"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    windows_.boxes.clear();
    foldersWhileBoxUp_.clear();
    port_ = 0;
    dlg_.mail().attachmentType = kAttachPdf;
    row.arrange();
    send();
    ASSERT_EQ(windows_.boxes.size(), 1u) << ::testing::PrintToString(windows_.boxes);
    EXPECT_TRUE(contains(windows_.boxes[0], row.box)) << windows_.boxes[0];
    EXPECT_EQ(foldersWhileBoxUp_, std::vector<std::size_t>{0}) << "a box came while the folder stood";
    EXPECT_TRUE(attachmentFolders().empty());
    EXPECT_FALSE(dlg_.sent());
  }
  port_ = 0;
}

// The private folders of attempts whose program was ended before it removed them go at the next attempt:
// only the user's own, of exactly the name, kind and mode an attempt gives them, that no live attempt holds
// and that have not just been made.
TEST_F(EmailTest, FoldersOfEndedAttemptsGoAtTheNextOne) {
  const fs::path tmp = std::getenv("TMPDIR");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // A folder as an attempt leaves it: its live lock file and an attachment in it.
  auto leftover = [&](const std::string& name, fs::perms mode, bool lockFile, bool aged) {
    const fs::path f = tmp / name;
    fs::create_directory(f);
    if (lockFile) testsupport::writeFile(f / ".run.lock", "");
    testsupport::writeFile(f / "Order_20261217.pdf", "%PDF-");
    fs::permissions(f, mode, fs::perm_options::replace);
    if (aged) fs::last_write_time(f, old);
    return f;
  };
  const fs::perms own = fs::perms::owner_all;
  const fs::path ended = leftover("talvik-mail-Ab12Cd", own, true, true);
  const fs::path live = leftover("talvik-mail-Ef34Gh", own, true, true);
  platform::system::FileLock held((live / ".run.lock").string(), O_RDONLY);
  ASSERT_EQ(held.lock(platform::system::FileLock::Kind::Exclusive, false), 0);
  fs::last_write_time(live, old);
  const std::vector<fs::path> kept = {
      live,
      leftover("talvik-mail-Ij56Kl", own, false, true),                         // no sign of an attempt
      leftover("talvik-mail-Mn78Op", own | fs::perms::group_read, true, true),  // another mode
      leftover("talvik-mail-Qr9", own, true, true),                             // another name
      leftover("talvik-mailbox-St01Uv", own, true, true),                       // another name
      leftover("talvik-mail-Wx23Yz", own, true, false),                         // just made
  };
  const fs::path linkTarget = leftover("target", own, true, true);
  fs::create_directory_symlink(linkTarget, tmp / "talvik-mail-Zz99Zz");

  // The server only: the folders above stand beside the attempt's own.
  dlg_.beforeSend = [this](platform::mail::MailClient& c) {
    c.setServer("127.0.0.1");
    c.setPort(server_->port());
  };
  loadOrder();
  open();
  send();
  ASSERT_TRUE(windows_.boxes.empty()) << windows_.boxes[0];
  EXPECT_TRUE(dlg_.sent());
  EXPECT_FALSE(fs::exists(ended)) << "the ended attempt's folder stays";
  for (const fs::path& f : kept) EXPECT_TRUE(fs::exists(f / "Order_20261217.pdf")) << f;
  EXPECT_TRUE(fs::exists(linkTarget / "Order_20261217.pdf")) << "a link was followed";
  EXPECT_TRUE(fs::is_symlink(tmp / "talvik-mail-Zz99Zz"));

  held.unlock();
  for (const fs::path& f : kept) fs::remove_all(f);
  fs::remove_all(linkTarget);
  fs::remove(tmp / "talvik-mail-Zz99Zz");
}

TEST_F(EmailTest, EnterInTheToBoxSendsAndEnterInTheMessageStartsALine) {
  loadOrder();
  open();
  dlg_.dialog()->show();
  dlg_.txtEmailMessage->setFocus();
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(dlg_.txtEmailMessage, &enter);
  EXPECT_EQ(dlg_.txtEmailMessage->toPlainText().toStdString(), "\n");
  EXPECT_TRUE(newMessages().empty());
  dlg_.cboEmailTo->setFocus();
  QApplication::sendEvent(dlg_.cboEmailTo->lineEdit(), &enter);
  QCoreApplication::processEvents();
  EXPECT_TRUE(dlg_.sent());
  EXPECT_EQ(newMessages().size(), 1u);
  EXPECT_EQ(dlg_.cboEmailTo->count(), 1) << "Enter adds nothing to the list itself";
}

// An address that differs from a history entry only in letter case is an address of its own: typed, it stays
// as typed when the box loses the focus and on Enter, goes out as typed and joins the history.
TEST_F(EmailTest, ACaseVariantOfAHistoryAddressIsSentAsTypedAndAddedToTheHistory) {
  using platform::profile::getString;
  ASSERT_EQ(platform::profile::writeString(historyFile_, kHistoryTo, "1", "a1@x.test"), 0u);
  loadOrder();
  mail_.to.clear();
  open();
  dlg_.dialog()->show();
  ASSERT_EQ(dlg_.cboEmailTo->count(), 1);
  QLineEdit* to = dlg_.cboEmailTo->lineEdit();
  to->setFocus();
  for (const QChar c : QString("A1@x.test")) {
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(to, &key);
  }
  EXPECT_EQ(to->text().toStdString(), "A1@x.test");
  emit to->editingFinished();  // what the box does when the focus leaves it
  EXPECT_EQ(dlg_.cboEmailTo->currentText().toStdString(), "A1@x.test");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(to, &enter);
  QCoreApplication::processEvents();
  ASSERT_TRUE(dlg_.sent()) << "the first Enter sends";
  const auto got = newMessages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcptTos, (std::vector<std::string>{"A1@x.test", "desk@dealer.test"}));
  EXPECT_EQ(getString(historyFile_, kHistoryTo, "1", ""), "a1@x.test");
  EXPECT_EQ(getString(historyFile_, kHistoryTo, "2", ""), "A1@x.test");
  EXPECT_EQ(dlg_.mail().settings.to, "A1@x.test");
}

TEST_F(EmailTest, StartTlsWithAuthUsesTheCaFileOfTheSettingsAndThePasswordAsTyped) {
  testsupport::LoopbackSmtpServer secure(
      {testsupport::LoopbackSmtpServer::Transport::StartTls, "desk", " pass word ", true});
  secure.start();
  loadOrder();
  jobContext().settings.mailCaFile = secure.certificateFile().string();
  mail_.userName = "desk";
  mail_.password = " pass word ";
  port_ = secure.port();
  open();
  send();
  jobContext().settings.mailCaFile.clear();
  ASSERT_TRUE(windows_.boxes.empty()) << windows_.boxes[0];
  ASSERT_EQ(secure.messages().size(), 1u);
  ASSERT_EQ(secure.authAttempts().size(), 1u);
  EXPECT_TRUE(contains(secure.authAttempts()[0], "desk ok"));
  EXPECT_EQ(dlg_.mail().settings.password, " pass word ");
  EXPECT_FALSE(contains(testsupport::readFile(historyFile_), "pass"));
}

TEST(AddressHistory, AddingLoadingAndSaving) {
  testsupport::TempDir dir;
  const std::string file = (dir / "h.ini").string();
  QComboBox box;
  box.setEditable(true);
  // Eleven addresses: the oldest drops out, the newest is last.
  for (int i = 1; i <= 11; ++i) {
    box.setCurrentText(QString("  user%1@x.test ").arg(i));
    AddToAddressHistory(box);
  }
  ASSERT_EQ(box.count(), 10);
  EXPECT_EQ(box.itemText(0).toStdString(), "user2@x.test");
  EXPECT_EQ(box.itemText(9).toStdString(), "user11@x.test");
  box.setCurrentText("user5@x.test");
  AddToAddressHistory(box);
  EXPECT_EQ(box.count(), 10) << "an exact match adds nothing";
  box.setCurrentText("USER5@x.test");
  AddToAddressHistory(box);
  EXPECT_EQ(box.itemText(9).toStdString(), "USER5@x.test") << "another letter case is another entry";
  ASSERT_TRUE(SaveAddressHistory(box, kHistoryTo, file));
  EXPECT_EQ(platform::profile::getString(file, kHistoryTo, "1", ""), "user3@x.test");
  EXPECT_EQ(platform::profile::getString(file, kHistoryTo, "10", ""), "USER5@x.test");

  // A long address comes back cut to 100 bytes; a gap ends the list; the typed text stays.
  const std::string longAddress = std::string(120, 'a') + "@x.test";
  ASSERT_EQ(platform::profile::writeString(file, kHistoryFrom, "1", longAddress), 0u);
  ASSERT_EQ(platform::profile::writeString(file, kHistoryFrom, "2", "b@x.test"), 0u);
  ASSERT_EQ(platform::profile::writeString(file, kHistoryFrom, "4", "after-gap@x.test"), 0u);
  QComboBox from;
  from.setEditable(true);
  from.setCurrentText("typed@x.test");
  LoadAddressHistory(from, kHistoryFrom, file);
  ASSERT_EQ(from.count(), 2);
  EXPECT_EQ(from.itemText(0).toStdString(), longAddress.substr(0, 100));
  EXPECT_EQ(from.currentText().toStdString(), "typed@x.test");

  std::int16_t size = 5;
  EXPECT_EQ(GetINISetting(kHistoryFrom, "2", "none", size, file), "b@x.t");
  EXPECT_EQ(size, 6);
  size = 100;
  EXPECT_EQ(GetINISetting(kHistoryFrom, "3", "none", size, file), "none");

  // A history kept elsewhere behind the user's own link is read and written there; the link stays.
  const std::string link = (dir / "link.ini").string();
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  QComboBox viaLink;
  viaLink.setEditable(true);
  LoadAddressHistory(viaLink, kHistoryTo, link);
  ASSERT_EQ(viaLink.count(), 10);
  EXPECT_EQ(viaLink.itemText(0).toStdString(), "user3@x.test");
  viaLink.setCurrentText("via-link@x.test");
  AddToAddressHistory(viaLink);
  std::string why;
  EXPECT_TRUE(SaveAddressHistory(viaLink, kHistoryTo, link, &why)) << why;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(platform::profile::getString(file, kHistoryTo, "10", ""), "via-link@x.test");
}

// A report that fails when the attachment is made (a line past the currency range, left current by the
// preview's failed run) says so in the dialog's one box, whatever the attachment type: the engine's own box
// with the same error came first where a display is.
TEST_F(EmailTest, AReportThatFailsAtSendSaysSoInOneBox) {
  loadOrder({}, false);
  OrderJob job;
  OrderLine l;
  l.prices = "922337203685477.5808&922337203685477.5808&922337203685477.5808";
  job.lines.push_back(l);
  load(job);
  CurrentReport = shared_.instance(ReportId::rptOrder, PrintType::Order);
  // The engine's errors become boxes, as the viewer has them on a display.
  platform::report::ScopedMessageHandler engineBoxes(
      [this](int number, const std::string& text, const std::string& report) {
        windows_.boxes.push_back(report + ": Error " + std::to_string(number) + ": " + text);
      });
  for (const char* label : {"PDF (Adobe Acrobat)", "XLS (Excel)", "RTF (Rich Text)"}) {
    SCOPED_TRACE(label);
    windows_.boxes.clear();
    open();
    const int index = dlg_.cmbAttachmentType->findText(label);
    ASSERT_GE(index, 0);
    dlg_.cmbAttachmentType->setCurrentIndex(index);
    send();
    ASSERT_EQ(windows_.boxes.size(), 1u) << ::testing::PrintToString(windows_.boxes);
    EXPECT_TRUE(contains(windows_.boxes[0],
                         "Unable to prepare the attachment.\r\nThe report could not be run: "
                         "Overflow"))
        << windows_.boxes[0];
    EXPECT_FALSE(dlg_.sent());
    EXPECT_TRUE(newMessages().empty());
    EXPECT_TRUE(attachmentFolders().empty());
  }
}

// An attachment whose export is cut by a temporary folder that fills part way sends nothing: the one box
// says why, the dialog stays open and the private folder goes.
TEST_F(EmailTest, AnAttachmentCutByAFullTemporaryFolderSendsNothing) {
  testsupport::writeFile(orderFile_, std::string(64 * 1024, 'o'));
  const fs::path tmp = dir_ / "small-tmp";
  fs::create_directory(tmp);
  testsupport::SkippedRows skipped;
  for (const char* label :
       {"PDF (Adobe Acrobat)", "XLS (Excel)", "RTF (Rich Text)", "ORD (Veltrane Order)"}) {
    SCOPED_TRACE(label);
    const std::string answer = testsupport::textOfChild([&]() -> std::string {
      if (std::string why = testsupport::enterPrivateMountNamespace(); !why.empty())
        return testsupport::SkippedRows::skipAnswer(why);
      if (::mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0777") != 0)
        return testsupport::SkippedRows::skipAnswer(std::string("no tmpfs: ") + std::strerror(errno));
      ::setenv("TMPDIR", tmp.c_str(), 1);
      // Every block taken: the private folder is still made (a folder takes none), its file cannot grow.
      const int fd = ::open((tmp / "fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
      loadOrder();
      open();
      const int index = dlg_.cmbAttachmentType->findText(label);
      if (index < 0) return "the type is not offered";
      dlg_.cmbAttachmentType->setCurrentIndex(index);
      windows_.boxes.clear();
      send();
      std::string wrong;
      if (windows_.boxes.size() != 1 ||
          !contains(windows_.boxes[0], "Unable to prepare the attachment.\r\n") ||
          !contains(windows_.boxes[0], "could not be") ||
          !contains(windows_.boxes[0], "No space left on device"))
        wrong += "not one box with the reason: " + ::testing::PrintToString(windows_.boxes) + "; ";
      if (dlg_.sent()) wrong += "reported as sent; ";
      if (!attached_.empty()) wrong += "the message was about to go; ";
      if (!attachmentFolders().empty()) wrong += "the private folder was left; ";
      if (!fs::exists(orderFile_)) wrong += "the order file went; ";
      return wrong;
    });
    if (skipped.skippedBy(label, answer)) continue;
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(newMessages().empty());
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped.list();
}

// Under a file-size limit an administrator set, an attachment that would pass it sends nothing and the box
// says "File too large": the order file's copy, and a workbook whose parts the spreadsheet library writes to
// temporaries of its own first, unchecked (here the parts pass the limit though the packed workbook would
// not), so a part cut there would go out in a workbook said to be whole. The program sets SIGXFSZ aside as
// talvik's main does.
TEST_F(EmailTest, AFileSizeLimitStopsTheAttachmentWithItsReason) {
  constexpr rlim_t kLimit = 64 * 1024;
  testsupport::writeFile(orderFile_, std::string(2 * kLimit, 'o'));
  testsupport::SkippedRows skipped;
  for (const char* label : {"XLS (Excel)", "ORD (Veltrane Order)"}) {
    SCOPED_TRACE(label);
    const std::string answer = testsupport::textOfChild([&]() -> std::string {
      platform::system::quietWriteSignalsInProgram();
      OrderJob job;
      job.metadata.push_back("ORDERFILE=" + orderFile_);
      for (int i = 0; i < 600; ++i) {
        OrderLine l;
        l.description = "Brake disc front";
        l.part = "BD-4711";
        job.lines.push_back(l);
      }
      load(job);
      type_ = PrintType::Order;
      mail_.to = "buyer@shop.test";
      mail_.from = "desk@dealer.test";
      CurrentReport = shared_.instance(ReportId::rptOrder, PrintType::Order);
      if (!CurrentReport->run().ok) return "the report does not run";
      open();
      const int index = dlg_.cmbAttachmentType->findText(label);
      if (index < 0) return "the type is not offered";
      dlg_.cmbAttachmentType->setCurrentIndex(index);
      const rlimit limit{kLimit, kLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return testsupport::SkippedRows::skipAnswer(std::string("no file-size limit: ") +
                                                    std::strerror(errno));
      windows_.boxes.clear();
      send();
      std::string wrong;
      if (windows_.boxes.size() != 1 ||
          !contains(windows_.boxes[0], "Unable to prepare the attachment.\r\n") ||
          !contains(windows_.boxes[0], "File too large"))
        wrong += "not one box with the reason: " + ::testing::PrintToString(windows_.boxes) + "; ";
      if (dlg_.sent()) wrong += "reported as sent; ";
      if (!attached_.empty()) wrong += "the message was about to go; ";
      if (!attachmentFolders().empty()) wrong += "the private folder was left; ";
      return wrong;
    });
    if (skipped.skippedBy(label, answer)) continue;
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(newMessages().empty());
    EXPECT_TRUE(fs::exists(orderFile_));
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped.list();
}

}  // namespace
}  // namespace talvik::testing
