// The e-mail window: addresses, subject, the attachment's kind, sending with progress.
#include "print/windows/frm_email.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDate>
#include <QDialog>
#include <QEventLoop>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "platform/mail/mail.h"
#include "platform/report/export/file_exports.h"
#include "platform/report/report_object.h"
#include "platform/text/text.h"
#include "print/core/module_state.h"
#include "print/core/print_types.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_text.h"
#include "print/printfile/safe_files.h"
#include "print/windows/address_history.h"
#include "print/windows/label_language.h"
#include "print/windows/mail_attachment.h"
#include "print/windows/window_texts.h"

namespace talvik {

namespace {

// The title of the boxes shown by mailBox; warn uses the dialog's own title instead.
constexpr const char* kAppTitle = "Veltrane Print Preview";
// When EmailHistory returns this text, addresses are neither loaded from nor saved to a history
// file.
constexpr const char* kNoHistory = "-99999";
constexpr const char* kInvalidAddress = "Please enter a valid email address";

QRect twips(int left, int top, int width, int height) {
  return {left / 15, top / 15, width / 15, height / 15};
}

// A loose test: an '@' and a '.' anywhere, in any order, so "a.b@c" passes.
bool hasAtAndDot(const std::string& s) {
  return s.find('@') != std::string::npos && s.find('.') != std::string::npos;
}

// Addresses and the subject each go into a single header line, so validate refuses any CR or LF in
// them.
bool hasLineBreak(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos;
}

// The number a text begins with (after blanks), 0 when none.
long leadingNumber(const std::string& text) {
  const std::string t = trimmed(text);
  std::size_t i = 0;
  long n = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && n < 1000000)
    n = n * 10 + (t[i++] - '0');
  return n;
}

// The port field: empty means 0 (the default); else a whole number 0 to 65535.
bool parsePort(const std::string& text, long* port) {
  if (text.empty()) {
    *port = 0;
    return true;
  }
  if (text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  *port = std::stol(text);
  return *port <= 65535;
}

// May be null, and then warn and mailBox show nothing.
WindowSystem* windows() {
  return services().windows;
}

}  // namespace

// The dialog: Esc and the close box cancel, except while a message is going out.
class EmailWidget : public QDialog {
 public:
  // sending_ refers to the frmEmail member, so the dialog must not outlive it. While it is true,
  // Esc and the close box do nothing.
  EmailWidget(const bool& sending, QWidget* owner) : QDialog(owner), sending_(sending) {}
  void reject() override {
    if (!sending_) QDialog::reject();
  }

 private:
  const bool& sending_;
};

// Empty when the print type has no row, and then the attachment name starts empty.
std::string AttachmentPrefix(const NamedPrintType& t) {
  const PrintTypeRow* row = t.row();
  return row ? std::string(row->attachmentPrefix) : std::string();
}

frmEmail::frmEmail() = default;
frmEmail::~frmEmail() = default;

void frmEmail::build() {
  // A new dialog is built on each load, and the assignment deletes the old one. releaseWithOwner
  // keeps dlg_ from deleting the dialog a second time after its owner window is gone.
  dlg_ = std::make_unique<EmailWidget>(sending_, owner ? owner() : nullptr);
  releaseWithOwner(dlg_);
  QDialog* d = dlg_.get();
  d->setWindowTitle("Veltrane\u00ae Mail");
  d->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                    Qt::WindowStaysOnTopHint);
  d->setFixedSize(6030 / 15, 7410 / 15);
  d->setModal(true);

