// The catalogue notes report rptNotes over 2,000 catalogues (print file in the line store, five indexed notes
// sections, five blocks per catalogue) at 2,000 and 20,000 notes, against the engine's banded report over as
// many rows, in the same run: layout time per run and notes/s. Each block finds its notes through an index by
// catalogue, so the time grows linearly with the notes; peak memory comes from fresh processes (this program
// re-run with --memory N).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/banded_report.h"
#include "bench/support/bench_support.h"
#include "bench/support/print_job.h"
#include "print/reports/notes/notes_reports.h"

namespace {

using benchreport::runPages;
using benchsupport::timeIt;

constexpr int kCatalogues = 2000;

// CATNOTES names each of the catalogues once (a record without reference and text only names its catalogue),
// then `notes` notes are spread over the five sections and the catalogues, interleaved as a catalogue writes
// them (every section holds each catalogue's notes in several runs).
std::string notesJob(int notes) {
  static const char* const sections[] = {"CATNOTES", "SECTIONNOTES", "CALLOUTNOTES", "PARTNOTES", "VINNOTES"};
  std::string t =
      "<METADATA>\r\nPRINTTYPE=NOTES\r\nFONTNAME=Liberation Sans\r\n</METADATA>\r\n"
      "<REPORTCAPTIONS>\r\nNotes=Catalogue notes\r\n</REPORTCAPTIONS>\r\n";
  const int perSection = notes / 5;
  for (int s = 0; s < 5; ++s) {
    t += std::string("<") + sections[s] + ">\r\n";
    if (s == 0) {
      for (int c = 0; c < kCatalogues; ++c)
        t += "CAT=Catalogue " + std::to_string(c) + "|NOTEREF=|NOTETEXT=|\r\n";
    }
    for (int i = 0; i < perSection; ++i) {
      const int cat = (i * 7919 + s * 13) % kCatalogues;
      t += "CAT=Catalogue " + std::to_string(cat) + "|NOTEREF=N" + std::to_string(s) + "-" +
           std::to_string(i) +
           "|NOTETITLE=Fitting instructions|NOTETEXT=Use the new seal<CRLF>Torque to 25 Nm|NOTEUSER=jsmith|"
           "NOTEDATE=01/02/2026|\r\n";
    }
    t += std::string("</") + sections[s] + ">\r\n";
  }
  return t + "END\r\n";
}

struct Job : benchreport::PrintJob {
  explicit Job(int notes) : PrintJob("bench_notes") { store(notesJob(notes)); }
};

int memoryRun(int notes) {
  Job job(notes);
  talvik::rptNotes r;
  benchsupport::printPeakMemory(runPages(r));
  return 0;
}

bool measureMemory(const char* self, int notes, long* kb) {
  int pages = 0;
  return benchsupport::measureMemory(self, notes, kb, &pages);
}

}  // namespace

int main(int argc, char** argv) {
  benchreport::startGui();
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) return memoryRun(std::atoi(argv[2]));

  std::printf("catalogue notes benchmark (one thread): rptNotes over %d catalogues vs the banded report\n",
              kCatalogues);
  const int counts[2] = {2000, 20000};
  double ours[2] = {}, peer[2] = {};
  int pages[2] = {}, peerPages[2] = {};
  for (int i = 0; i < 2; ++i) {
    {
      Job job(counts[i]);
      talvik::rptNotes r;
      ours[i] = timeIt([&] { pages[i] = runPages(r); });
    }
    std::vector<benchreport::Row> rows = benchreport::makeRows(counts[i]);
    benchreport::BenchReport r(rows);
    peer[i] = timeIt([&] { peerPages[i] = runPages(r); });
    std::printf(
        "%6d notes: rptNotes %5d pages %7.1f ms (%6.0f notes/s, %5.0f pages/s); banded report %4d pages "
        "%6.1f ms (%6.0f rows/s, %5.0f pages/s); ratio rptNotes / banded: time %.2fx, pages/s %.2fx\n",
        counts[i], pages[i], ours[i] * 1e3, counts[i] / ours[i], pages[i] / ours[i], peerPages[i],
        peer[i] * 1e3, counts[i] / peer[i], peerPages[i] / peer[i], ours[i] / peer[i],
        (pages[i] / ours[i]) / (peerPages[i] / peer[i]));
  }
  const double growth = ours[1] / ours[0];
  std::printf("time 20,000 / 2,000 notes: %.2fx for 10x the notes (goal linear, <= 15x: %s)\n", growth,
              growth <= 15 ? "met" : "MISSED");
  long kb[2] = {};
  if (measureMemory(argv[0], counts[0], &kb[0]) && measureMemory(argv[0], counts[1], &kb[1])) {
    std::printf(
        "peak memory (fresh process): 2,000 notes %.1f MB, 20,000 notes %.1f MB; %.1f KB per added note\n",
        kb[0] / 1024.0, kb[1] / 1024.0, (kb[1] - kb[0]) / 18000.0);
  }
  return 0;
}
