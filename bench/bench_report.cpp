// A banded report (page header and footer, one group level, an 8-field detail line) over 1,000 and 10,000
// rows: layout pages/s (run to display list) and PDF pages/s (display list to QPdfWriter), on one thread.
// Peer: QTextDocument laying out and printing the same rows as an HTML table to PDF. Peak memory is taken
// from a fresh process per row count (this program re-run with --memory N).

#include <unistd.h>

#include <QPdfWriter>
#include <QTextDocument>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/banded_report.h"
#include "bench/support/bench_support.h"
#include "platform/report/formats.h"
#include "platform/report/outputs.h"
#include "platform/report/report.h"

namespace {

using benchreport::BenchReport;
using benchreport::makeRows;
using benchreport::Row;
using benchsupport::measureMemory;
using benchsupport::now;
using benchsupport::timeIt;

// Builds the peer's input: one header row, then a bold group row across all 8 columns each time
// f[0] differs from the previous row's, then one cell per detail field. A key that comes back
// after another key opens a second group row. grp starts empty, so the first row opens a group
// unless its own f[0] is empty.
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
    // f[0] is the group key, so the detail line takes f[1] to f[8], matching the eight header
    // cells.
    for (int i = 1; i < 9; ++i) html += "<td>" + r.f[i] + "</td>";
    html += "</tr>";
  }
  return html + "</table></body></html>";
}

// Child mode, reached through measureMemory: one layout and one PDF write, then the peak memory is
// printed with the page count. The PDF name carries the process id so that two runs cannot share a
// file. Returns 1 when the run or the write fails.
int memoryRun(int rows) {
  std::vector<Row> data = makeRows(rows);
  BenchReport r(data);
  platform::report::RunResult res = r.run();
  std::string pdf =
      std::filesystem::temp_directory_path() / ("bench_report_mem_" + std::to_string(getpid()) + ".pdf");
  // The && means writePdf is not called when the run itself failed.
  bool ok = res.ok && platform::report::writePdf(r.document(), pdf);
  std::filesystem::remove(pdf);
  benchsupport::printPeakMemory(res.pageCount);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchreport::startGui();
  // startGui comes before this check, so the --memory child sets up the same GUI state as the
  // timed run.
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) return memoryRun(std::atoi(argv[2]));
  std::printf("report engine benchmark (one thread)\n");
  std::string pdf =
      std::filesystem::temp_directory_path() / ("bench_report_" + std::to_string(getpid()) + ".pdf");
  double layoutRate10k = 0, pdfRate10k = 0;
  for (int rows : {1000, 10000}) {
    std::vector<Row> data = makeRows(rows);
    BenchReport r(data);
    int pages = 0;
    // The PDF is timed afterwards from r.document(), so both rates come from the one layout
    // counted here.
    double tLayout = timeIt([&] { pages = benchreport::runPages(r); });
    double tPdf = timeIt([&] {
      // Exiting stops the program before it can print a rate for a write that failed.
      if (!platform::report::writePdf(r.document(), pdf)) std::exit(1);
    });
    // The size read here is that of the last file written by the timed lambda.
    auto size = std::filesystem::file_size(pdf);

    QTextDocument doc;
    QString html = QString::fromStdString(htmlOf(data));
    int peerPages = 0;
    // The peer is timed once with now(), not through timeIt, and its time covers HTML parsing,
    // layout and printing together.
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
    // For example, 200 pages with tLayout 0.05 s and tPdf 0.5 s give 4,000 layout pages/s and 400
    // PDF pages/s.
    double layoutRate = pages / tLayout, pdfRate = pages / tPdf, peerRate = peerPages / tPeer;
    std::printf("rows %6d: %4d pages  layout %8.0f pages/s (%.1f ms)  PDF %6.0f pages/s (%.1f ms, %.1f MB)\n",
                rows, pages, layoutRate, tLayout * 1e3, pdfRate, tPdf * 1e3, static_cast<double>(size) / 1e6);
    // The combined rate is 200 / 0.55 ≈ 364 pages/s, so a peer at 100 pages/s gives a ratio of
    // 3.64.
    std::printf(
        "            peer QTextDocument HTML table to PDF: %d pages, %.0f pages/s; ratio layout+PDF vs peer "
        "%.2fx\n",
        peerPages, peerRate, (pages / (tLayout + tPdf)) / peerRate);
    // Only the 10,000-row rates are kept for the goals line.
    if (rows == 10000) {
      layoutRate10k = layoutRate;
      pdfRate10k = pdfRate;
    }
  }
  std::filesystem::remove(pdf);
  long kb1 = 0, kb10 = 0;
  int p1 = 0, p10 = 0;
  // Each call re-runs this program with --memory, and both must succeed. The divisor 9 comes from
  // the 9,000 rows between the two counts: 20,480 KiB and 38,912 KiB print 20.0 MB, 38.0 MB and
  // 2.00 MB.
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
