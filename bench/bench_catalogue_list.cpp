// The supersession list rptSuper over 20,000 SUPERRECORDS lines (print file in the line store, record set,
// prices at a level, column set, page frame) against the engine's banded report over 20,000 rows, in the same
// run: layout pages/s (run to display list), PDF pages/s (display list to QPdfWriter) and rows/s, on one
// thread. Peak memory comes from fresh processes (this program re-run with --memory N) at 5,000, 10,000 and
// 20,000 lines, to show that it grows linearly with the rows.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/support/banded_report.h"
#include "bench/support/bench_support.h"
#include "bench/support/print_job.h"
#include "platform/report/outputs.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/reports/vehicle/vehicle_reports.h"

namespace {

using benchsupport::measureMemory;
using benchsupport::timeIt;

// Builds a print file with CRLF line ends and '|'-separated fields. Row 0, for example, is KEY=0,
// GROUP=G0, NUMBER=15208-100000, QTY=1, "Brake pad set, front", MODELCODES=RZ0,
// PRICES=1&10.25&0.5&4, NOTE=!, plus CATTYPE=3. The group changes every 25 rows, so 20,000 rows
// make 800 groups, and every tenth row has a NOTE of "!".
std::string superJob(int rows, const std::string& prefs) {
  static const char* const names[] = {"Brake pad set, front", "Oil filter",      "Wiper blade 600 mm",
                                      "Spark plug, iridium",  "Timing belt kit", "Air filter element"};
  std::string t =
      "<METADATA>\r\nPRINTTYPE=SUPERWINDOW\r\nSHOWGROUP=TRUE\r\nFONTNAME=Liberation Sans\r\nPRINTPREF=" +
      prefs +
      "\r\n</METADATA>\r\n<REPORTCAPTIONS>\r\nsection=Supersession 15208\r\nCompany=Harbour Motors Ltd\r\n"
      "</REPORTCAPTIONS>\r\n<CUSTOMER>\r\nCustomerName=Ada Lovelace\r\n</CUSTOMER>\r\n<SUPERRECORDS>\r\n";
  for (int i = 0; i < rows; ++i) {
    t += "KEY=" + std::to_string(i % 99) + "|GROUP=G" + std::to_string(i / 25) + "|NUMBER=15208-" +
         std::to_string(100000 + i * 7) + "|QTY=" + std::to_string(i % 9 + 1) +
         "|DESCRIPTION=" + names[i % 6] + "|HAND=L|MODELCODES=RZ" + std::to_string(i % 40) +
         "|SS=Y|FROM=2001|TO=2009|PRICES=1&" + std::to_string(10 + i % 500) + ".25&" + std::to_string(i % 7) +
         ".5&4|NOTE=" + (i % 10 ? "" : "!") + "|" + (i == 0 ? "CATTYPE=3|" : "") + "\r\n";
  }
  return t + "</SUPERRECORDS>\r\nEND\r\n";
}

// The job, with a preview that shows price level "Cost".
struct Job : benchreport::PrintJob {
  explicit Job(int rows) : PrintJob("bench_catalogue") {
    // Sets the preview's shown pricing and the selected price level before the print file is
    // stored.
    windows.preview_.shownPricing = "Cost" + std::string(80, ' ') + "PRICE3";
    talvik::SelectedPriceLevel = 2;
    store(superJob(rows, (dir / "prefs.dat").string()));
    talvik::pageSetup().setOrientation(2);
  }
};

// Used by each fresh process: one run and one PDF, then its peak memory is printed along with the
// page count. The exit status is 1 when the run or the PDF failed.
int memoryRun(int rows) {
  Job job(rows);
  talvik::rptSuper r(talvik::SuperRows::Supersessions);
  platform::report::RunResult res = r.run();
  const auto pdf = job.dir / "mem.pdf";
  const bool ok = res.ok && platform::report::writePdf(r.document(), pdf);
  benchsupport::printPeakMemory(res.pageCount);
  return ok ? 0 : 1;
}

struct Rates {
  int pages = 0;
  double layout = 0, pdf = 0;  // seconds per run
};

template <typename R>
Rates measure(R& r, const std::filesystem::path& pdf) {
  Rates m;
  // `m.pages` is set inside the timed lambda. The PDF step then writes the document this run
  // built, so it must come after the layout step.
  m.layout = timeIt([&] { m.pages = benchreport::runPages(r); });
  m.pdf = timeIt([&] {
    if (!platform::report::writePdf(r.document(), pdf)) std::exit(1);
  });
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  benchreport::startGui();
  // This path is taken by the child processes that measureMemory starts from argv[0], and it
  // returns before any timing.
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) return memoryRun(std::atoi(argv[2]));

