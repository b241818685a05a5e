#pragma once

// What the print job core uses of the print windows (the preview window, the printing-preferences dialog and
// the e-mail dialog) and of the desktop around them. The windows implement these; tests use doubles.

#include <QImage>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "print/core/print_types.h"
#include "print/core/report_link.h"

namespace talvik {

// frmPreviewReport: one shared instance. Any call loads it first (its loading steps select the print type and
// run its report only when no report is current).
class PreviewWindow {
 public:
  virtual ~PreviewWindow() = default;
  // Shown maximised and modeless; stays until the user closes it.
  virtual void show() = 0;
  virtual void setVisible(bool visible) = 0;
  virtual std::uintptr_t windowHandle() = 0;
  virtual void PrintDirect() = 0;
  virtual void EmailDirect() = 0;
  // Runs the report of the type shown again, as after the print preferences changed; nothing for a set-up
  // type (SETUPORDER, SETUPIMAGE: the start-up opened the preferences dialog and no preview runs).
  virtual void rerunReport() = 0;
  // The viewer control.
  virtual void setViewerReport(ReportRef report) = 0;
  virtual void runViewerReport() = 0;
  virtual void printViewerReport(bool showPrinterDialog) = 0;
  // The text the price-level list shows (the selected item: the level's name, 80 blanks and its key); empty
  // when nothing is selected. Reading it never loads the window.
  virtual std::string pricingText() const = 0;
  // The illustration loaded from the job's picture file when the window loaded (empty when none); its
  // natural size is its pixels at the screen's twips per pixel.
  virtual const QImage& picture() const = 0;
  // Why picture() is empty (a sentence naming the file); empty when the job's picture loaded or it has none.
  virtual const std::string& pictureError() const = 0;
  // Closing (writes SavedPrinterName into CurrentReport's printer, then runs UnloadAll); nothing when not
  // loaded.
  virtual void unload() = 0;
};

// frmDocSetup: a new instance per use.
class DocSetupDialog {
 public:
  virtual ~DocSetupDialog() = default;
  virtual void setEndOnUnload(bool on) = 0;
  // 1 edits the image preferences, anything else the order preferences.
  virtual void setPrintType(std::int32_t printType) = 0;
  virtual void showModal() = 0;
  // True after Cancel (nothing saved by it), false after Done saved.
  virtual bool cancelled() const = 0;
};

// The mail settings a print file gives (REPORTCAPTIONS TOEMAIL, METADATA EMAILADDRESS, EMAILSERVER,
// EMAILSERVERPORT, EMAILUSERNAME, EMAILPASSWORD), each as the reader returns it: every opening of the e-mail
// window starts from them.
struct MailSettings {
  std::string to, from, server, port, userName, password;
  bool operator==(const MailSettings&) const = default;
};

// frmEmail: one shared instance, shown modally. It keeps the CC and the attachment type of its last send
// attempt for its next opening within the run.
class EmailDialog {
 public:
  virtual ~EmailDialog() = default;
  // Opens modally with these mail settings to send the report of `printType` (CurrentReport; print type
  // EMAIL sends a message without one). The type chooses the attachment's name and the types offered.
  virtual void showModal(const MailSettings& settings, const NamedPrintType& printType) = 0;
};

enum class MessageIcon { None, Information, Warning, Critical };

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // False without a display: nothing may wait on a window nobody can see.
  virtual bool canShowWindows() const = 0;
  virtual PreviewWindow& preview() = 0;
  virtual std::unique_ptr<DocSetupDialog> newDocSetup() = 0;
  virtual EmailDialog& email() = 0;
  // Lets pending window and report events run.
  virtual void processEvents() = 0;
  // Closes every open window (a window already closing is left to finish).
  virtual void closeAllWindows() = 0;
  // A message box; without a display it is logged to stderr instead.
  virtual void messageBox(const std::string& text, const std::string& title, MessageIcon icon) = 0;
  // Asks an earlier instance of this program to close its windows with these titles (the preview window's
  // caption, "Page Setup", "Print Setup"); never touches other programs' windows.
  virtual void closeStaleWindows(const std::vector<std::string>& titles) = 0;
};

}  // namespace talvik
