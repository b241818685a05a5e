// The vehicle-details boxes of the franchises.
#include "print/reports/vehicle/vid_boxes.h"

#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_text.h"
#include "rptRHQVIDbox_layout.h"
#include "rptVIDbox_layout.h"
#include "rptZPWVIDbox_layout.h"

namespace talvik {

using reports::SubReportEntry;

namespace {

// Appended to every box's font list without a size.
const std::vector<std::string> kFooterCaptions = {"lblCompany", "lblPageNumberCaption",
                                                  "lblPrintedByCaption"};

// Keeps the sized entries first, then adds each bold-only name and the three footer captions with
// no size; the RHQ box's 3 sized and 14 named entries give 20 in all.
std::vector<reports::HeadingFont> fonts(std::vector<reports::HeadingFont> sized,
                                        const std::vector<std::string>& boldOnly) {
  for (const std::string& name : boldOnly) sized.push_back({name, std::nullopt});
  for (const std::string& name : kFooterCaptions) sized.push_back({name, std::nullopt});
  return sized;
}

// Each call of the returned function makes a new instance, so a box gets fresh code lists on every
// run.
template <typename T>
std::function<std::shared_ptr<platform::report::Report>()> make() {
  return [] { return std::make_shared<T>(); };
}

// A franchise text that does not parse as a number counts as not 256.
bool franchiseIs256() {
  auto n = parseNumber(fileProcessor().Franchise());
  return n && *n == 256;
}

}  // namespace

VidBox::VidBox(const platform::report::EmbeddedLayout& layout, Spec spec)
    : Report(layout), spec_(std::move(spec)) {
  on("PageHeader", platform::report::SectionEvent::BeforePrint,
     [this] { reports::PageHeaderFrame(*this, frame()); });
  on("PageFooter", platform::report::SectionEvent::BeforePrint,
     [this] { reports::PageFooterFrame(*this, frame()); });
}

// Built on each call; the time field comes from the box's spec and stays empty for the RHQ box.
reports::PageFrame VidBox::frame() const {
  reports::PageFrame f;
  // The frame ends just above the hidden reference field, whatever the vehicle block holds.
  f.boxReference = "lblTemp";
  f.timeField = spec_.timeField;
  f.pageNumberField = "lblPageNo";
  return f;
}

// Fonts, then the fit, then the captions, then the code lists, so the lists are attached to a box
// already fitted and captioned.
void VidBox::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  reports::ApplyLanguageFonts(*this, spec_.headings, fp.Japanese());
  reports::FitSpec spec;
  spec.sections = {"PageHeader", "GroupHeader1", "Detail", "GroupFooter1", "PageFooter"};
  spec.fontName = fp.FontName();
  // Only boxes whose spec sets locationPair hide the location caption and field when
  // DisplayLocation is false; the RHQ box never does.
  if (spec_.locationPair) spec.hiddenUnless = {{{"lblLocationCaption", "fldLocation"}, fp.DisplayLocation()}};
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  // Captions come from REPORTCAPTIONS over the spec's caption sections, from the VID records over
  // its VID sections and from the customer over the page header.
  reports::ApplyTaggedCaptions(*this,
                               {{[] { return fileProcessor().OpenReportCaptions(); }, spec_.captionSections},
                                {[] { return fileProcessor().OpenVID(); }, spec_.vidSections},
                                {[] { return fileProcessor().OpenCustomer(); }, {"PageHeader"}}});
  reports::AttachSubReports(*this, subReports());
}

// Spec fields in order: headings, caption sections, VID sections, locationPair false and no time
// field.
rptRHQVIDbox::rptRHQVIDbox()
    : VidBox(platform::report::layouts::rptRHQVIDbox,
             {fonts({{"lblHeader", 18}, {"lblVehicleTitle", 16}, {"fldModelTitle", 16}},
                    {"lblVehicleNAme", "lblVinNo", "lblRego", "lblBuildDate", "lblModelName",
                     "lblFramePrefix", "lblEngineCode1", "lblEngineCode2", "lblBody", "lblGrade",
                     "lblTransmission", "lblShift", "lblPaintCode", "lblTrimCode"}),
              {"PageHeader", "GroupHeader1", "Detail", "PageFooter"},
              {"PageHeader", "GroupHeader1"},
              false,
              ""}) {}

