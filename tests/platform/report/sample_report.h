/*
 * Builds a test report pair on the banded engine. SampleReport runs a grouped listing over
 * in-memory Row values and logs every event with its page number into log; ChildReport is the
 * sub-report that the detail section attaches when childRows is above zero, and it logs into the
 * same vector. Each class parses its JSON layout once into a function-local static and shares it
 * across instances. The engine calls ReportStart, DataInitialize and then FetchData until eof,
 * while ResetState zeroes the row cursor. Public fields let a test steer the child and the
 * handling of the page-too-small error before a run.
 */
#pragma once

// A small banded report for the engine tests: page header with a canvas frame, one group level, a detail with
// a growing note and an optional sub-report, a page footer with page number, page count and a running count.

#include <string>
#include <vector>

#include "platform/report/report.h"

namespace sample {

// One source row: grp drives the group level, item and note fill the detail, and Amount is derived
// from the row's position instead.
struct Row {
  std::string grp;
  std::string item;
  std::string note;
};

// Paper 12240 x 7200 with 720 margins: printable height 5760; header 600 + footer 400 leave 4760 for the
// body.
inline const char* const kLayout = R"({
  "printWidth": 10800, "margins": [720, 720, 720, 720], "documentName": "Sample",
  "font": {"name": "Arial", "size": 10},
  "sections": [
    {"name": "PageHeader", "kind": "pageHeader", "height": 600, "controls": [
      {"name": "lblTitle", "kind": "label", "rect": [0, 100, 6000, 300], "text": "Sample Listing", "tag": "Title",
       "font": {"size": 12, "bold": true}},
      {"name": "fldTime", "kind": "field", "rect": [8000, 100, 2800, 300], "align": "right"}
    ]},
    {"name": "GroupHeader1", "kind": "groupHeader", "height": 300, "groupKey": "Grp", "controls": [
      {"name": "fldGrp", "kind": "field", "rect": [0, 0, 4000, 300], "dataField": "Grp", "font": {"bold": true}}
    ]},
    {"name": "Detail", "kind": "detail", "height": 300, "controls": [
      {"name": "fldItem", "kind": "field", "rect": [200, 0, 3000, 300], "dataField": "Item"},
      {"name": "fldNote", "kind": "field", "rect": [3300, 0, 4000, 300], "dataField": "Note"},
      {"name": "fldAmount", "kind": "field", "rect": [8000, 0, 2800, 300], "dataField": "Amount",
       "align": "right", "format": "#,##0.00"},
      {"name": "subList", "kind": "subreport", "rect": [200, 300, 10000, 0], "visible": true}
    ]},
    {"name": "GroupFooter1", "kind": "groupFooter", "height": 300, "controls": [
      {"name": "lblGrpEnd", "kind": "label", "rect": [0, 0, 2000, 300], "text": "End of"},
      {"name": "fldGrpEnd", "kind": "field", "rect": [2000, 0, 4000, 300], "dataField": "Grp"}
    ]},
    {"name": "PageFooter", "kind": "pageFooter", "height": 400, "controls": [
      {"name": "LineFooter", "kind": "line", "line": [0, 20, 1000, 20]},
      {"name": "lblCount", "kind": "field", "rect": [0, 50, 3000, 300]},
      {"name": "lblPageNo", "kind": "field", "rect": [5000, 50, 600, 300], "summary": "pageNumber", "align": "right"},
      {"name": "lblOf", "kind": "label", "rect": [5600, 50, 400, 300], "text": "of", "align": "center"},
      {"name": "lblPages", "kind": "field", "rect": [6000, 50, 600, 300], "summary": "pageCount"},
      {"name": "fldNote", "kind": "field", "rect": [7000, 50, 3800, 300], "canGrow": true}
    ]}
  ]
})";

// Child list: a heading per run and one line per row.
inline const char* const kChildLayout = R"({
  "printWidth": 10000, "documentName": "Child", "font": {"name": "Arial", "size": 9},
  "sections": [
    {"name": "PageHeader", "kind": "pageHeader", "height": 500, "controls": [
      {"name": "lblIgnored", "kind": "label", "rect": [0, 0, 3000, 300], "text": "never printed"}
    ]},
    {"name": "GroupHeader1", "kind": "groupHeader", "height": 250, "controls": [
      {"name": "lblHead", "kind": "label", "rect": [0, 0, 3000, 250], "text": "Codes"}
    ]},
    {"name": "Detail", "kind": "detail", "height": 250, "controls": [
      {"name": "fldCode", "kind": "field", "rect": [100, 0, 3000, 250], "dataField": "Code"}
    ]},
    {"name": "GroupFooter1", "kind": "groupFooter", "height": 100}
  ]
})";

