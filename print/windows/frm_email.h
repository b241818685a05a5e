#pragma once

// `frmEmail`: the modal dialog that sends the current print job by e-mail. It exports `CurrentReport` (PDF,
// RTF or spreadsheet) or copies the catalogue's order file into a private folder, sends the message through
// the mail layer on a worker thread while the progress bar follows, keeps the To and From history in the
// INI file METADATA EMAILHISTORY names (a history it cannot write is said in a box of its own, the send's
// outcome unchanged), and removes the attachment after every attempt. A failed attempt keeps the dialog open
// with everything typed; a sent message closes it.

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "print/core/print_types.h"
#include "print/core/window_links.h"
#include "print/windows/dialog_owner.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace platform::mail {
class MailClient;
}

namespace talvik {

class LabelLanguage;

// Type codes of the attachment list.
enum AttachmentType : std::int16_t { kAttachPdf = 0, kAttachRtf = 1, kAttachXls = 2, kAttachOrd = 5 };

// The attachment name's prefix for a print type ("" for none), compared exactly.
std::string AttachmentPrefix(const NamedPrintType& printType);

// What the e-mail window shows and keeps for the run: the mail settings of its opening as the last send
// attempt left them, the CC and the attachment type (the last two carry over to its next opening).
struct MailFields {
  MailSettings settings;
  std::string cc;
  std::int16_t attachmentType = 0;
};

class frmEmail : public EmailDialog {
 public:
  frmEmail();
  ~frmEmail() override;

  // Loads the dialog afresh and runs it modally until it is sent or cancelled.
  void showModal(const MailSettings& settings, const NamedPrintType& printType) override;

  // Loading steps alone (the dialog is built but not shown); showModal runs them first.
  void load(const MailSettings& settings, const NamedPrintType& printType);
  // Send and Cancel, as the buttons do.
  void cmdSend_Click();
  void cmdCancel_Click();
  // True once the dialog ended by a sent message (until the next load).
  bool sent() const { return sent_; }
  // The fields as the last opening or send attempt left them (tests set what an earlier send left).
  const MailFields& mail() const { return mail_; }
  MailFields& mail() { return mail_; }

  // The dialog's parts, for tests.
  QDialog* dialog() const { return dlg_.get(); }
  QComboBox *cboEmailTo = nullptr, *cboEmailFrom = nullptr, *cmbAttachmentType = nullptr;
  QCheckBox* chkCopySelf = nullptr;
  QLineEdit *txtEmailCC = nullptr, *txtEmailSubject = nullptr, *txtAttachment = nullptr;
  QLineEdit *txtEmailServer = nullptr, *txtPort = nullptr, *txtUserName = nullptr, *txtPassword = nullptr;
  QPlainTextEdit* txtEmailMessage = nullptr;
  QProgressBar* cProgressBar = nullptr;
  QPushButton *cmdSend = nullptr, *cmdCancel = nullptr;
  std::vector<LabelLanguage*> LabelLanguage1;  // indexes 0 to 11 as designed

  // The window the dialog opens over (the preview while it is on screen).
  DialogOwner owner;
  // Called with the mail client just before it sends (tests aim it at their own server).
  std::function<void(platform::mail::MailClient&)> beforeSend;

 private:
  void build();
  void SetDefaultCaptions();
  void fillAttachmentTypes();
  bool validate();
  void warn(const std::string& text);
  void mailBox(const std::string& text);
  // Makes the attachment in `folder`; false with the reason in `why` (no box: the caller removes the
  // folder first).
  bool produceAttachment(const std::string& folder, const std::string& name, std::int16_t type,
                         std::string* path, std::string* why);
  int sendOffThread(platform::mail::MailClient& client);
  void writeBack(std::int16_t type);
  void updateHistory();

  std::unique_ptr<QDialog> dlg_;
  MailFields mail_;
  NamedPrintType printType_;  // the type of the report sent
  bool sent_ = false;
  bool sending_ = false;
};

}  // namespace talvik