std::vector<SubReportEntry> rptRHQVIDbox::subReports() {
  return {{"subAddlInfo", [] { return fileProcessor().OpenAddlInfo(); }, make<sRptRHQAddlInfo>(), {}},
          {"subSpecCodes", [] { return fileProcessor().OpenSpecCodes(); }, make<sRptSpecCodes>(), {}},
          {"subAccessoryCodes",
           [] { return fileProcessor().OpenAccessoryCodes(); },
           make<sRptRHQAccessory>(),
           {}}};
}

rptZPWVIDbox::rptZPWVIDbox()
    : VidBox(platform::report::layouts::rptZPWVIDbox,
             {fonts({{"lblHeader", 18}, {"lblVehicleTitle", 16}},
                    {"lblVehicleNAme", "lblVinNo", "lblUserTag", "lblModelYear", "lblBuilddate",
                     "lblDateCaption", "lblTimeCaption", "lblLocationCaption"}),
              {"PageHeader", "Detail", "PageFooter"},
              {"PageHeader"},
              true,
              "fldTime"}) {}

std::vector<SubReportEntry> rptZPWVIDbox::subReports() {
  // All three lists are sRptAVS and differ only by control name, section and the trailing 0, 1 and
  // 2.
  return {{"subAVSCodes", [] { return fileProcessor().OpenAVSCodes(); }, make<sRptAVS>(), 0},
          {"SubVINDecode", [] { return fileProcessor().OpenVINDecode(); }, make<sRptAVS>(), 1},
          {"SubVCIS", [] { return fileProcessor().OpenVCIS(); }, make<sRptAVS>(), 2}};
}

rptVIDbox::rptVIDbox()
    : VidBox(platform::report::layouts::rptVIDbox,
             {fonts({{"lblHeader", 16}, {"lblVehicleTitle", 10}, {"fldModelTitle", 10}},
                    {"lblVehicleNAme", "lblVinNo", "Field2", "lblModelName", "Field7", "Field8", "Field9",
                     "lblDateCaption", "lblTimeCaption", "lblLocationCaption"}),
              {"PageHeader", "Detail", "PageFooter"},
              {"PageHeader"},
              true,
              "fldTime"}) {}

std::vector<SubReportEntry> rptVIDbox::subReports() {
  // Read once, so both entries see the same franchise.
  const bool f256 = franchiseIs256();
  SubReportEntry addl{"subAddlInfo", [] { return fileProcessor().OpenAddlInfo(); }, make<sRptAddlInfo>(), {}};
  if (f256) {
    // Franchise 256 has no drive or series line: the body line moves up to the drive line, which it takes
    // whole, so no drive value prints under it.
    addl.afterAttach = [this](platform::report::Report&) {
      // Field7, Field8 and the drive value are hidden before fldBodyStyle takes fldDrive's top,
      // which hiding leaves in place.
      control("Field7").setVisible(false);
      control("Field8").setVisible(false);
      control("fldDrive").setVisible(false);
      control("fldBodyStyle").setTop(control("fldDrive").top());
      // Field9 moves up to Field7's top in the same way.
      control("Field9").setTop(control("Field7").top());
    };
  }
  SubReportEntry options{
      "subOptionCodes", [] { return fileProcessor().OpenVIDrecords(); }, make<sRptOptionCodes>(), {}};
  if (f256) {
    // Its option codes have no group: the group column stays empty, the others keep their places.
    options.afterAttach = [](platform::report::Report& list) {
      list.control("lblGroup").setVisible(false);
      list.control("fldKey").setVisible(false);
    };
  }
  return {addl, options};
}

// Each call makes a new box; any id outside the three boxes gives nullptr.
ReportRef createVidBox(ReportId id) {
  switch (id) {
    case ReportId::rptVIDbox:
      return std::make_shared<rptVIDbox>();
    case ReportId::rptRHQVIDbox:
      return std::make_shared<rptRHQVIDbox>();
    case ReportId::rptZPWVIDbox:
      return std::make_shared<rptZPWVIDbox>();
    default:
      return nullptr;
  }
}

}  // namespace talvik
