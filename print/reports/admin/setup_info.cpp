// The system-information report: user list and price list.
#include "platform/report/formats.h"
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_text.h"
#include "print/reports/admin/admin_reports.h"
#include "rptSetupInfo_layout.h"
#include "sRptFluidList_layout.h"
#include "sRptLabourList_layout.h"
#include "sRptPriceList_layout.h"
#include "sRptUserList_layout.h"

namespace talvik {

namespace {

// The five sections scaled by every list sub-report and by rptSetupInfo. FitLayoutToPage skips any
// that a layout lacks.
const std::vector<std::string> kAllSections = {"PageHeader", "GroupHeader1", "Detail", "GroupFooter1",
                                               "PageFooter"};

// Builds a RowField that reads the string member through the pointer-to-member and passes it
// through standardPrice.
reports::RowField priceField(std::string name, std::string Records::*member) {
  return reports::RowField(std::move(name),
                           [member](const Records& rs) { return standardPrice(rs.*member); });
}

}  // namespace

// Text that parseNumber accepts is reprinted with the "Standard" number format. Text it rejects is
// returned exactly as given.
std::string standardPrice(const std::string& text) {
  auto v = parseNumber(text);
  if (!v) return text;
  return platform::report::formatNumber(*v, "Standard");
}

// The shared start step of the four list sub-reports. It sets the sized headings, then the
// bold-only headings, then fits the five sections with the job font. The given lines are stretched
// to the new print width only after the scaling.
void AdminTable::startTable(const std::vector<reports::HeadingFont>& sized,
                            const std::vector<std::string>& bold, std::vector<std::string> lines) {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  reports::ApplyLanguageFonts(*this, sized, fp.Japanese());
  // The string overload sets bold only and leaves sizes alone.
  reports::ApplyLanguageFonts(*this, bold, fp.Japanese());
  reports::FitSpec spec;
  spec.sections = kAllSections;
  spec.fontName = fp.FontName();
  spec.fullWidthLines = std::move(lines);
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
}

// The password column prints a fixed mask (stored in the layout); the set is never asked for a password.
sRptUserList::sRptUserList()
    : AdminTable(platform::report::layouts::sRptUserList,
                 reports::UnboundRows([] { return fileProcessor().OpenUserList(); },
                                      {{"UserName", &Records::fUserName},
                                       {"HostLogon", &Records::fHostLogon},
                                       {"SalesManID", &Records::fSalesManID}})) {}

void sRptUserList::ActiveReport_ReportStart() {
  startTable({{"fldUserList", 14.0}, {"fldDealerDetails", 14.0}},
             {"fldHUserName", "fldHPassword", "fldHHostLogon", "fldHSalesManID", "fldNoDetails"},
             {"Line3", "Line4"});
  // ApplyTaggedCaptions already skips failing sources. This outer guard also covers the control
  // lookups below. If any of them fails, fldNoDetails keeps its layout visibility.
  reports::skipFailure([&] {
    reports::ApplyTaggedCaptions(*this,
                                 {{[] { return fileProcessor().OpenUserListHead(); }, {"GroupHeader1"}},
                                  {[] { return fileProcessor().OpenDealer(); }, {"GroupFooter1"}}});
    // Read after the dealer captions are filled. The note shows only when all four fields are
    // blank after trimming. Once one has text, for example fldAddress2 alone, none stays false and
    // the note is hidden.
    bool none = true;
    for (const char* name : {"fldDealerName", "fldAddress1", "fldAddress2", "fldAddress3"})
      none = none && trimBlanks(control(name).text()).empty();
    control("fldNoDetails").setVisible(none);
  });
}

// Both columns print their stored text, with no number formatting.
sRptPriceList::sRptPriceList()
    : AdminTable(
          platform::report::layouts::sRptPriceList,
          reports::UnboundRows([] { return fileProcessor().OpenPriceControlRecords(); },
                               {{"LevelLabel", &Records::fLevelLabel}, {"PercentA", &Records::fPercentA}})) {}

void sRptPriceList::ActiveReport_ReportStart() {
  // There are no bold-only headings here. One price-control source fills tags in both the group
  // header and the group footer.
  startTable({{"fldPriceList", 14.0}, {"fldComment", 10.0}}, {}, {"Line3"});
  reports::ApplyTaggedCaptions(
      *this, {{[] { return fileProcessor().OpenPriceControl(); }, {"GroupHeader1", "GroupFooter1"}}});
}

// Only the rate column goes through standardPrice; the name and code print as stored.
sRptLabourList::sRptLabourList()
    : AdminTable(platform::report::layouts::sRptLabourList,
                 reports::UnboundRows([] { return fileProcessor().OpenLabourRecords(); },
                                      {{"LabourName", &Records::fLabourName},
                                       {"DMScode", &Records::fDMScode},
                                       priceField("PriceLevel2", &Records::fPriceLevel2)})) {}

void sRptLabourList::ActiveReport_ReportStart() {
  // The labour layout names its title field fldUserList, so that name gets the 14-point size.
  startTable({{"fldUserList", 14.0}}, {"fldHLabourName", "fldHCode", "fldHRate"}, {"Line3"});
  reports::ApplyTaggedCaptions(*this,
                               {{[] { return fileProcessor().OpenLabourHeading(); }, {"GroupHeader1"}}});
}

// The six price columns are reformatted through standardPrice; codes and names print as stored.
sRptFluidList::sRptFluidList()
    : AdminTable(platform::report::layouts::sRptFluidList,
                 reports::UnboundRows([] { return fileProcessor().OpenFluidRecords(); },
                                      {{"BulkFluCode", &Records::fBulkFluCode},
                                       {"BulkFluName", &Records::fBulkFluName},
                                       priceField("BulkFluPrice1", &Records::fBulkFluPrice1),
                                       priceField("BulkFluPrice2", &Records::fBulkFluPrice2),
                                       {"PackageFluCode", &Records::fPackageFluCode},
                                       {"PackageFluName", &Records::fPackageFluName},
                                       priceField("PackageFluPrice1", &Records::fPackageFluPrice1),
                                       priceField("PackageFluPrice2", &Records::fPackageFluPrice2),
                                       {"WarrantyFluCode", &Records::fWarrantyFluCode},
                                       {"WarrantyFluName", &Records::fWarrantyFluName},
                                       priceField("WarrantyFluPrice1", &Records::fWarrantyFluPrice1),
                                       priceField("WarrantyFluPrice2", &Records::fWarrantyFluPrice2)})) {}

void sRptFluidList::ActiveReport_ReportStart() {
  startTable({{"fldFluidList", 14.0}}, {"fldHFluidCode", "fldHFluidname", "fldHIncTax", "fldHExcTax"},
             {"Line3"});
  reports::ApplyTaggedCaptions(*this, {{[] { return fileProcessor().OpenFluidHead(); }, {"GroupHeader1"}}});
}

// Box and spanned are emptied, so PageHeaderFrame resizes no controls. Any date or time field
// names the frame holds still receive the current date and time.
void ListingPageHeader(platform::report::Report& rpt) {
  reports::PageFrame frame;
  frame.box.clear();
  frame.spanned.clear();
  reports::PageHeaderFrame(rpt, frame);
  // lblPageNo receives the page number of the page being formatted.
  rpt.control("lblPageNo").setText(std::to_string(rpt.pageNumber()));
}

// A plain Report with no rows of its own. Its body is the sub-reports attached at start.
rptSetupInfo::rptSetupInfo() : Report(platform::report::layouts::rptSetupInfo) {
  on("PageHeader", platform::report::SectionEvent::Format, [this] { ListingPageHeader(*this); });
}

void rptSetupInfo::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  const bool japanese = fp.Japanese();
  reports::ApplyLanguageFonts(
      *this,
      std::vector<reports::HeadingFont>{{"fldHeading", 16.0}, {"fldSection", 16.0}, {"fldSystemInfo", 14.0}},
      japanese);
  // The page-number caption follows the language rule for bold only.
  reports::ApplyLanguageFonts(*this, std::vector<std::string>{"lblPageNumberCaption"}, japanese);
  // The user, labour and fluid lists attach only when opening their sets finds records. subPricing
  // has no open function and attachIf true, so it is always attached. None of them gets a report
  // type.
  reports::AttachSubReports(
      *this, {{"subUserList", [] { return fileProcessor().OpenUserList(); },
               [] { return std::make_shared<sRptUserList>(); }, std::nullopt},
              {"subPricing", nullptr, [] { return std::make_shared<sRptPriceList>(); }, std::nullopt, true},
              {"SubLabour", [] { return fileProcessor().OpenLabourRecords(); },
               [] { return std::make_shared<sRptLabourList>(); }, std::nullopt},
              {"SubFluid", [] { return fileProcessor().OpenFluidRecords(); },
               [] { return std::make_shared<sRptFluidList>(); }, std::nullopt}});
  // Fitting runs after attaching and scales only the host's own sections.
  reports::FitSpec spec;
  spec.sections = kAllSections;
  spec.fontName = fp.FontName();
  spec.fullWidthLines = {"Line1", "Line2"};
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  // System-information captions are applied last, by tag in PageHeader and GroupHeader1.
  reports::ApplyTaggedCaptions(
      *this, {{[] { return fileProcessor().OpenSystemInfo(); }, {"PageHeader", "GroupHeader1"}}});
}

}  // namespace talvik
