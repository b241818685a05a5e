#pragma once

// Paper, orientation and margins a report is laid out for.

#include <string>

#include "platform/report/types.h"

namespace platform::printing {
class PrinterSystem;
}

namespace platform::report {

// The Windows code of a user-defined paper size: a sheet without a code of its own.
inline constexpr int kUserPaperSize = 256;

// The printer settings a report lays out for. Paper dimensions follow the paper-size code and the
// orientation (1 portrait, 2 landscape) unless set explicitly; they survive reruns of the report.
class PrinterSettings {
 public:
  int orientation() const { return orientation_; }
  // Any value other than 1 means landscape.
  void setOrientation(int o) { orientation_ = (o == 1) ? 1 : 2; }
  int paperSize() const { return paperSize_; }
  // Windows paper codes (1 Letter, 5 Legal, 8 A3, 9 A4, 11 A5 and others in common use); an unknown code
  // raises ReportError kInvalidValue and changes nothing. The user-defined size takes its sheet from the
  // printers handed in (setPrinters).
  void setPaperSize(int code) {
    Twips w = 0, h = 0;
    if (!paperDimensions(code, &w, &h, printers_))
      throw ReportError(errors::kInvalidValue, "Unknown paper size code");
    paperSize_ = code;
    width_ = w;
    height_ = h;
  }
  // Explicit portrait paper dimensions (a printer's own form); orientation still applies.
  void setPaperDimensions(Twips portraitWidth, Twips portraitHeight) {
    if (!(portraitWidth > 0 && portraitHeight > 0))
      throw ReportError(errors::kInvalidValue, "Invalid paper size");
    width_ = portraitWidth;
    height_ = portraitHeight;
  }
  Twips paperWidth() const { return orientation_ == 1 ? width_ : height_; }
  Twips paperHeight() const { return orientation_ == 1 ? height_ : width_; }

  // The printers whose default printer holds the sheet of a user-defined size (kUserPaperSize); with none
  // (the default) that size is unknown. Handed in by whoever owns the report: the printers must outlive the
  // last paper change.
  void setPrinters(const platform::printing::PrinterSystem* printers) { printers_ = printers; }
  const platform::printing::PrinterSystem* printers() const { return printers_; }

  const std::string& deviceName() const { return deviceName_; }
  void setDeviceName(std::string name) { deviceName_ = std::move(name); }

  // Set to 1 first in every report start; kept for the print path of the viewer.
  int startSetting() const { return startSetting_; }
  void setStartSetting(int v) { startSetting_ = v; }
  // Set true before a preview run and before the page-setup dialog: these settings, not the default
  // printer's, govern the run.
  bool applySettings() const { return applySettings_; }
  void setApplySettings(bool v) { applySettings_ = v; }

  // Portrait dimensions of a paper code; false when the code is unknown. Besides the common codes, any
  // Windows paper code a printer can report for a sheet Qt knows, and the user-defined size (a printer's own
  // form, kUserPaperSize): the sheet the default printer of `printers` holds, unknown without printers or
  // without a default printer among them.
  static bool paperDimensions(int code, Twips* width, Twips* height,
                              const platform::printing::PrinterSystem* printers = nullptr);

 private:
  int orientation_ = 1;
  int paperSize_ = 9;
  Twips width_ = 11906, height_ = 16838;  // portrait, A4
  std::string deviceName_;
  const platform::printing::PrinterSystem* printers_ = nullptr;
  int startSetting_ = 0;
  bool applySettings_ = false;
};

}  // namespace platform::report
