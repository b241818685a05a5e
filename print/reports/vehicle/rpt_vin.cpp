// The VIN price list.
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/reports/common/block_growth.h"
#include "print/reports/vehicle/vehicle_reports.h"
#include "rptVIN_layout.h"

namespace talvik {

using reports::skipFailure;

namespace {

// Captions that take the language font, including the dealer, customer, account and shipping
// address captions of this list's header.
const std::vector<std::string> kHeadings = {"lblDealerNameCaption",
                                            "lblCustomerNameCaption",
                                            "lblCustomerAccountCaption",
                                            "lblCustomerAddressCaption",
                                            "lblCustomerShipAddressCaption",
                                            "lblDateCaption",
                                            "lblTimeCaption",
                                            "lblLocationCaption",
                                            "lblFCJno",
                                            "lblDescription",
                                            "lblPrice",
                                            "lblVIN",
                                            "lblRegNo"};

// Both page handlers use this frame, with lblRegNo as the box reference and three column headings.
reports::PageFrame frame() {
  reports::PageFrame f;
  f.boxReference = "lblRegNo";
  f.columnHeadings = {"lblFCJno", "lblDescription", "lblPrice"};
  // In the footer, so a page without detail rows shows its own number.
  f.pageNumberField = "lblPageNo";
  return f;
}

}  // namespace

// Four record members are bound by field name from the VIN price list, and a Detail Format handler
// replaces each row's price text.
rptVIN::rptVIN()
    : CatalogueList(platform::report::layouts::rptVIN,
                    reports::UnboundRows([] { return fileProcessor().OpenVINpricelist(); },
                                         {{"MajorName", &Records::fMajorName},
                                          {"FCJno", &Records::fFCJno},
                                          {"Description", &Records::fDescription},
                                          {"Price", &Records::fPrice}})) {
  on("Detail", platform::report::SectionEvent::Format, [this] { Detail_Format(); });
  on("PageHeader", platform::report::SectionEvent::BeforePrint,
     [this] { reports::PageHeaderFrame(*this, frame()); });
  on("PageFooter", platform::report::SectionEvent::BeforePrint,
     [this] { reports::PageFooterFrame(*this, frame()); });
}

void rptVIN::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  reports::ApplyLanguageFonts(*this, kHeadings, fp.Japanese());
  reports::FitSpec spec;
  spec.sections = {"PageHeader", "Detail", "PageFooter"};
  spec.fontName = fp.FontName();
  // No hidden pairs and no width sections are given, so DisplayLocation plays no part in this fit.
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  // This list prints the order preferences' header and footer lines and takes its page header
  // texts from the vehicle record set only.
  ApplyOrderTexts(PrefLines::Printed, {[] { return fileProcessor().OpenVehicle(); }});
  // A name or address longer than its box grows the block instead of losing its second line.
  skipFailure([&] {
    reports::fitBlocks(
        *this, "PageHeader",
        {"fldDealerName", "fldCustomerName", "fldCustomerAddress1", "fldShippingAddress1", "fldVehicle"});
  });
  skipFailure([&] { reports::fitBlocks(*this, "PageFooter", {"lblCompany", "fldPrintedBy"}); });
}

// The field's current text goes through vinPriceText: 0 or a text that is no number gives a blank,
// any other amount "Standard"; an amount past the currency range raises ReportError kOverflow,
// which ends the run.
void rptVIN::Detail_Format() {
  platform::report::Control& price = control("fldPrice");
  price.setText(vinPriceText(price.text()));
}

}  // namespace talvik