// Yields codes C1 to Cn, one per row; with closeItself it cancels in DataInitialize before the
// Code field exists.
class ChildReport : public platform::report::Report {
 public:
  // log points at the parent's vector and is not owned, so it must outlive the child.
  ChildReport(int rows, std::vector<std::string>* log, bool closeItself = false, bool repeatHeading = false)
      : Report(layoutOf(repeatHeading)), rows_(rows), log_(log), close_(closeItself) {}

  // Both variants are parsed once. The repeating one is kChildLayout with "repeat": true inserted
  // after the group header's kind, so the key must match the layout text exactly for find to
  // locate it.
  static std::shared_ptr<const platform::report::LayoutDefinition> layoutOf(bool repeatHeading) {
    static auto plain = platform::report::LayoutDefinition::parse(kChildLayout, "Child");
    static auto repeating = [] {
      std::string text = kChildLayout;
      const std::string key = R"("name": "GroupHeader1", "kind": "groupHeader",)";
      // For example, the header entry becomes "name": "GroupHeader1", "kind": "groupHeader",
      // "repeat": true, followed by the original height.
      text.replace(text.find(key), key.size(), key + R"( "repeat": true,)");
      return platform::report::LayoutDefinition::parse(text, "ChildRepeating");
    }();
    return repeatHeading ? repeating : plain;
  }

 protected:
  void ActiveReport_ReportStart() override { log_->push_back("child ReportStart"); }
  void ActiveReport_DataInitialize() override {
    log_->push_back("child DataInitialize");
    // Returning here skips the field setup, so a cancelled child never declares Code.
    if (close_) {
      cancel();
      return;
    }
    fields().add("Code");
  }
  void ActiveReport_FetchData(bool& eof) override {
    // With rows 2: the first fetch sets C1, the second sets C2, and the third reports eof.
    eof = next_ >= rows_;
    if (!eof) fields().set("Code", "C" + std::to_string(++next_));
  }
  void ResetState() override { next_ = 0; }

 private:
  int rows_;
  std::vector<std::string>* log_;
  bool close_;
  int next_ = 0;
};

// Grouped listing over rows_; its section handlers log each event and keep the running line count
// that the page footer prints.
class SampleReport : public platform::report::Report {
 public:
  explicit SampleReport(std::vector<Row> rows) : Report(layoutDef()), rows_(std::move(rows)) {
    using platform::report::SectionEvent;
    // Matches the paper noted above kLayout: 7200 high with 720 margins leaves 5760 for the page.
    printer().setPaperDimensions(12240, 7200);
    on("PageHeader", SectionEvent::Format, [this] { note("PageHeader.Format"); });
    on("PageHeader", SectionEvent::BeforePrint, [this] {
      note("PageHeader.BeforePrint");
      canvas().setForeColor(0x0000FF);
      // A 10-twip high bar 550 below the top margin, across the width between the left and right
      // margins.
      canvas().drawRect(leftMargin(), topMargin() + 550, canvas().width() - leftMargin() - rightMargin(), 10);
    });
    on("GroupHeader1", SectionEvent::Format,
       [this] { note("GroupHeader1.Format " + fields().value("Grp").toString()); });
    on("GroupFooter1", SectionEvent::Format,
       [this] { note("GroupFooter1.Format " + control("fldGrpEnd").text()); });
    on("Detail", SectionEvent::Format, [this] {
      note("Detail.Format " + fields().value("Item").toString());
      // Running count of formatted details; the footer shows it as "Lines N" at BeforePrint, so it
      // reflects the details formatted so far.
      ++formatted;
      // A fresh child is attached on every detail format, so each detail runs its own child
      // starting again from C1.
      if (childRows > 0) {
        control("subList").setSubReport(
            std::make_shared<ChildReport>(childRows, &log, childCloses, childRepeats));
      }
    });
    on("Detail", SectionEvent::BeforePrint,
       [this] { note("Detail.BeforePrint " + fields().value("Item").toString()); });
    on("Detail", SectionEvent::AfterPrint, [this] { note("Detail.AfterPrint"); });
    on("PageFooter", SectionEvent::Format, [this] { note("PageFooter.Format"); });
    on("PageFooter", SectionEvent::BeforePrint, [this] {
      note("PageFooter.BeforePrint");
      control("lblCount").setText("Lines " + std::to_string(formatted));
    });
  }