  // Twelve slots are filled by each entry's index, not by table order. SetDefaultCaptions and the
  // lexicon tags in load use the same index, and slot 8 is the Progress label, shown only while
  // sending.
  LabelLanguage1.assign(12, nullptr);
  const struct {
    int index, left, top, width;
  } labels[] = {{0, 135, 135, 4065},   {1, 135, 765, 4065},   {6, 135, 1620, 4065},   {3, 135, 2250, 4065},
                {4, 135, 2835, 4110},  {7, 135, 4860, 2400},  {5, 3060, 4860, 2310},  {2, 135, 5625, 4155},
                {9, 4455, 5625, 1320}, {10, 135, 6210, 2760}, {11, 3060, 6210, 2310}, {8, 135, 6840, 2400}};
  for (const auto& l : labels) {
    auto* label = new LabelLanguage(d);
    label->setGeometry(twips(l.left, l.top, l.width, 240));
    LabelLanguage1[static_cast<std::size_t>(l.index)] = label;
  }
  cboEmailTo = new QComboBox(d);
  cboEmailTo->setGeometry(twips(120, 420, 4095, 315));
  cboEmailFrom = new QComboBox(d);
  cboEmailFrom->setGeometry(twips(120, 980, 4095, 315));
  for (QComboBox* box : {cboEmailTo, cboEmailFrom}) {
    box->setEditable(true);
    // NoInsert stops Enter from adding typed text to the list; addresses join it only through
    // AddToAddressHistory after a send attempt.
    box->setInsertPolicy(QComboBox::NoInsert);
    // Addresses match their history exactly: Qt's default matching ignores case and would put a listed
    // "a1@x.test" in place of a typed "A1@x.test" on Enter or when the box loses the focus.
    box->completer()->setCaseSensitivity(Qt::CaseSensitive);
  }
  chkCopySelf = new QCheckBox("Send copy to myself", d);
  chkCopySelf->setGeometry(twips(150, 1320, 5220, 255));
  chkCopySelf->setChecked(true);
  txtEmailCC = new QLineEdit(d);
  txtEmailCC->setGeometry(twips(120, 1860, 4095, 285));
  txtEmailSubject = new QLineEdit(d);
  txtEmailSubject->setGeometry(twips(120, 2490, 5760, 285));
  txtEmailMessage = new QPlainTextEdit(d);
  txtEmailMessage->setGeometry(twips(120, 3105, 5760, 1680));
  txtEmailMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  txtEmailMessage->setTabChangesFocus(true);
  txtAttachment = new QLineEdit(d);
  txtAttachment->setGeometry(twips(120, 5145, 2880, 285));
  cmbAttachmentType = new QComboBox(d);
  cmbAttachmentType->setGeometry(twips(3045, 5130, 2805, 315));
  auto* line = new QFrame(d);
  line->setGeometry(twips(75, 5580, 5850, 15));
  line->setStyleSheet("background-color: rgb(128,128,128);");
  txtEmailServer = new QLineEdit(d);
  txtEmailServer->setGeometry(twips(120, 5880, 4185, 285));
  txtPort = new QLineEdit(d);
  txtPort->setGeometry(twips(4425, 5880, 1365, 285));
  // Five characters, because parsePort accepts no more than five digits.
  txtPort->setMaxLength(5);
  txtUserName = new QLineEdit(d);
  txtUserName->setGeometry(twips(120, 6465, 2800, 285));
  txtPassword = new QLineEdit(d);
  txtPassword->setGeometry(twips(3045, 6465, 2800, 285));
  txtPassword->setEchoMode(QLineEdit::Password);
  cProgressBar = new QProgressBar(d);
  cProgressBar->setGeometry(twips(120, 7095, 5760, 240));
  cProgressBar->setRange(0, 100);
  cProgressBar->setTextVisible(false);
  cmdSend = new QPushButton("Send", d);
  cmdSend->setGeometry(twips(4620, 180, 1305, 375));
  // Enter sends. Cancel is kept from becoming the default button when it has the focus.
  cmdSend->setDefault(true);
  cmdCancel = new QPushButton("Cancel", d);
  cmdCancel->setGeometry(twips(4620, 660, 1305, 375));
  cmdCancel->setAutoDefault(false);

  QObject::connect(cmdSend, &QPushButton::clicked, d, [this] { cmdSend_Click(); });
  QObject::connect(cmdCancel, &QPushButton::clicked, d, [this] { cmdCancel_Click(); });
}

