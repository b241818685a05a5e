// A banded report (page header and footer, one group level, an 8-field detail line) over 1,000 and 10,000
// rows: layout pages/s (run to display list) and PDF pages/s (display list to QPdfWriter), on one thread.
// Peer: QTextDocument laying out and printing the same rows as an HTML table to PDF. Peak memory is taken
// from a fresh process per row count (this program re-run with --memory N).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPdfWriter>
#include <QTextDocument>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/report/fonts.h"
#include "platform/report/formats.h"
#include "platform/report/outputs.h"
#include "platform/report/report.h"

namespace {

const char* const kLayout = R"({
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

struct Row {
  std::string f[9];
};

std::vector<Row> makeRows(int n) {
  static const char* const names[] = {"Brake pad set, front", "Oil filter",      "Wiper blade 600 mm",
                                      "Spark plug, iridium",  "Timing belt kit", "Air filter element"};
  std::vector<Row> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Row& r = rows[static_cast<std::size_t>(i)];
    r.f[0] = "Group " + std::to_string(i / 25 + 1);
    r.f[1] = std::to_string(100000 + i * 7);
    r.f[2] = names[i % 6];
    r.f[3] = std::to_string(i % 9 + 1);
    r.f[4] = "VX" + std::to_string(i % 40);
    r.f[5] = std::string(1, static_cast<char>('A' + i % 5));
    r.f[6] = std::to_string(10 + i % 500) + ".25";
    r.f[7] = std::to_string((10 + i % 500) * (i % 9 + 1)) + ".75";
    r.f[8] = std::to_string(i % 37);
  }
  return rows;
}

class BenchReport : public report::Report {
 public:
  explicit BenchReport(const std::vector<Row>& rows) : Report(layout()), rows_(rows) {
    on("PageHeader", report::SectionEvent::Format,
       [this] { section("PageHeader").control("fldTime").setText(report::formatNow("hh:mm:ss")); });
  }
  static std::shared_ptr<const report::LayoutDefinition> layout() {
    static auto def = report::LayoutDefinition::parse(kLayout, "Bench");
    return def;
  }

 protected:
  void ActiveReport_DataInitialize() override {
    for (const char* n : {"Grp", "Part", "Description", "Qty", "Vehicle", "Cat", "Unit", "Price", "Stock"}) {
      fields().add(n);
    }
  }
  void ActiveReport_FetchData(bool& eof) override {
    eof = next_ >= rows_.size();
    if (eof) return;
    static const char* const names[] = {"Grp", "Part", "Description", "Qty",  "Vehicle",
                                        "Cat", "Unit", "Price",       "Stock"};
    const Row& r = rows_[next_++];
    for (int i = 0; i < 9; ++i) fields().set(names[i], r.f[i]);
  }
  void ResetState() override { next_ = 0; }

