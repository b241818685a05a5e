#pragma once

// The row and page handlers the catalogue reports share: unbound rows pulled from one record set of the print
// file, and the page frame of the letter-style reports (a header box across the print width, a rectangle
// round the body below the column headings, the footer rule and the page number). Each report passes its own
// lists; nothing here holds state between runs beyond the record set of the run in progress.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/report/report.h"
#include "print/printfile/records.h"

namespace talvik::reports {

// One unbound report field and the text it takes from the current record.
struct RowField {
  RowField(std::string fieldName, std::string Records::*member);
  RowField(std::string fieldName, std::function<std::string(const Records&)> read);

  std::string name;
  std::function<std::string(const Records&)> value;
};

// The unbound-row pattern: ActiveReport_DataInitialize opens the report's one section reader and adds the
// field names in order; ActiveReport_FetchData delivers one record per call, then moves on. An empty set
// (also a section missing from the print file) ends the rows at the first call.
class UnboundRows {
 public:
  UnboundRows(std::function<Records()> open, std::vector<RowField> fields);

  void DataInitialize(platform::report::Report& rpt);
  void FetchData(platform::report::Report& rpt, bool& eof);
  // Releases the set (the end of a run).
  void reset() { rs_ = Records(); }
  const Records& records() const { return rs_; }

 private:
  std::function<Records()> open_;
  std::vector<RowField> fields_;
  Records rs_;
};

// How a row's text fields take a text longer than their column: cut at the field's height as designed, or
// wrapped in full, the row growing to hold it (rows below move down and break onto the next page whole).
enum class DetailText { Designed, Grows };

// A report whose rows are unbound rows: the data events go to them, and the end of a run releases their set.
// With DetailText::Grows every wrapping text field of the Detail section grows, once the start-up steps have
// set its width and font.
class RowReport : public platform::report::Report {
 protected:
  RowReport(const platform::report::EmbeddedLayout& layout, UnboundRows rows,
            DetailText detail = DetailText::Designed);
  RowReport(std::shared_ptr<const platform::report::LayoutDefinition> layout, UnboundRows rows,
            DetailText detail = DetailText::Designed);

  void ActiveReport_DataInitialize() override;
  void ActiveReport_FetchData(bool& eof) override { rows_.FetchData(*this, eof); }
  void ResetState() override { rows_.reset(); }

  UnboundRows rows_;

 private:
  DetailText detail_;
};

// What one report's page handlers touch. Lengths are twips; W is the page canvas width less both margins,
// made whole.
struct PageFrame {
  // Header: the box gets Left 0 and Width W + spanExtra, and, when a reference control is named, Height :=
  // that control's Top - the box's Top - 50. An empty name: no box.
  std::string box = "BoxHeader";
  std::string boxReference;
  platform::report::Twips spanExtra = 0;
  // Controls that span the page: Left 0, Width W + spanExtra.
  std::vector<std::string> spanned = {"lblHeader", "lblFooter"};
  // Fields that show the date ("dd/mm/yyyy") and the time ("hh:mm:ss") each page was laid out; empty: none.
  std::string dateField;
  std::string timeField = "fldTime";

  // Footer: the body rectangle starts at the top margin plus the lowest bottom of these headings (hidden
  // ones included) and is as tall as the paper less both section heights and both margins; none: no
  // rectangle.
  std::vector<std::string> columnHeadings;
  // Rules that span the page: X1 0, X2 W.
  std::vector<std::string> footerLines = {"LineFooter"};
  // lblFooter takes lblHeader's width.
  bool footerLabelFollowsHeader = true;
  // The field that shows the page number, set in the page footer; empty: the report sets it elsewhere.
  std::string pageNumberField;
};

// Page header, before print.
void PageHeaderFrame(platform::report::Report& rpt, const PageFrame& frame);
// Page footer, before print.
void PageFooterFrame(platform::report::Report& rpt, const PageFrame& frame);

// The page canvas width less both margins, made whole.
platform::report::Twips framedWidth(platform::report::Report& rpt);

}  // namespace talvik::reports
