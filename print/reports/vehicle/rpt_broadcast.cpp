// The broadcast sheet.
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/reports/vehicle/vehicle_reports.h"
#include "rptBroadcast_layout.h"

namespace talvik {

using reports::skipFailure;

namespace {

// These controls are joined to the heading list with no size of their own, after the 14-point
// header.
const std::vector<std::string> kBold = {"lblVehicleNAme",
                                        "lblVinNo",
                                        "lblModelYear",
                                        "lblOrderNo",
                                        "lblCSN",
                                        "lblSequence",
                                        "lblCompany",
                                        "lblPageNumberCaption",
                                        "lblPrintedByCaption",
                                        "lblDesc",
                                        "lblQty",
                                        "lblPart",
                                        "lblITMSI",
                                        "lblDIM",
                                        "fldUPC",
                                        "fldUPCDesc"};

// The header box and heading reach 10 twips past the print width; the footer rules end on it.
reports::PageFrame headerFrame() {
  // No time field is printed in this report's header.
  reports::PageFrame f;
  f.spanExtra = 10;
  f.spanned = {"lblHeader"};
  f.timeField.clear();
  return f;
}

reports::PageFrame footerFrame() {
  reports::PageFrame f;
  // Both rules are drawn as footer lines. The footer label is positioned on its own rather than
  // after the header.
  f.footerLines = {"LineFooter1", "LineFooter2"};
  f.footerLabelFollowsHeader = false;
  return f;
}

}  // namespace

// Each column binds a layout field to its Records member, filled from the broadcast records.
rptBroadcast::rptBroadcast()
    : CatalogueList(platform::report::layouts::rptBroadcast,
                    reports::UnboundRows([] { return fileProcessor().OpenBroadcastRecords(); },
                                         {{"BS_UPC", &Records::fBS_UPC},
                                          {"BS_UPCDesc", &Records::fBS_UPCDesc},
                                          {"BS_Desc", &Records::fBS_Desc},
                                          {"BS_Part", &Records::fBS_Part},
                                          {"BS_Qty", &Records::fBS_Qty},
                                          {"BS_ITMSI", &Records::fBS_ITMSI},
                                          {"BS_DIM", &Records::fBS_DIM}})) {
  // The header and footer frames are applied before each page's header and footer print, not once
  // at start.
  on("PageHeader", platform::report::SectionEvent::BeforePrint,
     [this] { reports::PageHeaderFrame(*this, headerFrame()); });
  on("PageFooter", platform::report::SectionEvent::BeforePrint,
     [this] { reports::PageFooterFrame(*this, footerFrame()); });
}

void rptBroadcast::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  std::vector<reports::HeadingFont> fonts = {{"lblHeader", 14}};
  for (const std::string& name : kBold) fonts.push_back({name, std::nullopt});
  reports::ApplyLanguageFonts(*this, fonts, fp.Japanese());
  reports::FitSpec spec;
  // The UPC group's band keeps its designed place; the table's border is laid on the DIM column below.
  spec.sections = {"PageHeader", "GroupHeader1", "Detail", "GroupFooter1", "PageFooter"};
  // Widths are fitted from the detail band alone.
  spec.widthSections = {"Detail"};
  spec.fontName = fp.FontName();
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  // Captions reach all seven sections, the second group header and footer included, although only
  // five are fitted.
  reports::ApplyTaggedCaptions(*this, {{[] { return fileProcessor().OpenReportCaptions(); },
                                        {"PageHeader", "GroupHeader1", "GroupHeader2", "Detail",
                                         "GroupFooter1", "GroupFooter2", "PageFooter"}}});
  // The border runs last because it is placed from fldDIM's fitted left; a failure there leaves
  // the lines as designed.
  skipFailure([&] { ApplyTableBorder(); });
}

void rptBroadcast::ApplyTableBorder() {
  // The three vertical rules sit 410 twips right of the DIM field's left edge.
  const platform::report::Twips x = control("fldDIM").left() + 410;
  for (const char* name : {"Line1", "Line2", "Line6"}) {
    skipFailure([&] {
      control(name).setX1(x);
      control(name).setX2(x);
    });
  }
  // The horizontal rules run from 0 to Line2's x, so they must be set after the vertical rules
  // have moved.
  for (const char* name : {"Line7", "Line8"}) {
    skipFailure([&] {
      control(name).setX1(0);
      control(name).setX2(control("Line2").x1());
    });
  }
}

}  // namespace talvik
