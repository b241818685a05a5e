// The comments and fax form: vehicle and error blocks.
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/reports/notes/notes_reports.h"
#include "rptComments_layout.h"
#include "sRptErrors_layout.h"
#include "sRptVehicle_layout.h"
#include "sRptVersion_layout.h"

namespace talvik {

namespace {

// The caption source of the three blocks and the form. It is handed to the tagged-caption step as
// a function, not as an opened set.
Records captions() {
  return fileProcessor().OpenCandI();
}

// Every section of the form and its blocks, so the page fit and the caption steps reach all of
// them.
const std::vector<std::string> kAllSections = {"PageHeader", "GroupHeader1", "Detail", "GroupFooter1",
                                               "PageFooter"};

// The start steps of the three blocks: one heading, the fit over every section, captions by tag.
void blockStart(platform::report::Report& rpt, const char* heading, std::vector<std::string> lines,
                std::vector<std::string> captionSections, reports::RunStore& store) {
  clsFileProcessor& fp = fileProcessor();
  rpt.printer().setStartSetting(1);
  // The block's single heading gets a 13-point size. The print file's Japanese flag is passed on
  // so the step can choose the language font.
  reports::ApplyLanguageFonts(rpt, std::vector<reports::HeadingFont>{{heading, 13.0}}, fp.Japanese());
  reports::FitSpec spec;
  spec.sections = kAllSections;
  spec.fontName = fp.FontName();
  // The lines the caller names go to the fit as full-width lines; the vehicle and error blocks
  // both pass Line3.
  spec.fullWidthLines = std::move(lines);
  reports::FitLayoutToPage(rpt, pageSetup(), spec, store);
  // Tagged captions from the caption section reach only the sections the caller lists; both row
  // blocks list their group header and footer.
  reports::ApplyTaggedCaptions(rpt, {{captions, std::move(captionSections)}});
}

}  // namespace

std::string commentsText(const std::string& caption, Records lines) {
  std::string text = caption;
  // Example: caption "Notes:" with lines "A" and "B" gives "Notes:A\rB\r". An empty set leaves
  // just the caption.
  for (lines.MoveFirst(); !lines.eof(); lines.MoveNext()) {
    text += lines.fComments;
    text += '\r';
  }
  return text;
}

// Each vehicle-details record fills the unbound fields Caption and Detail. The set is opened when
// the rows initialise, not when the block is built.
sRptVehicle::sRptVehicle()
    : RowReport(platform::report::layouts::sRptVehicle,
                reports::UnboundRows([] { return fileProcessor().OpenVehicleDetails(); },
                                     {{"Caption", &Records::fCaption}, {"Detail", &Records::fDetail}})) {}

void sRptVehicle::ActiveReport_ReportStart() {
  // Only the heading fldHDetails gets the heading size here.
  blockStart(*this, "fldHDetails", {"Line3"}, {"GroupHeader1", "GroupFooter1"}, store_);
}

// One unbound field, Error, per record of the errors section.
sRptErrors::sRptErrors()
    : RowReport(
          platform::report::layouts::sRptErrors,
          reports::UnboundRows([] { return fileProcessor().OpenErrors(); }, {{"Error", &Records::fError}})) {}

void sRptErrors::ActiveReport_ReportStart() {
  blockStart(*this, "fldHErrors", {"Line3"}, {"GroupHeader1", "GroupFooter1"}, store_);
}

// The version block has no unbound rows; it shows its layout's controls with captions only.
sRptVersion::sRptVersion() : Report(platform::report::layouts::sRptVersion) {}

void sRptVersion::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  reports::ApplyLanguageFonts(*this, std::vector<reports::HeadingFont>{{"fldVersionHeader", 13.0}},
                              fp.Japanese());
  reports::FitSpec spec;
  spec.sections = kAllSections;
  spec.fontName = fp.FontName();
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  // Unlike the row blocks, its captions come from the report captions section, and only into
  // GroupHeader1.
  reports::ApplyTaggedCaptions(*this,
                               {{[] { return fileProcessor().OpenReportCaptions(); }, {"GroupHeader1"}}});
}

rptComments::rptComments() : Report(platform::report::layouts::rptComments) {
  // Both format handlers are bound once per object; the start steps below run again on every run.
  on("GroupHeader1", platform::report::SectionEvent::Format, [this] { GroupHeader1_Format(); });
  on("PageHeader", platform::report::SectionEvent::Format, [this] { PageHeader_Format(); });
}

void rptComments::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  const bool japanese = fp.Japanese();
  reports::ApplyLanguageFonts(*this,
                              std::vector<reports::HeadingFont>{{"fldFaxHeading", 16.0},
                                                                {"fldHeading", 15.0},
                                                                {"fldHTo", 13.0},
                                                                {"fldHfrom", 13.0},
                                                                {"fldHFranchise", 13.0},
                                                                {"fldHComments", 13.0}},
                              japanese);
  // A second pass gives the language font to plain controls that take no heading size.
  reports::ApplyLanguageFonts(*this, std::vector<std::string>{"lblPageNumberCaption", "fldTo", "fldTo1"},
                              japanese);
  // The vehicle and error blocks are attached with a true last value. For the version block that
  // value follows WithVersionDetails from the print file.
  reports::AttachSubReports(
      *this, {{"subVehicle", nullptr, [] { return std::make_shared<sRptVehicle>(); }, std::nullopt, true},
              {"subErrors", nullptr, [] { return std::make_shared<sRptErrors>(); }, std::nullopt, true},
              {"subVersion", nullptr, [] { return std::make_shared<sRptVersion>(); }, std::nullopt,
               fp.WithVersionDetails()}});
  reports::FitSpec spec;
  spec.sections = kAllSections;
  spec.fontName = fp.FontName();
  // All six rules of the form are fitted as full-width lines.
  spec.fullWidthLines = {"Line1", "Line2", "Line3", "Line4", "Line5", "Line6"};
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  // This must come before the caption value is stored below, since that value is the caption text
  // this step writes into fldComments.
  reports::ApplyTaggedCaptions(*this, {{captions, {"PageHeader", "GroupHeader1"}}});
  // The caption value the comment lines follow, kept so that every format starts from it.
  store_.setValue("Comments", control("fldComments").text());
}

void rptComments::GroupHeader1_Format() {
  // Each format rebuilds the text from the stored caption, so a repeated format of the group
  // header does not append the comment lines a second time.
  control("fldComments").setText(commentsText(store_.value("Comments"), fileProcessor().OpenComments()));
}

void rptComments::PageHeader_Format() {
  reports::PageFrame frame;
  // The form has no header box and no spanned controls. Only the date field and the frame's
  // default time field are filled.
  frame.box.clear();
  frame.spanned.clear();
  frame.dateField = "fldDate";
  reports::PageHeaderFrame(*this, frame);
  // The page number is written here, in the header's format, rather than through the frame's
  // footer field.
  control("lblPageNo").setText(std::to_string(pageNumber()));
}

}  // namespace talvik
