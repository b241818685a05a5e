// Feeds arbitrary bytes to the print-file reader as a deciphered file and reads every section and setting.
// Overflow errors at the line store's and the pairs' limits are the expected outcome; anything else fails.

#include <cstddef>
#include <cstdint>
#include <string>

#include "print/printfile/errors.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file.h"
#include "print/printfile/records.h"

namespace {

void readAll(talvik::clsFileProcessor& fp) {
  using talvik::Records;
  Records sets[] = {fp.OpenOrderRecords(), fp.OpenVINpricelist(),   fp.OpenPrintTypes(),
                    fp.OpenGroupRecords(), fp.OpenReportCaptions(), fp.OpenPricing(),
                    fp.OpenSystemInfo(),   fp.OpenComments(),       fp.OpenTessil(),
                    fp.OpenLexicon()};
  for (Records& rs : sets) {
    for (rs.MoveFirst(); !rs.eof(); rs.MoveNext()) {
      try {
        rs.GetPrice("01");
        rs.GetEuroPrice("02");
        rs.GetTaxRates("00");
      } catch (const talvik::OverflowError&) {
      }
    }
  }
  fp.PrintType();
  fp.PrintPreview();
  fp.PriceLevel();
  fp.Franchise();
  fp.Japanese();
  fp.DisplayPageSetup();
  fp.EmailServerPort();
  fp.FormName();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    talvik::releaseFileProcessor();
    talvik::storePrintFileText(text, "WINDOWS-1252");
    readAll(talvik::fileProcessor());
  } catch (const talvik::OverflowError&) {
  }
  return 0;
}