 private:
  const std::vector<Row>& rows_;
  std::size_t next_ = 0;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Repeats fn until at least `seconds` have passed; returns seconds per call.
template <typename F>
double timeIt(F fn, double seconds = 1.0) {
  fn();  // warm-up
  int n = 0;
  double start = now();
  double t = start;
  while (t - start < seconds || n < 3) {
    fn();
    ++n;
    t = now();
  }
  return (t - start) / n;
}

std::string htmlOf(const std::vector<Row>& rows) {
  std::string html = "<html><body style='font-family:Arial;font-size:8pt'><table width='100%' cellspacing=0>";
  html +=
      "<thead><tr><th>Part</th><th>Description</th><th>Qty</th><th>Vehicle</th><th>Cat</th><th>Unit</th>"
      "<th>Price</th><th>Stock</th></tr></thead>";
  std::string grp;
  for (const Row& r : rows) {
    if (r.f[0] != grp) {
      grp = r.f[0];
      html += "<tr><td colspan=8><b>" + grp + "</b></td></tr>";
    }
    html += "<tr>";
    for (int i = 1; i < 9; ++i) html += "<td>" + r.f[i] + "</td>";
    html += "</tr>";
  }
  return html + "</table></body></html>";
}

int memoryRun(int rows) {
  std::vector<Row> data = makeRows(rows);
  BenchReport r(data);
  report::RunResult res = r.run();
  std::string pdf =
      std::filesystem::temp_directory_path() / ("bench_report_mem_" + std::to_string(getpid()) + ".pdf");
  bool ok = res.ok && report::writePdf(r.document(), pdf);
  std::filesystem::remove(pdf);
  std::printf("%d %ld\n", res.pageCount, peakKb());
  return ok ? 0 : 1;
}

// Peak resident memory (KiB) and page count of a fresh process laying out and writing `rows` rows.
bool measureMemory(const char* self, int rows, long* kb, int* pages) {
  std::string cmd = std::string("'") + self + "' --memory " + std::to_string(rows);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  int got = std::fscanf(p, "%d %ld", pages, kb);
  return pclose(p) == 0 && got == 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) {
    report::ensureGuiApplication();
    return memoryRun(std::atoi(argv[2]));
  }
  report::ensureGuiApplication();
  std::printf("report engine benchmark (one thread)\n");
  std::string pdf =
      std::filesystem::temp_directory_path() / ("bench_report_" + std::to_string(getpid()) + ".pdf");
  double layoutRate10k = 0, pdfRate10k = 0;
  for (int rows : {1000, 10000}) {
    std::vector<Row> data = makeRows(rows);
    BenchReport r(data);
    int pages = 0;
    double tLayout = timeIt([&] {
      report::RunResult res = r.run();
      if (!res.ok) {
        std::fprintf(stderr, "run failed: %s\n", res.errorText.c_str());
        std::exit(1);
      }
      pages = res.pageCount;
    });
    double tPdf = timeIt([&] {
      if (!report::writePdf(r.document(), pdf)) std::exit(1);
    });
    auto size = std::filesystem::file_size(pdf);

    QTextDocument doc;
    QString html = QString::fromStdString(htmlOf(data));
    int peerPages = 0;
    double start = now();
    {
      doc.setHtml(html);
      doc.setPageSize(QSizeF(595 - 72, 842 - 72));  // A4 in points less half-inch margins
      QPdfWriter w(QString::fromStdString(pdf));
      w.setPageSize(QPageSize(QPageSize::A4));
      doc.print(&w);
      peerPages = doc.pageCount();
    }
    double tPeer = now() - start;
    double layoutRate = pages / tLayout, pdfRate = pages / tPdf, peerRate = peerPages / tPeer;
    std::printf("rows %6d: %4d pages  layout %8.0f pages/s (%.1f ms)  PDF %6.0f pages/s (%.1f ms, %.1f MB)\n",
                rows, pages, layoutRate, tLayout * 1e3, pdfRate, tPdf * 1e3, static_cast<double>(size) / 1e6);
    std::printf(
        "            peer QTextDocument HTML table to PDF: %d pages, %.0f pages/s; ratio layout+PDF vs peer "
        "%.2fx\n",
        peerPages, peerRate, (pages / (tLayout + tPdf)) / peerRate);
    if (rows == 10000) {
      layoutRate10k = layoutRate;
      pdfRate10k = pdfRate;
    }
  }
  std::filesystem::remove(pdf);
  long kb1 = 0, kb10 = 0;
  int p1 = 0, p10 = 0;
  if (measureMemory(argv[0], 1000, &kb1, &p1) && measureMemory(argv[0], 10000, &kb10, &p10)) {
    std::printf(
        "peak memory (layout + PDF, fresh process): 1,000 rows %.1f MB, 10,000 rows %.1f MB; "
        "growth per 1,000 rows %.2f MB\n",
        kb1 / 1024.0, kb10 / 1024.0, (kb10 - kb1) / 1024.0 / 9.0);
  }
  std::printf("goals: layout >= 2000 pages/s (%s), PDF >= 200 pages/s (%s)\n",
              layoutRate10k >= 2000 ? "met" : "MISSED", pdfRate10k >= 200 ? "met" : "MISSED");
  return 0;
}
