#pragma once

// The illustration print (IMAGE): the picture the preview window loaded, at its natural size or shrunk to fit
// the page with its proportions kept, centred, with the print file's callouts drawn over it, a title and
// vehicle block above, and the user's note, the licensor text and the footer line below.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/report/report.h"
#include "print/core/report_link.h"
#include "print/printfile/records.h"

namespace talvik {

// Where a picture of natural size w x h (twips) goes in an area A wide and H high: never enlarged, shrunk by
// the smaller of the two factors, centred across A. Growth is (placed - natural) / natural.
struct Placement {
  double left = 0, width = 0, height = 0;
  float growth = 0;
};
Placement placePicture(double w, double h, double availableWidth, double availableHeight);

// A callout's text box on the page; nullopt when its record cannot be drawn (a bad rectangle, or TYPE, COLOR
// or FONTSIZE that is no number).
struct CalloutBox {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool centred = false;
  std::uint32_t colour = 0;
  double fontSize = 0;
};
struct CalloutFrame {
  double tx = 15, ty = 15;  // twips per screen pixel
  float growth = 0;
  double originX = 0, originY = 0;  // the picture's top-left corner on the page
  std::optional<double> franchise;  // none when the franchise is no number
  int fontAdjustment = 0;
};
std::optional<CalloutBox> calloutBox(const Records& rs, const CalloutFrame& frame);

bool IsCalloutRectValid(const Records& rs);

class rptImage : public platform::report::Report {
 public:
  rptImage();

  std::int16_t TitleHeight = 0;
  float GrowthRatio = 0;
  // The screen's twips per pixel; by default from the primary screen, 15 (96 dpi) without one.
  void setTwipsPerPixel(double tx, double ty) { tx_ = tx, ty_ = ty; }

 protected:
  void ActiveReport_ReportStart() override;
  void ActiveReport_Error(platform::report::ErrorEvent& event) override;

 private:
  void FitLayoutToPage();
  void ApplyTaggedCaptions();
  void PlaceIllustration();
  void DrawCallouts();
  void NoteBox();

  double tx_ = 0, ty_ = 0;
};

ReportRef createIllustration(ReportId id);

}  // namespace talvik
