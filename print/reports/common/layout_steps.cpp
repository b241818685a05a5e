// Layout steps all reports share: language fonts, fitting the layout to the page.
#include "print/reports/common/layout_steps.h"

#include "platform/text/text.h"
#include "print/core/doc_setup.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/printfile/print_text.h"

namespace talvik::reports {

using platform::report::Control;
using platform::report::Report;
using platform::report::Twips;

// Looks up the width stored for this control's address. Without one, it returns the control's
// current width.
platform::report::Twips RunStore::width(const platform::report::Control& c) const {
  auto it = widths_.find(&c);
  return it == widths_.end() ? c.width() : it->second;
}

// A key that was never set gives an empty string.
std::string RunStore::value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

platform::report::Twips mmToTwips(double mm) {
  // 1440 twips per inch over 25.4 mm per inch, so 25.4 mm gives 1440.
  return static_cast<Twips>(mm / 25.4 * 1440.0);
}

// Bold is written on every listed control, true or false, so Japanese jobs also clear bold the
// layout had. A size is written only when one is given.
void ApplyLanguageFonts(Report& rpt, const std::vector<HeadingFont>& headings, bool japanese) {
  for (const HeadingFont& h : headings) {
    Control& c = rpt.control(h.control);
    c.font().bold = !japanese;
    if (h.size) c.font().size = *h.size;
  }
}

void ApplyLanguageFonts(Report& rpt, const std::vector<std::string>& headings, bool japanese) {
  for (const std::string& name : headings) rpt.control(name).font().bold = !japanese;
}

namespace {

// Section names are compared case-insensitively.
bool listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (platform::text::equalsIgnoreCase(n, name)) return true;
  }
  return false;
}

}  // namespace

float FitLayoutToPage(Report& rpt, const clsPageSetup& page, const FitSpec& spec, RunStore& store) {
  // The designed width is read before the page geometry changes, so k measures the growth from the
  // layout as stored.
  const float oldWidth = static_cast<float>(platform::report::roundHalfEven(rpt.printWidth()));
  // A setup orientation of 1 passes as 1; any other value becomes 2.
  rpt.printer().setOrientation(page.Orientation() == 1 ? 1 : 2);
  // The page setup's paper is the default printer's, which may be a sheet of its own (user-defined).
  rpt.printer().setPrinters(services().printers);
  rpt.printer().setPaperSize(static_cast<std::int16_t>(page.Papersize()));
  rpt.setLeftMargin(mmToTwips(page.Left()));
  rpt.setRightMargin(mmToTwips(page.Right()));
  rpt.setBottomMargin(mmToTwips(page.Bottom()));
  rpt.setTopMargin(mmToTwips(page.Top()));
  const float paper = rpt.printer().paperWidth();
  const float inner = paper - rpt.leftMargin();
  // Print width is the paper width minus both margins.
  rpt.setPrintWidth(inner - rpt.rightMargin());
  // With an old width of 10000 and a new one of 11000, k is 0.1, and each width and left below
  // grows by 1.1 times. An old width of 0 gives k 0, so nothing scales.
  const float k = oldWidth > 0 ? (rpt.printWidth() - oldWidth) / oldWidth : 0.0f;

  for (const std::string& sectionName : spec.sections) {
    platform::report::Section* section = rpt.findSection(sectionName);
    if (!section) continue;
    const bool keepWidth = listed(spec.widthSections, sectionName);
    const bool detailFont = listed(spec.detailFontSections, sectionName);
    for (const auto& cp : section->controls()) {
      Control& c = *cp;
      if (c.kind() == platform::report::ControlKind::Line) continue;  // placed by the page events
      // Width and left each sit in their own guard, so a failing setter stops neither the other
      // nor the later steps.
      skipFailure([&] { c.setWidth(c.width() * k + c.width()); });
      skipFailure([&] { c.setLeft(c.left() * k + c.left()); });
      // The width stored is the already scaled one.
      if (keepWidth) skipFailure([&] { store.setWidth(c, c.width()); });
      if (detailFont) {
        skipFailure([&] {
          // A size of 9 with adjustment -2 becomes 7. With adjustment -10 the result is -1, so the
          // size stays 9.
          double size = c.font().size + spec.detailFontAdjustment;
          // A size the engine cannot print keeps the old one.
          if (size > 0) c.font().size = size;
        });
      }
      if (!spec.fontName.empty()) skipFailure([&] { c.font().name = spec.fontName; });
    }
  }
  // Runs after the scaling, so X2 is the new print width.
  for (const std::string& name : spec.fullWidthLines) {
    skipFailure([&] {
      Control& line = rpt.control(name);
      line.setX1(0);
      line.setX2(rpt.printWidth());
    });
  }
  for (const FitSpec::ShownIf& pair : spec.hiddenUnless) {
    // A true setting leaves the controls as they are; it does not show them.
    if (pair.setting) continue;
    for (const std::string& name : pair.controls) skipFailure([&] { rpt.control(name).setVisible(false); });
  }
  return k;
}