void frmEmail::SetDefaultCaptions() {
  const char* const captions[] = {
      "To:", "From:",       "Email Server:", "Subject:", "Message:",   "Type:",
      "cc:", "Attachment:", "Progress:",     "Port:",    "User Name:", "Password:"};
  // Captions are set by slot index, so this array must keep the index order used in build.
  for (std::size_t i = 0; i < LabelLanguage1.size(); ++i) LabelLanguage1[i]->setCaption(captions[i]);
}

void frmEmail::fillAttachmentTypes() {
  // Each item carries its attachment kind as data, which cmdSend_Click reads back.
  cmbAttachmentType->clear();
  cmbAttachmentType->addItem("PDF (Adobe Acrobat)", kAttachPdf);
  const PrintTypeRow* row = printType_.row();
  // A print type without a row offers the export kinds PDF, RTF and XLS.
  const Attachments offered = row ? row->attachments : Attachments::Exports;
  if (offered == Attachments::PdfOnly) {
    mail_.attachmentType = kAttachPdf;
  } else {
    cmbAttachmentType->addItem("RTF (Rich Text)", kAttachRtf);
    // The label stays as users know it; the file is a current spreadsheet (.xlsx).
    cmbAttachmentType->addItem("XLS (Excel)", kAttachXls);
    if (offered == Attachments::ExportsAndOrder && !fileProcessor().OrderFile().empty())
      cmbAttachmentType->addItem("ORD (Veltrane Order)", kAttachOrd);
  }
  // The kind from the previous send is preselected if it is still offered. Otherwise the first
  // item, PDF, is chosen, for example when ORD was used but the order file is now gone.
  const int at = cmbAttachmentType->findData(static_cast<int>(mail_.attachmentType));
  cmbAttachmentType->setCurrentIndex(at >= 0 ? at : 0);
}

void frmEmail::load(const MailSettings& settings, const NamedPrintType& printType) {
  // Resets the state of the last showing and builds a fresh dialog. mail_.cc and
  // mail_.attachmentType carry over from the previous send.
  mail_.settings = settings;
  printType_ = printType;
  sent_ = false;
  sending_ = false;
  build();
  SetDefaultCaptions();
  std::vector<TaggedControl> tagged = {{chkCopySelf, "4778"}, {cmdSend, "2338"}, {cmdCancel, "30"}};
  const char* const tags[] = {"281",  "100",  "1661", "4758", "150",  "2207",
                              "4757", "1048", "1297", "2016", "2558", "2559"};
  for (std::size_t i = 0; i < LabelLanguage1.size(); ++i) tagged.push_back({LabelLanguage1[i], tags[i]});
  ApplyLexicon(*dlg_, "1663", tagged);
  ApplyFontSettings(*dlg_);

  cboEmailTo->setCurrentText(QString::fromStdString(settings.to));
  cboEmailFrom->setCurrentText(QString::fromStdString(settings.from));
  txtEmailCC->setText(QString::fromStdString(mail_.cc));
  txtEmailServer->setText(QString::fromStdString(settings.server));
  // The port is shown as its leading number: "587abc" appears as 587, and an empty port as 0.
  txtPort->setText(QString::number(leadingNumber(settings.port)));
  txtUserName->setText(QString::fromStdString(settings.userName));
  txtPassword->setText(QString::fromStdString(settings.password));

  const std::string prefix = AttachmentPrefix(printType);
  // The default name is the print type's prefix followed by today's date as eight digits
  // (yyyyMMdd).
  if (!prefix.empty())
    txtAttachment->setText(QString::fromStdString(prefix) + QDate::currentDate().toString("yyyyMMdd"));
  // An exception while listing the kinds is ignored, and the list keeps whatever was added before
  // it.
  try {
    fillAttachmentTypes();
  } catch (...) {
  }
  cProgressBar->hide();
  LabelLanguage1[8]->hide();
  // A history that cannot be read is ignored, and the boxes keep the addresses from the settings.
  try {
    const std::string history = fileProcessor().EmailHistory();
    if (history != kNoHistory) {
      LoadAddressHistory(*cboEmailTo, kHistoryTo, history);
      LoadAddressHistory(*cboEmailFrom, kHistoryFrom, history);
    }
  } catch (...) {
  }
  cboEmailTo->setFocus();
}

