/*
 * Builds a grouped parts listing for the report benchmarks and the helpers that run it. kLayout is
 * a JSON layout parsed once into a shared definition, and makeRows fabricates the rows in memory.
 * BenchReport binds the two: it declares nine fields when data is initialised and copies one Row
 * into them per fetch until the rows run out, while a Format handler stamps the time into the page
 * header. startGui must come before any report is built or run, so that the engine has a Qt
 * application to draw with.
 */
#pragma once

// The banded report the report benchmarks measure: page header and footer, one group level every 25 rows and
// an 8-field detail line, over rows generated in memory. bench_report compares it with QTextDocument; the
// catalogue-list benchmark runs it beside rptSuper as the engine's own yardstick. Below it, the start of Qt
// and the checked run the three report benchmarks share.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/report/fonts.h"
#include "platform/report/formats.h"
#include "platform/report/report.h"

namespace benchreport {

// Groups break on the Grp field and each detail field sits under the header label of the same
// column, h1 over f1 up to h8 over f8. fldTime has no dataField and is filled by the page-header
// handler. lblPageNo and lblPages take the engine's pageNumber and pageCount summaries.
inline const char* const kLayout = R"({
  "printWidth": 10466, "margins": [720, 720, 720, 720], "documentName": "Bench",
  "font": {"name": "Arial", "size": 8},
  "sections": [
    {"name": "PageHeader", "kind": "pageHeader", "height": 900, "controls": [
      {"name": "lblTitle", "kind": "label", "rect": [0, 0, 6000, 350], "text": "Parts listing", "font": {"size": 12, "bold": true}},
      {"name": "fldTime", "kind": "field", "rect": [8000, 0, 2466, 300], "align": "right"},
      {"name": "h1", "kind": "label", "rect": [0, 600, 1200, 240], "text": "Part", "font": {"bold": true}},
      {"name": "h2", "kind": "label", "rect": [1250, 600, 3000, 240], "text": "Description", "font": {"bold": true}},
      {"name": "h3", "kind": "label", "rect": [4300, 600, 600, 240], "text": "Qty", "align": "right", "font": {"bold": true}},
      {"name": "h4", "kind": "label", "rect": [5000, 600, 900, 240], "text": "Vehicle", "font": {"bold": true}},
      {"name": "h5", "kind": "label", "rect": [6000, 600, 500, 240], "text": "Cat", "font": {"bold": true}},
      {"name": "h6", "kind": "label", "rect": [6600, 600, 1200, 240], "text": "Unit", "align": "right", "font": {"bold": true}},
      {"name": "h7", "kind": "label", "rect": [7900, 600, 1200, 240], "text": "Price", "align": "right", "font": {"bold": true}},
      {"name": "h8", "kind": "label", "rect": [9200, 600, 1266, 240], "text": "Stock", "align": "right", "font": {"bold": true}},
      {"name": "Line1", "kind": "line", "line": [0, 870, 10466, 870]}
    ]},
    {"name": "GroupHeader1", "kind": "groupHeader", "height": 300, "groupKey": "Grp", "controls": [
      {"name": "fldGrp", "kind": "field", "rect": [0, 30, 6000, 240], "dataField": "Grp", "font": {"bold": true}}
    ]},
    {"name": "Detail", "kind": "detail", "height": 240, "controls": [
      {"name": "f1", "kind": "field", "rect": [0, 0, 1200, 240], "dataField": "Part"},
      {"name": "f2", "kind": "field", "rect": [1250, 0, 3000, 240], "dataField": "Description"},
      {"name": "f3", "kind": "field", "rect": [4300, 0, 600, 240], "dataField": "Qty", "align": "right"},
      {"name": "f4", "kind": "field", "rect": [5000, 0, 900, 240], "dataField": "Vehicle"},
      {"name": "f5", "kind": "field", "rect": [6000, 0, 500, 240], "dataField": "Cat"},
      {"name": "f6", "kind": "field", "rect": [6600, 0, 1200, 240], "dataField": "Unit", "align": "right", "format": "#,##0.00"},
      {"name": "f7", "kind": "field", "rect": [7900, 0, 1200, 240], "dataField": "Price", "align": "right", "format": "#,##0.00"},
      {"name": "f8", "kind": "field", "rect": [9200, 0, 1266, 240], "dataField": "Stock", "align": "right"}
    ]},
    {"name": "GroupFooter1", "kind": "groupFooter", "height": 300, "controls": [
      {"name": "lblEnd", "kind": "label", "rect": [6600, 30, 2500, 240], "text": "Group total", "align": "right"},
      {"name": "fldSum", "kind": "field", "rect": [9200, 30, 1266, 240], "align": "right"}
    ]},
    {"name": "PageFooter", "kind": "pageFooter", "height": 500, "controls": [
      {"name": "LineFooter", "kind": "line", "line": [0, 30, 10466, 30]},
      {"name": "lblCompany", "kind": "label", "rect": [0, 100, 5000, 240], "text": "Company Name Goes Here"},
      {"name": "lblPageNo", "kind": "field", "rect": [8000, 100, 1000, 240], "summary": "pageNumber", "align": "right"},
      {"name": "lblPages", "kind": "field", "rect": [9100, 100, 1366, 240], "summary": "pageCount"}
    ]}
  ]
})";

