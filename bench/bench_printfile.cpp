// Reads a print file of 32,000 ORDERRECORDS lines (about 20 MB) into the line store and a record set, and
// compares the time with `wc -l` on the same file. Prints MB/s, the ratio and the peak memory of one parse.
// A record's fields are filled when it is visited; one line shows the cost of visiting every record.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/decipher/decipher.h"
#include "print/printfile/errors.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file.h"
#include "print/printfile/records.h"

namespace fs = std::filesystem;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string readAll(const fs::path& p) {
  std::string data(fs::file_size(p), '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

void writeAll(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// Each line names about half of the 85 fields, a different half on alternate lines, so every field appears.
// With `accentEvery` > 0, every such line's description holds a windows-1252 accented letter.
std::string makePrintFile(int lines, int accentEvery = 0) {
  std::string text = "<METADATA>\r\nPRINTTYPE=ORDER\r\nPRINTPREVIEW=0\r\n</METADATA>\r\n<ORDERRECORDS>\r\n";
  text.reserve(static_cast<std::size_t>(lines) * 660);
  for (int n = 0; n < lines; ++n) {
    for (int f = n % 2; f < talvik::Records::kFieldCount; f += 2) {
      std::string_view name = talvik::Records::fieldName(f).substr(1);
      text.append(name).push_back('=');
      if (name == "Description") {
        text += (accentEvery > 0 && n % accentEvery == 0 ? "PLAQUETTES AVANT \xC9TRIER "
                                                         : "BRAKE PAD SET FRONT ") +
                std::to_string(n);
      } else if (name == "Prices" || name == "EuroPrices") {
        text += "112.50&101.25&95.00&0.00&88.10";
      } else {
        text += std::to_string((n * 31 + f * 7) % 100000);
      }
      text.push_back('|');
    }
    text += "\r\n";
  }
  text += "</ORDERRECORDS>\r\n";
  return text;
}

std::int32_t parse(std::string raw) {
  talvik::releaseFileProcessor();
  talvik::storePrintFileText(std::move(raw), "WINDOWS-1252");
  return talvik::fileProcessor().OpenOrderRecords().RecordCount();
}

std::int32_t decipherAndParse(const fs::path& enc, std::int32_t key) {
  platform::decipher::Result r = platform::decipher::decipherFile(enc, key);
  if (!r.ok) return -1;
  talvik::releaseFileProcessor();
  talvik::storePrintFileText(std::move(r.data), "WINDOWS-1252");
  return talvik::fileProcessor().OpenOrderRecords().RecordCount();
}

template <typename F>
double best(int runs, F&& f) {
  double b = 1e9;
  for (int i = 0; i < runs; ++i) {
    double t = now();
    f();
    b = std::min(b, now() - t);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 32000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strncmp(argv[i], "--lines=", 8)) lines = std::atoi(argv[i] + 8);
    if (!std::strncmp(argv[i], "--peak=", 7)) {
      // Child mode: one run, then the growth of the resident set's high-water mark in KiB.
      long before = statusKb("VmRSS:");
      decipherAndParse(argv[i] + 7, 4711);
      std::printf("%ld\n", statusKb("VmHWM:") - before);
      return 0;
    }
  }
  char tmpl[] = "/tmp/bench_printfile.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path plain = dir / "job.txt";
  const fs::path enc = dir / "job.enc";
  const std::int32_t key = 4711;
  {
    std::string text = makePrintFile(lines);
    writeAll(plain, text);
    writeAll(enc, platform::decipher::encipherBuffer(text, key));
  }
  const double mb = static_cast<double>(fs::file_size(plain)) / 1e6;
  std::printf("print file: %d ORDERRECORDS lines, %.1f MB\n", lines, mb);

  const std::string wc = "wc -l '" + plain.string() + "' > /dev/null";
  const double tWc = best(5, [&] {
    if (std::system(wc.c_str()) != 0) std::fprintf(stderr, "wc failed\n");
  });

  std::int32_t records = 0;
  const std::string text = readAll(plain);
  const double tStore = best(5, [&] { talvik::storePrintFileText(text, "WINDOWS-1252"); });
  const std::string accented = makePrintFile(lines, 10);
  const double tAccented = best(5, [&] { talvik::storePrintFileText(accented, "WINDOWS-1252"); });
  const double tRecords =
      best(5, [&] { records = talvik::fileProcessor().OpenOrderRecords().RecordCount(); });
  // Records are filled from their lines when visited: reading every record of the set costs this much more.
  std::size_t seen = 0;
  const double tWalk = best(5, [&] {
    for (talvik::Records rs = talvik::fileProcessor().OpenOrderRecords(); !rs.eof(); rs.MoveNext()) {
      seen += rs.fDescription.size() + rs.fBookCode.size();
    }
  });
  const double tParse = best(5, [&] { records = parse(readAll(plain)); });
  const double tFull = best(5, [&] { decipherAndParse(enc, key); });

  std::printf("wc -l                      %8.1f ms  %8.1f MB/s\n", tWc * 1e3, mb / tWc);
  std::printf("  line store only          %8.1f ms  %8.1f MB/s\n", tStore * 1e3, mb / tStore);
  std::printf("  line store, 1 in 10 accented %4.1f ms  %8.1f MB/s\n", tAccented * 1e3,
              static_cast<double>(accented.size()) / 1e6 / tAccented);
  std::printf("  record set only          %8.1f ms  %8.1f MB/s\n", tRecords * 1e3, mb / tRecords);
  std::printf("  record set, every record  %8.1f ms  %8.1f MB/s  (%zu bytes seen)\n", tWalk * 1e3, mb / tWalk,
              seen);
  std::printf("read + parse + records     %8.1f ms  %8.1f MB/s  (%d records)  ratio to wc -l %.2fx\n",
              tParse * 1e3, mb / tParse, records, tParse / tWc);
  std::printf("decipher + parse + records %8.1f ms  %8.1f MB/s  ratio to wc -l %.2fx\n", tFull * 1e3,
              mb / tFull, tFull / tWc);

  // Peak memory of one deciphered run, measured in a fresh process of this program.
  {
    const std::string self = fs::read_symlink("/proc/self/exe");
    const std::string cmd = "'" + self + "' --peak='" + enc.string() + "'";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      long grownKb = 0;
      if (std::fscanf(p, "%ld", &grownKb) == 1) {
        double peakMb = static_cast<double>(grownKb) * 1024 / 1e6;
        std::printf("peak memory of one run     %8.1f MB  = %.2fx the file size\n", peakMb, peakMb / mb);
      }
      pclose(p);
    }
  }

  // Past the line store's limit: a clear error, never a crash.
  try {
    parse(makePrintFile(talvik::DataSource::kMaxLines));
    std::printf("over the limit: no error (unexpected)\n");
  } catch (const talvik::OverflowError& e) {
    std::printf("over the limit: %s\n", e.what());
  }
  fs::remove_all(dir);
  return 0;
}
