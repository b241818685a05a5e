/*
 * Builds order print files and preference records in memory, and gives each test a fresh report
 * environment. OrderLine renders one order record as a pipe-separated KEY=VALUE row. OrderJob
 * gathers rows into tagged sections and renders the whole file, ending in END. writePrefs writes a
 * binary preference record from a Prefs value. OrderTest::load names that preference file in the
 * job metadata, writes the preferences, stores the file text and activates its print type. A test
 * therefore builds a job, calls load, sets the price level and then runs a report.
 */
#pragma once

// Print files for the order printouts, written as the catalogue writes them, and the services a report run
// needs (the test printer back end, a preference file).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/printing/printer_system.h"
#include "platform/report/outputs.h"
#include "platform/system/code_page.h"
#include "print/core/doc_setup.h"
#include "print/core/job_dispatch.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file.h"
#include "tests/support/private_env.h"

namespace talvik::testing {

struct OrderLine {
  // The defaults give a plain part line: type 0, quantity 1 and five '&'-separated price levels. A
  // test sets only the fields it checks.
  std::string type = "0";
  std::string qty = "1";
  std::string part = "P-1";
  std::string description = "Part";
  std::string vehicle;
  std::string cat;
  std::string prices = "10.00&20.00&30.00&40.00&50.00";
  std::string euroPrices;
  std::string extra;  // more KEY=VALUE| pairs

  // Fields always appear in this fixed order, and empty ones still appear as KEY=. extra is
  // appended raw after the last separator, so it must bring its own '|' terminators.
  std::string line() const {
    return "TYPE=" + type + "|QTY=" + qty + "|FINISCODE=" + part + "|DESCRIPTION=" + description +
           "|VEHICLE=" + vehicle + "|CAT=" + cat + "|PRICES=" + prices + "|EUROPRICES=" + euroPrices + "|" +
           extra;
  }
};

struct OrderJob {
  // Assigning a new list replaces both defaults. load appends PRINTPREF to whichever list is in
  // place.
  std::vector<std::string> metadata = {"PRINTTYPE=ORDER", "PRINTPREVIEW=0"};
  std::vector<std::string> captions;
  std::vector<std::string> dealer;
  std::vector<std::string> customer;
  std::vector<std::string> vidbox;
  // Tests that need the euro location push a row onto this list, and one later pops it off again.
  std::vector<std::string> pricing = {"PRICE1=Retail", "PRICE2=Trade", "PRICE3=Cost", "LEVELPRICE=1"};
  std::vector<std::string> printTypes = {"DESCRIPTION=Order|PRINTTYPE=ORDER|"};
  std::vector<std::string> lexicon;
  std::vector<OrderLine> lines;

  std::string text() const {
    std::string t;
    // Each non-empty list becomes a tagged block with CRLF line ends. An empty list emits nothing,
    // not even the tags.
    auto section = [&](const char* name, const std::vector<std::string>& rows) {
      if (rows.empty()) return;
      t += std::string("<") + name + ">\r\n";
      for (const auto& r : rows) t += r + "\r\n";
      t += std::string("</") + name + ">\r\n";
    };
    section("METADATA", metadata);
    section("REPORTCAPTIONS", captions);
    section("DEALER", dealer);
    section("CUSTOMER", customer);
    section("VIDBOX", vidbox);
    section("PRICING", pricing);
    section("PRINTTYPES", printTypes);
    section("LEXICON", lexicon);
    // Records are rendered last. The file ends with END even when every section is empty.
    std::vector<std::string> rows;
    for (const auto& l : lines) rows.push_back(l.line());
    section("ORDERRECORDS", rows);
    return t + "END\r\n";
  }
};

// Values a test can set. writePrefs maps them into the binary record, and an empty header or
// footer switches that block off.
struct Prefs {
  bool showUnitPrice = true;
  bool hidePartNo = false;
  bool hideDealer = false;
  std::string header;
  std::string footer;
  int headerSize = 12;
  int footerSize = 9;
};

inline void writePrefs(const std::filesystem::path& file, const Prefs& p) {
  // Starting from the record defaults means every field not set below keeps its default value.
  PrintPrefRecord r = PrintPrefRecord::defaults("", platform::system::kDefaultCodePage);
  using R = PrintPrefRecord;
  r.setInt16At(R::kShowUnitPrice, p.showUnitPrice ? 1 : 0);
  r.setInt16At(R::kHidePartNo, p.hidePartNo ? 1 : 0);
  r.setInt16At(R::kHideDealer, p.hideDealer ? 1 : 0);
  // Header and footer switches, texts and sizes sit at offsets inside the order block. A switch is
  // 1 only for non-empty text; for example, header "ACME ORDER" sets the flag to 1 and writes the
  // text at the fixed width.
  r.setInt16At(R::kOrderBlock + R::kShowHeader, p.header.empty() ? 0 : 1);
  r.setTextAt(R::kOrderBlock + R::kHeaderText, R::kTextWidth, p.header, platform::system::kDefaultCodePage);
  // Sizes are narrowed to 16 bits; the defaults 12 and 9 fit easily.
  r.setInt16At(R::kOrderBlock + R::kHeaderSize, static_cast<std::int16_t>(p.headerSize));
  r.setInt16At(R::kOrderBlock + R::kShowFooter, p.footer.empty() ? 0 : 1);
  r.setTextAt(R::kOrderBlock + R::kFooterText, R::kTextWidth, p.footer, platform::system::kDefaultCodePage);
  r.setInt16At(R::kOrderBlock + R::kFooterSize, static_cast<std::int16_t>(p.footerSize));
  // The whole record is written as raw bytes to the test's preference path.
  testsupport::writeFile(file, std::string(r.bytes.begin(), r.bytes.end()));
}

// Each test: a private folder, the test printer back end, fresh module state and page setup.
class OrderTest : public ::testing::Test {
 protected:
  // Printing is routed through the test back end rooted in the private folder before module state
  // and page setup are reset. This keeps an earlier test's state out.
  void SetUp() override {
    printers_ = platform::printing::makeTestPrinterSystem(dir_.path().string());
    services().printers = printers_.get();
    resetModuleState();
    releasePageSetup();
    // The path is fixed for the test, and each load rewrites this same file.
    prefFile_ = (dir_ / "prefs.dat").string();
  }
  // Releases the current report, page setup and file processor, then empties the service table so
  // it no longer holds this fixture's printer pointer.
  void TearDown() override {
    CurrentReport.reset();
    releasePageSetup();
    releaseFileProcessor();
    services() = {};
  }

  // Loads the job (naming the test's preference file) and writes the preferences; the job's print type is
  // then active, as the dispatch makes it.
  void load(OrderJob job, const Prefs& prefs = {}) {
    // The job is taken by value, so the added path leaves the caller's job untouched and the
    // caller can load it again with other preferences.
    job.metadata.push_back("PRINTPREF=" + prefFile_);
    writePrefs(prefFile_, prefs);
    // Each load starts from a released file processor before the new text is stored.
    releaseFileProcessor();
    storePrintFileText(job.text(), platform::system::kDefaultCodePage);
    // This runs only after the text is stored, so the print type can be taken from it.
    SetActivePrintTypeFromPrintFile();
  }

  // Declared before printers_, so the folder outlives the printer system that writes into it.
  testsupport::TempDir dir_;
  std::unique_ptr<platform::printing::PrinterSystem> printers_;
  std::string prefFile_;
};

}  // namespace talvik::testing