// Fields in the order Grp, Part, Description, Qty, Vehicle, Cat, Unit, Price, Stock, which is the
// order FetchData copies them by index.
struct Row {
  std::string f[9];
};

// Every value follows from the row index alone, so equal n gives equal data each time. For
// example, i = 27 gives Group 2, part 100189, Spark plug, iridium, Qty 1, VX27, C, Unit 37.25,
// Price 37.75, Stock 27. n = 0 gives an empty vector.
inline std::vector<Row> makeRows(int n) {
  static const char* const names[] = {"Brake pad set, front", "Oil filter",      "Wiper blade 600 mm",
                                      "Spark plug, iridium",  "Timing belt kit", "Air filter element"};
  std::vector<Row> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Row& r = rows[static_cast<std::size_t>(i)];
    // The group key changes at i = 25, 50 and so on, so each group holds 25 rows and only the last
    // one may hold fewer.
    r.f[0] = "Group " + std::to_string(i / 25 + 1);
    r.f[1] = std::to_string(100000 + i * 7);
    r.f[2] = names[i % 6];
    r.f[3] = std::to_string(i % 9 + 1);
    r.f[4] = "VX" + std::to_string(i % 40);
    r.f[5] = std::string(1, static_cast<char>('A' + i % 5));
    r.f[6] = std::to_string(10 + i % 500) + ".25";
    // The integer part of Unit times Qty, with ".75" appended as text rather than computed: i = 30
    // gives 40 * 4, which is 160.75.
    r.f[7] = std::to_string((10 + i % 500) * (i % 9 + 1)) + ".75";
    r.f[8] = std::to_string(i % 37);
  }
  return rows;
}

// Keeps a reference to the rows, so the vector must outlive the report.
class BenchReport : public platform::report::Report {
 public:
  explicit BenchReport(const std::vector<Row>& rows) : Report(layout()), rows_(rows) {
    // The handler captures this and sets the time text each time the page header is formatted, so
    // every page shows its own time.
    on("PageHeader", platform::report::SectionEvent::Format,
       [this] { section("PageHeader").control("fldTime").setText(platform::report::formatNow("hh:mm:ss")); });
  }
  // The function-local static parses the layout on the first call only, and every BenchReport
  // shares that one definition.
  static std::shared_ptr<const platform::report::LayoutDefinition> layout() {
    static auto def = platform::report::LayoutDefinition::parse(kLayout, "Bench");
    return def;
  }

 protected:
  void ActiveReport_DataInitialize() override {
    // These names must match the names FetchData sets and the Row order.
    for (const char* n : {"Grp", "Part", "Description", "Qty", "Vehicle", "Cat", "Unit", "Price", "Stock"}) {
      fields().add(n);
    }
  }
  void ActiveReport_FetchData(bool& eof) override {
    // next_ is the cursor into rows_. eof is raised once every row has been handed out, and no
    // field is touched on that call.
    eof = next_ >= rows_.size();
    if (eof) return;
    static const char* const names[] = {"Grp", "Part", "Description", "Qty",  "Vehicle",
                                        "Cat", "Unit", "Price",       "Stock"};
    const Row& r = rows_[next_++];
    for (int i = 0; i < 9; ++i) fields().set(names[i], r.f[i]);
  }
  // Rewinds the cursor so that fetching starts again at the first row.
  void ResetState() override { next_ = 0; }

 private:
  const std::vector<Row>& rows_;
  std::size_t next_ = 0;
};

// Qt offscreen unless a display is there, and the application the engine draws with.
inline void startGui() {
  // Forces the offscreen platform only when neither an X11 nor a Wayland display is set. The
  // overwrite flag replaces any QT_QPA_PLATFORM already in the environment.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  platform::report::ensureGuiApplication();
}

// One run of a report to its display list; the page count. A failed run ends the program: its figures would
// mean nothing.
inline int runPages(platform::report::Report& r) {
  platform::report::RunResult res = r.run();
  if (!res.ok) {
    std::fprintf(stderr, "run failed: %s\n", res.errorText.c_str());
    std::exit(1);
  }
  return res.pageCount;
}

}  // namespace benchreport