void frmEmail::showModal(const MailSettings& settings, const NamedPrintType& printType) {
  load(settings, printType);
  dlg_->exec();
  dlg_->hide();
}

void frmEmail::cmdCancel_Click() {
  // Ignored while sending; the buttons are disabled during a send anyway.
  if (!sending_) dlg_->reject();
}

void frmEmail::warn(const std::string& text) {
  QApplication::beep();
  if (WindowSystem* ws = windows())
    ws->messageBox(text, dlg_->windowTitle().toStdString(), MessageIcon::Warning);
}

// Unlike warn, this drops the wait cursor set during a send and titles the box with the
// application name.
void frmEmail::mailBox(const std::string& text) {
  dlg_->unsetCursor();
  QApplication::beep();
  if (WindowSystem* ws = windows()) ws->messageBox(text, kAppTitle, MessageIcon::Warning);
}

// Checks To, From, cc, the attachment name, the subject and the port, in that order, and warns
// only about the first that fails. cc may be empty, and the message body is not checked.
bool frmEmail::validate() {
  const std::string to = trimmed(cboEmailTo->currentText().toStdString());
  const std::string from = trimmed(cboEmailFrom->currentText().toStdString());
  const std::string cc = trimmed(txtEmailCC->text().toStdString());
  const std::string name = trimmed(txtAttachment->text().toStdString());
  long port = 0;
  if (to.empty() || !hasAtAndDot(to) || hasLineBreak(to)) {
    warn(std::string("TO field: ") + kInvalidAddress);
  } else if (from.empty() || !hasAtAndDot(from) || hasLineBreak(from)) {
    warn(std::string("FROM field: ") + kInvalidAddress);
  } else if ((!cc.empty() && !hasAtAndDot(cc)) || hasLineBreak(cc)) {
    warn(std::string("CC field: ") + kInvalidAddress);
  } else if (!isValidAttachmentName(name)) {
    warn("FILENAME field: Please enter a valid file name");
  } else if (hasLineBreak(txtEmailSubject->text().toStdString())) {
    warn("SUBJECT field: Please enter the subject on one line");
  } else if (!parsePort(trimmed(txtPort->text().toStdString()), &port)) {
    warn("PORT field: Please enter a port number from 0 to 65535");
  } else {
    return true;
  }
  return false;
}

bool frmEmail::produceAttachment(const std::string& folder, const std::string& name, std::int16_t type,
                                 std::string* path, std::string* why) {
  // An ORD attachment is a copy of the job's order file under the typed name. On failure the path
  // is cleared, and `why` keeps the copier's reason or gets a default when there was none; `why`
  // must not be null.
  if (type == kAttachOrd) {
    const std::string order = fileProcessor().OrderFile();
    *path = folder + "/" + name + ".ORD";
    if (order.empty() || !copyOrderFile(order, *path, why)) {
      path->clear();
      if (why->empty()) *why = "The print job names no order file.";
      return false;
    }
    return true;
  }
  if (!CurrentReport) {
    // A message of its own (print type EMAIL, in any case as the job was dispatched) goes without a
    // report; any other job must carry one.
    if (printType_.is(PrintType::Email)) return true;
    *why = "There is no report to attach.";
    return false;
  }
  static const struct {
    platform::report::ExportFormat format;
    const char* extension;
  } kinds[] = {{platform::report::ExportFormat::Pdf, ".pdf"},
               {platform::report::ExportFormat::Rtf, ".rtf"},
               {platform::report::ExportFormat::Spreadsheet, ".xlsx"}};
  // A type outside 0 to 2 falls back to the first row, PDF.
  const auto& kind = kinds[type >= 0 && type <= 2 ? type : 0];
  *path = folder + "/" + name + kind.extension;
  platform::report::installFileExporters();
  platform::report::RunResult r;
  {
    // This dialog shows a failed run's error in its own box below; the engine only logs it.
    platform::report::ScopedMessageHandler logOnly(platform::report::logEngineMessage);
    r = CurrentReport->run();
  }
  std::string exportWhy;
  if (!r.ok) {
    *why = "The report could not be run: " + r.errorText;
  } else if (!CurrentReport->exportTo(kind.format, *path, &exportWhy)) {
    *why = "The report could not be exported: " + exportWhy;
  } else {
    return true;
  }
  // Both kinds of failure clear the path, so the caller has no file to attach.
  path->clear();
  return false;
}

