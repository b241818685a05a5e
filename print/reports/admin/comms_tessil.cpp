// The communication settings and terminal screen print reports.
#include "platform/text/text.h"
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_text.h"
#include "print/reports/admin/admin_reports.h"
#include "rptComms_layout.h"
#include "rptTessil_layout.h"

namespace talvik {

// The Detail column of each comms row: a caption that, once trimmed and ASCII upper-cased, equals
// "MEMORY:" prints TotalMemoryText() in place of the stored detail. For example, " memory: "
// matches, but "Memory" without the colon keeps fDetail.
std::string commsDetail(const Records& rs) {
  if (platform::text::asciiUpper(trimBlanks(rs.fCaption)) == "MEMORY:") return TotalMemoryText();
  return rs.fDetail;
}

// Rows come from OpenCommsRecords. Each fetched record fills the Group, SubGroup and Caption
// fields as stored, and fills Detail through commsDetail.
rptComms::rptComms()
    : RowReport(platform::report::layouts::rptComms,
                reports::UnboundRows([] { return fileProcessor().OpenCommsRecords(); },
                                     {{"Group", &Records::fGroup},
                                      {"SubGroup", &Records::fSubGroup},
                                      {"Caption", &Records::fCaption},
                                      reports::RowField("Detail", commsDetail)})) {
  // A record without a sub-group prints straight under its group heading.
  on("GroupHeader2", platform::report::SectionEvent::Format, [this] {
    // Runs on every format of the section, so visibility follows the current row. A sub-group of
    // blanks only counts as empty.
    section("GroupHeader2").setVisible(!trimBlanks(fields().value("SubGroup").toString()).empty());
  });
  // Every page header refreshes the page-number label through the shared listing frame.
  on("PageHeader", platform::report::SectionEvent::Format, [this] { ListingPageHeader(*this); });
}

void rptComms::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  const bool japanese = fp.Japanese();
  // Every listed heading is bold unless the job is Japanese. lblPageNumberCaption has no size, so
  // it keeps its layout size.
  reports::ApplyLanguageFonts(*this,
                              std::vector<reports::HeadingFont>{{"lblHeading", 18.0},
                                                                {"fldSection", 18.0},
                                                                {"fldGroup", 18.0},
                                                                {"fldSubGroup", 10.0},
                                                                {"lblPageNumberCaption", std::nullopt}},
                              japanese);
  // These sizes are set after the language step and are not touched by fitting, because the spec
  // lists no detail-font sections.
  control("fldCaption").font().size = 10;
  control("fldValue").font().size = 10;
  // No width sections are listed, so store_ receives no widths here. Line2 and Line3 are stretched
  // only after every control is scaled.
  reports::FitSpec spec;
  spec.sections = {"PageHeader",   "GroupHeader1", "GroupHeader2", "Detail",
                   "GroupFooter2", "GroupFooter1", "PageFooter"};
  spec.fontName = fp.FontName();
  spec.fullWidthLines = {"Line2", "Line3"};
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  // Captions come last, matched by tag in PageHeader only. A failure to open the head set is
  // passed over.
  reports::ApplyTaggedCaptions(*this, {{[] { return fileProcessor().OpenCommsHead(); }, {"PageHeader"}}});
}

// Each record gives one ScreenBuffer field, taken from fBuffer.
rptTessil::rptTessil()
    : RowReport(platform::report::layouts::rptTessil,
                reports::UnboundRows([] { return fileProcessor().OpenTessil(); },
                                     {{"ScreenBuffer", &Records::fBuffer}})) {}

void rptTessil::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  // The page only: the screen lines keep their designed place and size.
  reports::RunStore unused;
  // The empty spec lists no sections or lines, so only orientation, paper, margins and print width
  // change. The returned ratio and the throwaway store are not used.
  reports::FitLayoutToPage(*this, pageSetup(), reports::FitSpec{}, unused);
  platform::report::Control& buffer = control("fldBuffer");
  const std::string face = fp.FontName();
  // An empty job font name leaves the layout's face. Japanese jobs also clear bold on the buffer
  // field.
  if (!face.empty()) buffer.font().name = face;
  if (fp.Japanese()) buffer.font().bold = false;
}

// Builds a fresh instance for each admin id. Any other id returns nullptr, which callers have to
// check.
ReportRef createAdminReport(ReportId id) {
  switch (id) {
    case ReportId::rptSetupInfo:
      return std::make_shared<rptSetupInfo>();
    case ReportId::rptComms:
      return std::make_shared<rptComms>();
    case ReportId::rptTessil:
      return std::make_shared<rptTessil>();
    default:
      return nullptr;
  }
}

}  // namespace talvik
