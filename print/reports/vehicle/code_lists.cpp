// The two code lists of a vehicle, sRptOptionCodes and sRptSpecCodes, each read from its section of the job.
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/reports/vehicle/vid_boxes.h"
#include "sRptAVS_layout.h"
#include "sRptAddlInfo_layout.h"
#include "sRptOptionCodes_layout.h"
#include "sRptRHQAccessory_layout.h"
#include "sRptRHQAddlInfo_layout.h"
#include "sRptSpecCodes_layout.h"

namespace talvik {

using reports::HeadingFont;
using reports::skipFailure;

namespace {

// Binds each layout field name to the Records member that fills it, for the group, code and
// description lists.
std::vector<reports::RowField> threeColumns() {
  return {{"Group", &Records::fGroup}, {"Code", &Records::fCode}, {"Description", &Records::fDescription}};
}

std::vector<reports::RowField> twoColumns() {
  return {{"Field1", &Records::fField1}, {"Field2", &Records::fField2}};
}

// Heading font sizes by control name: 16 for the title and 9 for each column heading, shared by
// the option and spec code lists.
const std::vector<HeadingFont> kThreeColumnFonts = {
    {"lblOptionTitle", 16}, {"lblGroup", 9}, {"lblCode", 9}, {"lblDescription", 9}};
const std::vector<HeadingFont> kTwoColumnFonts = {{"fldUserList", 16}, {"Field1", 9}, {"Field2", 9}};

}  // namespace

// Detail text is set to grow, so a long description takes more height instead of being cut.
CodeList::CodeList(const platform::report::EmbeddedLayout& layout, reports::UnboundRows rows,
                   std::vector<HeadingFont> headings)
    : RowReport(layout, std::move(rows), reports::DetailText::Grows), headings_(std::move(headings)) {}

void CodeList::ResetState() {
  RowReport::ResetState();
  store_.clear();
}

// The order matters. Fonts are set first, then the layout is fitted to the page with those fonts.
// Next comes the subclass hook, whose failure is skipped. The captions come last, so any tag the
// hook sets is already in place when the GroupHeader1 captions are applied.
void CodeList::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  reports::ApplyLanguageFonts(*this, headings_, fp.Japanese());
  reports::FitSpec spec;
  spec.sections = {"PageHeader", "GroupHeader1", "Detail", "GroupFooter1", "PageFooter"};
  spec.fontName = fp.FontName();
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  skipFailure([&] { beforeCaptions(); });
  reports::ApplyTaggedCaptions(*this,
                               {{[] { return fileProcessor().OpenReportCaptions(); }, {"GroupHeader1"}}});
}

sRptOptionCodes::sRptOptionCodes()
    : CodeList(platform::report::layouts::sRptOptionCodes,
               reports::UnboundRows([] { return fileProcessor().OpenVIDrecords(); }, threeColumns()),
               kThreeColumnFonts) {}

sRptSpecCodes::sRptSpecCodes()
    : CodeList(platform::report::layouts::sRptSpecCodes,
               reports::UnboundRows([] { return fileProcessor().OpenSpecCodes(); }, threeColumns()),
               kThreeColumnFonts) {}

sRptRHQAccessory::sRptRHQAccessory()
    : CodeList(platform::report::layouts::sRptRHQAccessory,
               reports::UnboundRows([] { return fileProcessor().OpenAccessoryCodes(); }, twoColumns()),
               kTwoColumnFonts) {}

// Reads the same rows as sRptAddlInfo but with smaller headings: 10 for the list title and 8 for
// the columns, against 16 and 9.
sRptRHQAddlInfo::sRptRHQAddlInfo()
    : CodeList(platform::report::layouts::sRptRHQAddlInfo,
               reports::UnboundRows([] { return fileProcessor().OpenAddlInfo(); }, twoColumns()),
               {{"fldUserList", 10}, {"Field1", 8}, {"Field2", 8}}) {}

sRptAddlInfo::sRptAddlInfo()
    : CodeList(platform::report::layouts::sRptAddlInfo,
               reports::UnboundRows([] { return fileProcessor().OpenAddlInfo(); }, twoColumns()),
               kTwoColumnFonts) {}

sRptAVS::sRptAVS()
    : CodeList(platform::report::layouts::sRptAVS,
               reports::UnboundRows(
                   [this] {
                     switch (ReportType) {
                       case 0:
                         return fileProcessor().OpenAVSCodes();
                       case 1:
                         return fileProcessor().OpenVINDecode();
                       case 2:
                         return fileProcessor().OpenVCIS();
                       default:
                         return Records();
                     }
                   },
                   {{"AVS", &Records::fValue}}),
               {{"lblHeader", 14}}) {}

// Only "ReportType" is handled here, as the number converted to 16 bits; every other name goes to
// the base, whose result is returned.
bool sRptAVS::setMember(std::string_view name, const platform::report::Value& value) {
  if (name != "ReportType") return CodeList::setMember(name, value);
  ReportType = platform::report::toInt16(value.toNumber());
  return true;
}

void sRptAVS::beforeCaptions() {
  // The values are never bold, in any language.
  control("fldAVS").font().size = 9;
  platform::report::Control& header = control("lblHeader");
  // Each known type gets its own header tag; any other type leaves the tag as designed.
  if (ReportType == 0) header.setTag(platform::report::Value(2272));
  if (ReportType == 1) header.setTag(platform::report::Value(4164));
  if (ReportType == 2) header.setTag(platform::report::Value(std::string("vtVCIS")));
}

}  // namespace talvik