namespace {

// An empty tag gives an empty key. Any other tag gives its text, upper-cased.
std::string tagKey(const platform::report::Value& tag) {
  if (tag.isEmpty()) return {};
  return platform::text::asciiUpper(tag.toString());
}

}  // namespace

void applyTaggedValue(Report& rpt, const std::vector<std::string>& sections, std::string_view key,
                      const std::string& value) {
  // An empty key matches nothing.
  if (key.empty()) return;
  const std::string wanted = platform::text::asciiUpper(key);
  for (const std::string& sectionName : sections) {
    platform::report::Section* section = rpt.findSection(sectionName);
    if (!section) continue;
    for (const auto& cp : section->controls()) {
      Control& c = *cp;
      const std::string tag = tagKey(c.tag());
      // Both sides are upper-cased, so the match ignores ASCII case.
      if (tag.empty() || tag != wanted) continue;
      c.trySet("Text", value);
      c.trySet("Caption", value);
    }
  }
}

void applyCaptionRecords(Report& rpt, Records& rs, const std::vector<std::string>& sections,
                         const std::function<std::string(const std::string&)>& transform) {
  // Consumes the set up to eof. A later record with the same tag overwrites an earlier value.
  for (; !rs.eof(); rs.MoveNext())
    applyTaggedValue(rpt, sections, rs.fTag, transform ? transform(rs.fValue) : rs.fValue);
}

void ApplyTaggedCaptions(Report& rpt, const std::vector<CaptionSource>& sources) {
  for (const CaptionSource& src : sources) {
    // Each source has its own guard. A failure stops only that source, and values it already
    // applied stay.
    skipFailure([&] {
      Records rs = src.open();
      applyCaptionRecords(rpt, rs, src.sections, src.transform);
    });
  }
}

namespace {

// Alignment goes left first, then right, then centre; with none set, the layout alignment stays.
// An empty font name or a size of 0 or less keeps the layout's value, while bold and italic are
// always written.
void applyLine(Control& c, bool show, const std::string& font, std::int16_t size, bool bold, bool italic,
               bool left, bool right, bool centre, const std::string& text) {
  c.setVisible(show);
  if (!font.empty()) c.font().name = font;
  if (size > 0) c.font().size = size;
  c.font().bold = bold;
  c.font().italic = italic;
  if (left) {
    c.setAlignment(platform::report::Alignment::Left);
  } else if (right) {
    c.setAlignment(platform::report::Alignment::Right);
  } else if (centre) {
    c.setAlignment(platform::report::Alignment::Center);
  }
  c.setText(text);
}

}  // namespace

// A layout without either label skips that line.
void ApplyHeaderFooterPrefs(Report& rpt, const clsDocSetup& p) {
  if (Control* h = rpt.findControl("lblHeader")) {
    applyLine(*h, p.ShowHeader() != 0, p.HeaderFont(), p.HeaderSize(), p.HeaderBold() != 0,
              p.HeaderItalic() != 0, p.HeaderLeftAlign() != 0, p.HeaderRightAlign() != 0,
              p.HeaderCenterAlign() != 0, p.HeaderText());
  }
  if (Control* f = rpt.findControl("lblFooter")) {
    applyLine(*f, p.ShowFooter() != 0, p.FooterFont(), p.FooterSize(), p.FooterBold() != 0,
              p.FooterItalic() != 0, p.FooterLeftAlign() != 0, p.FooterRightAlign() != 0,
              p.FooterCenterAlign() != 0, p.FooterText());
  }
}

// A set attachIf decides alone, and open is not called. With neither attachIf nor open, the
// sub-report is not attached.
bool attachDecision(const SubReportEntry& e) {
  if (e.attachIf) return *e.attachIf;
  return e.open && e.open().RecordCount() > 0;
}

// The report type is set before the instance is placed in its control, and afterAttach runs only
// after that.
void AttachSubReports(Report& rpt, const std::vector<SubReportEntry>& entries) {
  for (const SubReportEntry& e : entries) {
    if (!attachDecision(e)) continue;
    std::shared_ptr<Report> sub = e.create();
    if (e.reportType) sub->setMember("ReportType", *e.reportType);
    rpt.control(e.control).setSubReport(sub);
    if (e.afterAttach) e.afterAttach(*sub);
  }
}

}  // namespace talvik::reports
