#pragma once

#include <string>

#include "types.h"

namespace report {

// The printer settings a report lays out for. Paper dimensions follow the paper-size code and the
// orientation (1 portrait, 2 landscape) unless set explicitly; they survive reruns of the report.
class PrinterSettings {
 public:
  int orientation() const { return orientation_; }
  // Any value other than 1 means landscape.
  void setOrientation(int o) { orientation_ = (o == 1) ? 1 : 2; }
  int paperSize() const { return paperSize_; }
  // Windows paper codes (1 Letter, 5 Legal, 8 A3, 9 A4, 11 A5 and others in common use); an unknown code
  // raises ReportError kInvalidValue and changes nothing.
  void setPaperSize(int code) {
    Twips w = 0, h = 0;
    if (!paperDimensions(code, &w, &h)) throw ReportError(errors::kInvalidValue, "Unknown paper size code");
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

  const std::string& deviceName() const { return deviceName_; }
  void setDeviceName(std::string name) { deviceName_ = std::move(name); }

  // Set to 1 first in every report start; kept for the print path of the viewer.
  int startSetting() const { return startSetting_; }
  void setStartSetting(int v) { startSetting_ = v; }
  // Set true before a preview run and before the page-setup dialog: these settings, not the default
  // printer's, govern the run.
  bool applySettings() const { return applySettings_; }
  void setApplySettings(bool v) { applySettings_ = v; }

  // Portrait dimensions of a paper code; false when the code is unknown.
  static bool paperDimensions(int code, Twips* width, Twips* height) {
    struct Paper {
      int code;
      Twips w, h;
    };
    // Twips of the portrait sheet (1 mm = 56.6929 twips, rounded).
    static constexpr Paper kPapers[] = {
        {1, 12240, 15840},  {2, 12240, 15840},  {3, 15840, 24480},  {4, 24480, 15840},  {5, 12240, 20160},
        {6, 7920, 12240},   {7, 10440, 15120},  {8, 16838, 23811},  {9, 11906, 16838},  {10, 11906, 16838},
        {11, 8391, 11906},  {12, 14570, 20636}, {13, 10318, 14570}, {14, 12240, 18720}, {15, 12189, 15591},
        {16, 14400, 20160}, {17, 15840, 24480}, {18, 12240, 15840}, {19, 5580, 12780},  {20, 5940, 13680},
        {27, 6236, 12472},  {28, 9184, 12983},  {29, 18369, 25965}, {30, 12983, 18369}, {31, 6463, 9184},
        {34, 9978, 14173},  {37, 5580, 10800},  {66, 23811, 33676}, {70, 5953, 8391}};
    for (const Paper& p : kPapers) {
      if (p.code == code) {
        *width = p.w;
        *height = p.h;
        return true;
      }
    }
    return false;
  }

 private:
  int orientation_ = 1;
  int paperSize_ = 9;
  Twips width_ = 11906, height_ = 16838;  // portrait, A4
  std::string deviceName_;
  int startSetting_ = 0;
  bool applySettings_ = false;
};

}  // namespace report