  // Parsed once on first use; every SampleReport shares this definition.
  static std::shared_ptr<const platform::report::LayoutDefinition> layoutDef() {
    static auto def = platform::report::LayoutDefinition::parse(kLayout, "Sample");
    return def;
  }

  std::vector<std::string> log;
  int formatted = 0;
  int childRows = 0;
  bool childCloses = false;
  bool childRepeats = false;
  std::string startNote;  // put into the footer note at report start (too long: error 2019)
  // Used only for the page-too-small error: whether to empty startNote, what to put in
  // cancelDisplay, and whether to call Restart.
  bool clearNoteOnError = true;
  bool restartOnError = true;
  bool cancelDisplay = true;
  std::vector<int> errors;
  std::function<void()> onStart;

 protected:
  void ActiveReport_ReportStart() override {
    log.push_back("ReportStart");
    printer().setStartSetting(1);
    // The footer's fldNote can grow, so a long startNote makes the footer taller than the page
    // allows.
    control("PageFooter", "fldNote").setText(startNote);
    if (onStart) onStart();
  }
  void ActiveReport_DataInitialize() override {
    log.push_back("DataInitialize");
    fields().add("Grp");
    fields().add("Item");
    fields().add("Note");
    fields().add("Amount");
  }
  void ActiveReport_FetchData(bool& eof) override {
    // next_ counts the rows handed out; eof once it reaches the end of rows_.
    eof = next_ >= rows_.size();
    if (eof) {
      log.push_back("Fetch EOF");
      return;
    }
    const Row& r = rows_[next_++];
    fields().set("grp", r.grp);  // names match without case
    fields().set("Item", r.item);
    fields().set("Note", r.note);
    // Amount comes from the row's position: row 1 gives "1000.5", row 3 gives "3000.5"; the layout
    // formats it as #,##0.00.
    fields().set("Amount", std::to_string(next_ * 1000) + ".5");
    log.push_back("Fetch " + r.item);
  }
  void ActiveReport_PageStart() override { note("PageStart"); }
  // Every error is logged and kept in errors; only the page-too-small error gets the note, display
  // and restart handling.
  void ActiveReport_Error(platform::report::ErrorEvent& e) override {
    log.push_back("Error " + std::to_string(e.number));
    errors.push_back(e.number);
    if (e.number == platform::report::errors::kPageTooSmall) {
      // Clearing startNote means a restarted run writes an empty footer note at ReportStart.
      if (clearNoteOnError) startNote.clear();
      e.cancelDisplay = cancelDisplay;
      if (restartOnError) Restart();
    }
  }
  void ResetState() override {
    next_ = 0;
    formatted = 0;
  }

 private:
  // Both Detail and PageFooter have a control named fldNote, so this overload names the section
  // explicitly.
  platform::report::Control& control(std::string_view section, std::string_view name) {
    return Report::section(section).control(name);
  }
  using Report::control;
  // Tags each entry with the current page, for example "PageStart p1".
  void note(const std::string& what) { log.push_back(what + " p" + std::to_string(pageNumber())); }

  std::vector<Row> rows_;
  std::size_t next_ = 0;
};

// Item numbers run across groups: rows(2, 3) gives Group A with Items 1 to 3 and Group B with
// Items 4 to 6, all with empty notes.
inline std::vector<Row> rows(int groups, int perGroup) {
  std::vector<Row> out;
  for (int g = 0; g < groups; ++g) {
    for (int i = 0; i < perGroup; ++i) {
      out.push_back({"Group " + std::string(1, static_cast<char>('A' + g)),
                     "Item " + std::to_string(g * perGroup + i + 1), ""});
    }
  }
  return out;
}

}  // namespace sample
