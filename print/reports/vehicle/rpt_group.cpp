// The group listing.
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/reports/common/block_growth.h"
#include "print/reports/vehicle/vehicle_reports.h"
#include "rptGroup_layout.h"

namespace talvik {

using reports::skipFailure;

namespace {

// The captions that take the language font, switched by the print file's Japanese flag at report
// start.
const std::vector<std::string> kHeadings = {
    "lblLetterTo", "lblLetterFrom",  "lblDateCaption", "lblTimeCaption",       "lblLocationCaption",
    "lblGroup",    "lblDescription", "lblCompany",     "lblPageNumberCaption", "lblPrintedByCaption"};

// Built afresh on each call, so the header and footer handlers both read the same box reference,
// column headings and page number field.
reports::PageFrame frame() {
  reports::PageFrame f;
  f.boxReference = "lblGroup";
  f.columnHeadings = {"lblDescription", "lblGroup"};
  f.pageNumberField = "lblPageNo";
  return f;
}

}  // namespace

// Rows come from the group records only when the run asks for them; the two field names bind to
// the record's group and description.
rptGroup::rptGroup()
    : CatalogueList(
          platform::report::layouts::rptGroup,
          reports::UnboundRows([] { return fileProcessor().OpenGroupRecords(); },
                               {{"Group", &Records::fGroup}, {"Description", &Records::fDescription}})) {
  on("PageHeader", platform::report::SectionEvent::BeforePrint,
     [this] { reports::PageHeaderFrame(*this, frame()); });
  on("PageFooter", platform::report::SectionEvent::BeforePrint,
     [this] { reports::PageFooterFrame(*this, frame()); });
}

void rptGroup::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  reports::ApplyLanguageFonts(*this, kHeadings, fp.Japanese());
  reports::FitSpec spec;
  spec.sections = {"PageHeader", "Detail", "PageFooter"};
  spec.widthSections = {"Detail"};
  spec.fontName = fp.FontName();
  // The location caption and its field are one pair, hidden together when the print file's
  // DisplayLocation is false.
  spec.hiddenUnless = {{{"lblLocationCaption", "fldLocation"}, fp.DisplayLocation()}};
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  ApplyOrderTexts(PrefLines::Hidden, {[] { return fileProcessor().OpenDealer(); },
                                      [] { return fileProcessor().OpenCustomer(); }});
  // Block fitting follows ApplyOrderTexts, since a block's growth depends on the texts just set;
  // header and footer are wrapped apart, so a failure skipped in one still leaves the other to
  // run.
  skipFailure([&] {
    reports::fitBlocks(*this, "PageHeader",
                       {"fldCustomerName", "fldDealerName", "fldCustomerAddress1", "fldSection"});
  });
  skipFailure([&] { reports::fitBlocks(*this, "PageFooter", {"lblCompany", "fldPrintedBy"}); });
}

}  // namespace talvik