  constexpr int kRows = 20000;
  std::printf("catalogue list benchmark (one thread): rptSuper vs the banded report, %d rows each\n", kRows);
  Rates ours, peer;
  {
    // The scope releases the rptSuper job and report before the banded report is built, so the two
    // runs do not share memory.
    Job job(kRows);
    talvik::rptSuper r(talvik::SuperRows::Supersessions);
    ours = measure(r, job.dir / "super.pdf");
  }
  {
    std::vector<benchreport::Row> rows = benchreport::makeRows(kRows);
    benchreport::BenchReport r(rows);
    const auto pdf =
        std::filesystem::temp_directory_path() / ("bench_banded_" + std::to_string(getpid()) + ".pdf");
    peer = measure(r, pdf);
    std::filesystem::remove(pdf);
  }
  auto line = [](const char* name, const Rates& m) {
    std::printf("%-16s %5d pages  layout %7.0f pages/s %8.0f rows/s (%.0f ms)  PDF %6.0f pages/s (%.0f ms)\n",
                name, m.pages, m.pages / m.layout, kRows / m.layout, m.layout * 1e3, m.pages / m.pdf,
                m.pdf * 1e3);
  };
  line("rptSuper", ours);
  line("banded report", peer);
  // Rates are taken over layout plus PDF time together; the goal counts as met when rptSuper
  // reaches at least half the banded report's rows/s.
  const double oursRows = kRows / (ours.layout + ours.pdf), peerRows = kRows / (peer.layout + peer.pdf);
  const double oursPages = ours.pages / (ours.layout + ours.pdf),
               peerPages = peer.pages / (peer.layout + peer.pdf);
  std::printf(
      "ratio rptSuper / banded, layout + PDF: rows/s %.2fx, pages/s %.2fx (goal: within 2x, >= 0.50x: %s)\n",
      oursRows / peerRows, oursPages / peerPages, oursRows / peerRows >= 0.5 ? "met" : "MISSED");

  long kb[3] = {};
  int pages[3] = {};
  const int counts[3] = {5000, 10000, 20000};
  bool ok = true;
  // `ok &&` stops at the first failed measurement, and then no memory line is printed.
  for (int i = 0; i < 3; ++i) ok = ok && measureMemory(argv[0], counts[i], &kb[i], &pages[i]);
  if (ok) {
    // g1 is MB per 1,000 rows between 5,000 and 10,000 lines, and g2 between 10,000 and 20,000.
    // For example, 100,000, 150,000 and 250,000 KB give about 9.77 MB for both, which counts as
    // linear because g2 <= g1 * 1.5 + 0.1.
    const double g1 = (kb[1] - kb[0]) / 1024.0 / 5.0, g2 = (kb[2] - kb[1]) / 1024.0 / 10.0;
    std::printf(
        "peak memory (layout + PDF, fresh process): 5,000 %.1f MB, 10,000 %.1f MB, 20,000 %.1f MB; "
        "growth per 1,000 rows %.2f MB then %.2f MB (%s)\n",
        kb[0] / 1024.0, kb[1] / 1024.0, kb[2] / 1024.0, g1, g2,
        g2 <= g1 * 1.5 + 0.1 ? "linear" : "NOT linear");
  }
  return 0;
}
