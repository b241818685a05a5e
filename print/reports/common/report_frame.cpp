// The frame of a row report: row fields and unbound rows.
#include "print/reports/common/report_frame.h"

#include "platform/report/formats.h"

namespace talvik::reports {

using platform::report::Control;
using platform::report::Report;
using platform::report::Twips;

namespace {

// Rounds half to even; for example, 2.5 gives 2 and 3.5 gives 4.
Twips whole(double v) {
  return static_cast<Twips>(platform::report::roundHalfEven(v));
}

}  // namespace

// Reads the member as stored, through the pointer-to-member.
RowField::RowField(std::string fieldName, std::string Records::*member)
    : name(std::move(fieldName)), value([member](const Records& rs) { return rs.*member; }) {}

RowField::RowField(std::string fieldName, std::function<std::string(const Records&)> read)
    : name(std::move(fieldName)), value(std::move(read)) {}

UnboundRows::UnboundRows(std::function<Records()> open, std::vector<RowField> fields)
    : open_(std::move(open)), fields_(std::move(fields)) {}

// Opens the set and registers every field name in order. It must run before FetchData, which reads
// rs_.
void UnboundRows::DataInitialize(Report& rpt) {
  rs_ = open_();
  for (const RowField& f : fields_) rpt.fields().add(f.name);
}

// Each call fills all fields from the current record and then advances. At the end it only sets
// eof and leaves the fields holding the last row.
void UnboundRows::FetchData(Report& rpt, bool& eof) {
  if (rs_.eof()) {
    eof = true;
    return;
  }
  eof = false;
  for (const RowField& f : fields_) rpt.fields().set(f.name, f.value(rs_));
  rs_.MoveNext();
}

RowReport::RowReport(const platform::report::EmbeddedLayout& layout, UnboundRows rows, DetailText detail)
    : Report(layout), rows_(std::move(rows)), detail_(detail) {}

RowReport::RowReport(std::shared_ptr<const platform::report::LayoutDefinition> layout, UnboundRows rows,
                     DetailText detail)
    : Report(std::move(layout)), rows_(std::move(rows)), detail_(detail) {}

// Rows are initialized first. With DetailText::Grows, word-wrapped text fields of Detail may grow,
// and other controls are untouched.
void RowReport::ActiveReport_DataInitialize() {
  rows_.DataInitialize(*this);
  if (detail_ != DetailText::Grows) return;
  platform::report::Section* rows = findSection("Detail");
  if (!rows) return;
  for (const auto& c : rows->controls()) {
    if (c->kind() == platform::report::ControlKind::TextField && c->wordWrap()) c->setCanGrow(true);
  }
}

// Canvas width minus both margins, rounded half to even.
Twips framedWidth(Report& rpt) {
  return whole(static_cast<double>(rpt.canvas().width()) - rpt.leftMargin() - rpt.rightMargin());
}

void PageHeaderFrame(Report& rpt, const PageFrame& frame) {
  const Twips w = framedWidth(rpt);
  if (!frame.box.empty()) {
    Control& box = rpt.control(frame.box);
    box.setLeft(0);
    box.setWidth(w + frame.spanExtra);
    // The box reaches down to 50 twips above the top of the reference control.
    if (!frame.boxReference.empty()) box.setHeight(rpt.control(frame.boxReference).top() - box.top() - 50);
  }
  for (const std::string& name : frame.spanned) {
    Control& c = rpt.control(name);
    c.setLeft(0);
    c.setWidth(w + frame.spanExtra);
  }
  if (!frame.dateField.empty())
    rpt.control(frame.dateField).setText(platform::report::formatNow("dd/mm/yyyy"));
  if (!frame.timeField.empty()) rpt.control(frame.timeField).setText(platform::report::formatNow("hh:mm:ss"));
}

// The column box starts at the left margin. It begins just below the lowest column-heading bottom,
// measured from the top margin. Its height is the paper height minus both margins and the page
// header and footer heights.
void PageFooterFrame(Report& rpt, const PageFrame& frame) {
  const Twips w = framedWidth(rpt);
  if (!frame.columnHeadings.empty()) {
    const Twips x = whole(rpt.leftMargin());
    const Twips h =
        whole(static_cast<double>(rpt.printer().paperHeight()) - rpt.section("PageFooter").height() -
              rpt.section("PageHeader").height() - rpt.topMargin() - rpt.bottomMargin());
    Twips e = 0;
    for (const std::string& name : frame.columnHeadings) {
      const Control& c = rpt.control(name);
      const double b = static_cast<double>(c.top()) + c.height();
      // e holds the lowest heading bottom, rounded, starting from 0. With bottoms 400.5 and 612.3,
      // e ends at 612.
      if (b > e) e = whole(b);
    }
    const Twips y = whole(static_cast<double>(rpt.topMargin()) + e);
    rpt.canvas().drawRect(x, y, w, h);
  }
  for (const std::string& name : frame.footerLines) {
    Control& line = rpt.control(name);
    line.setX1(0);
    line.setX2(w);
  }
  // The footer label takes the header label's width, whatever that is at this moment.
  if (frame.footerLabelFollowsHeader) rpt.control("lblFooter").setWidth(rpt.control("lblHeader").width());
  if (!frame.pageNumberField.empty())
    rpt.control(frame.pageNumberField).setText(std::to_string(rpt.pageNumber()));
}

}  // namespace talvik::reports
