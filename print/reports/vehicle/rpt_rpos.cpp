// The RPO code listing.
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/reports/vehicle/vehicle_reports.h"
#include "rptRPOS_layout.h"

namespace talvik {

// Eight record members are bound by field name; the RPO record set is opened only when the run
// pulls its rows.
rptRPOS::rptRPOS()
    : CatalogueList(platform::report::layouts::rptRPOS,
                    reports::UnboundRows([] { return fileProcessor().OpenRPORecords(); },
                                         {{"RPOCode", &Records::fRPO},
                                          {"RPODescription", &Records::fDescription},
                                          {"RPOFrom", &Records::fFrom},
                                          {"RPOTo", &Records::fTo},
                                          {"RPOMajorDivision", &Records::fMajorDivision},
                                          {"RPODivision", &Records::fDivision},
                                          {"RPOBookCode", &Records::fBookCode},
                                          {"RPOModelCodes", &Records::fModelCodes}})) {
  // The page header shows only the page number as plain digits, without the shared page frame the
  // other lists use.
  on("PageHeader", platform::report::SectionEvent::BeforePrint,
     [this] { control("fldPageNo").setText(std::to_string(pageNumber())); });
}

void rptRPOS::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  // Read once and passed to both font calls below.
  const bool japanese = fp.Japanese();
  // The headline gets the language font at 12 points; the eight detail fields are passed by name
  // alone, without a size.
  reports::ApplyLanguageFonts(*this, std::vector<reports::HeadingFont>{{"fldRPOSHead", 12.0}}, japanese);
  reports::ApplyLanguageFonts(
      *this,
      std::vector<std::string>{"fldRPO", "fldRPODescription", "fldRPOFromDate", "fldRPOToDate", "fldRPOMajor",
                               "fldRPODivisions", "fldRPOBookCode", "fldRPOModelCodes"},
      japanese);
  reports::FitSpec spec;
  spec.sections = {"PageHeader", "Detail", "PageFooter"};
  spec.fontName = fp.FontName();
  spec.fullWidthLines = {"Line3", "Line1"};
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  // Captions come only from the report captions over the page header; this list sets no dealer or
  // customer texts and fits no blocks.
  reports::ApplyTaggedCaptions(*this,
                               {{[] { return fileProcessor().OpenReportCaptions(); }, {"PageHeader"}}});
}

}  // namespace talvik