// client.send() blocks, so it runs on a worker thread while a local event loop keeps the dialog
// painting. The worker queues both the progress values and the quit, so the bar is only touched
// from the GUI thread, and a quit posted before loop.exec starts is still handled. The join comes
// after the loop, and the handler is dropped so the client keeps no reference to the bar.
int frmEmail::sendOffThread(platform::mail::MailClient& client) {
  QProgressBar* bar = cProgressBar;
  client.setProgressHandler([bar](std::int64_t, std::int64_t, float percent) {
    QMetaObject::invokeMethod(
        bar, [bar, percent] { bar->setValue(static_cast<int>(percent)); }, Qt::QueuedConnection);
  });
  QEventLoop loop;
  // Stays kSendFailed unless the worker stores the send's own status.
  std::atomic<int> status{platform::mail::kSendFailed};
  std::thread worker([&] {
    status = client.send();
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  client.setProgressHandler(nullptr);
  return status;
}

void frmEmail::writeBack(std::int16_t type) {
  // Records what was sent, trimmed, after every attempt, delivered or not, so a later showing
  // starts from those values.
  MailSettings& s = mail_.settings;
  s.to = trimmed(cboEmailTo->currentText().toStdString());
  s.from = trimmed(cboEmailFrom->currentText().toStdString());
  s.server = trimmed(txtEmailServer->text().toStdString());
  s.port = trimmed(txtPort->text().toStdString());
  s.userName = trimmed(txtUserName->text().toStdString());
  // The password is taken as typed: blanks can be part of it.
  s.password = txtPassword->text().toStdString();
  mail_.cc = trimmed(txtEmailCC->text().toStdString());
  mail_.attachmentType = type;
}

// A history that cannot be written is said once per attempt, after what the send said; the send's own
// outcome stands as it was.
void frmEmail::updateHistory() {
  // why first holds the To save's reason. When To saved but From did not, From's reason replaces
  // it, so if both fail, To's reason is the one shown. A standard exception's text takes its
  // place, and any other exception leaves the generic text.
  std::string why;
  try {
    const std::string history = fileProcessor().EmailHistory();
    if (history == kNoHistory) return;
    AddToAddressHistory(*cboEmailTo);
    AddToAddressHistory(*cboEmailFrom);
    std::string fromWhy;
    const bool toSaved = SaveAddressHistory(*cboEmailTo, kHistoryTo, history, &why);
    const bool fromSaved = SaveAddressHistory(*cboEmailFrom, kHistoryFrom, history, &fromWhy);
    if (toSaved && fromSaved) return;
    if (toSaved) why = fromWhy;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  if (why.empty()) why = "it could not be written";
  // Control characters in the reason are escaped so the box shows them as visible text.
  mailBox("The address history was not saved.\r\n" +
          platform::text::escapeControls(why, platform::text::EscapeStyle::Quoted));
}

void frmEmail::cmdSend_Click() {
  // Guards against a second click during a send and against a click before any load has built the
  // dialog.
  if (sending_ || !dlg_) return;
  if (!validate()) return;
  // The fields are read again after validate, which keeps no values. The port was already checked
  // there, so parsePort succeeds here.
  const std::string to = trimmed(cboEmailTo->currentText().toStdString());
  const std::string from = trimmed(cboEmailFrom->currentText().toStdString());
  const std::string cc = trimmed(txtEmailCC->text().toStdString());
  const std::string subject = trimmed(txtEmailSubject->text().toStdString());
  const std::string message = trimmed(txtEmailMessage->toPlainText().toStdString());
  const std::string name = trimmed(txtAttachment->text().toStdString());
  // A copy to oneself is sent as a bcc to the From address.
  const std::string bcc = chkCopySelf->isChecked() ? from : std::string();
  long port = 0;
  parsePort(trimmed(txtPort->text().toStdString()), &port);
  const auto type = static_cast<std::int16_t>(cmbAttachmentType->currentData().toInt());

  // The folder for this attempt, removed on every path once it has been created.
  AttachmentFolder folder;
  std::string why;
  dlg_->setCursor(Qt::WaitCursor);
  if (!folder.create(&why)) {
    mailBox("Unable to prepare the attachment.\r\n" + why);
    return;
  }
  std::string attachment;
  if (!produceAttachment(folder.path(), name, type, &attachment, &why)) {
    // No box while the attempt's folder stands: a program ended then would leave it behind.
    folder.remove();
    mailBox("Unable to prepare the attachment.\r\n" + why);
    return;
  }

  cProgressBar->setValue(0);
  cProgressBar->show();
  LabelLanguage1[8]->show();
  platform::mail::MailClient client;
  bool delivered = false;
  std::string failure;
  int status = client.compose(from, to, cc, bcc, subject, message);
  // Each step runs only while the earlier ones returned kOk, so status holds the first failure.
  if (status == platform::mail::kOk) status = client.addHeader("X-Application", "Veltrane");
  if (status == platform::mail::kOk)
    status = client.addHeader("X-Franchise", trimmed(fileProcessor().FranchiseCode()));
  struct stat st {};
  // A missing or empty file, or no path at all (an e-mail job without a report), sends the message
  // without an attachment.
  if (status == platform::mail::kOk && !attachment.empty() && ::stat(attachment.c_str(), &st) == 0 &&
      st.st_size > 0)
    status = client.attach(attachment);
  if (status != platform::mail::kOk) {
    failure = "Unable to compose message.\r\nComposeMessage Error: " + client.lastErrorText() + " (" +
              std::to_string(client.lastErrorCode()) + ")";
  } else {
    client.setServer(trimmed(txtEmailServer->text().toStdString()));
    client.setPort(port);
    client.setUserName(trimmed(txtUserName->text().toStdString()));
    client.setPassword(txtPassword->text().toStdString());
    client.setSecureWhenOffered(true);
    client.setMailer("Veltrane");
    const TalvikSettings& settings = jobContext().settings;
    client.setCaFile(settings.mailCaFile);
    client.setConnectTimeout(std::chrono::seconds(settings.mailConnectTimeout));
    client.setTotalTimeout(std::chrono::seconds(settings.mailTotalTimeout));
    // beforeSend gets the fully set-up client as the last step before sending starts.
    if (beforeSend) beforeSend(client);
    sending_ = true;
    // Every direct child except the bar is disabled during the send. sending_ makes Esc, the close
    // box, Cancel and Send do nothing. All children are enabled again afterwards.
    for (QWidget* w : dlg_->findChildren<QWidget*>()) {
      if (w != cProgressBar && w->parentWidget() == dlg_.get()) w->setEnabled(false);
    }
    status = sendOffThread(client);
    for (QWidget* w : dlg_->findChildren<QWidget*>()) {
      if (w->parentWidget() == dlg_.get()) w->setEnabled(true);
    }
    sending_ = false;
    delivered = status == platform::mail::kOk;
    if (!delivered) {
      failure = "An error occurred trying to send the email\r\nSendMessage Error: " + client.lastErrorText() +
                " (" + std::to_string(client.lastErrorCode()) + ")";
    }
  }
  // Disconnecting and removing the folder both happen before any box is shown, so the folder is
  // gone even if the program ends while the box is open.
  client.disconnect();
  folder.remove();
  if (!failure.empty()) mailBox(failure);
  // The history is updated after a failed send too, after the send's own box has been shown.
  updateHistory();
  writeBack(type);
  // The order file leaves the catalogue's folder only once the server has taken the message.
  if (delivered && type == kAttachOrd) removeRegularFile(fileProcessor().OrderFile());
  dlg_->unsetCursor();
  cProgressBar->hide();
  LabelLanguage1[8]->hide();
  // Only a delivered message closes the dialog. After a failure it stays open with the entries
  // kept for another try.
  if (delivered) {
    sent_ = true;
    dlg_->accept();
  }
}

}  // namespace talvik
