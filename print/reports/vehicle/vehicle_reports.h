#pragma once

// The catalogue lists of the print module: the VIN price list `rptVIN` (VINPRICELIST), the group listing
// `rptGroup` (GROUP), the supersession and search-results list `rptSuper` (SUPERWINDOW, SEARCHRESULTS) and
// the RPO code listing `rptRPOS` (RPOS). Each fits its stored layout to the job, takes its texts by tag from
// the print file and pulls its rows from one record set through the shared report steps.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/report/report.h"
#include "print/core/doc_setup.h"
#include "print/core/print_types.h"
#include "print/core/report_link.h"
#include "print/reports/common/layout_steps.h"
#include "print/reports/common/report_frame.h"

namespace talvik {

// Base of the lists: unbound rows from one record set and the run-time store, both freed when a run ends.
// Their rows print every text whole, wrapped in its column.
class CatalogueList : public reports::RowReport {
 protected:
  CatalogueList(const platform::report::EmbeddedLayout& layout, reports::UnboundRows rows)
      : RowReport(layout, std::move(rows), reports::DetailText::Grows) {}

  void ResetState() override;

  enum class PrefLines { Printed, Hidden };
  // The order print preferences' header and footer lines (Hidden: a list that never prints them), then the
  // captions by tag: REPORTCAPTIONS over every section, then each of `headerSources` over the page header.
  void ApplyOrderTexts(PrefLines prefLines, const std::vector<std::function<Records()>>& headerSources);

  reports::RunStore store_;
};

class rptVIN : public CatalogueList {
 public:
  rptVIN();

 protected:
  void ActiveReport_ReportStart() override;

 private:
  void Detail_Format();
};

class rptGroup : public CatalogueList {
 public:
  rptGroup();

 protected:
  void ActiveReport_ReportStart() override;
};

// What a supersession list lists, settled when it is made: SUPERRECORDS, or RESULTRECORDS for the print
// type SEARCHRESULTS (under the group caption "gpgroup" instead of "section").
enum class SuperRows : std::uint8_t { Supersessions, SearchResults };

class rptSuper : public CatalogueList {
 public:
  explicit rptSuper(SuperRows rows);

 protected:
  void ActiveReport_ReportStart() override;

 private:
  void ArrangeColumnsByCatType();
  // The Price field's text of the current record at SelectedPriceLevel.
  static std::string levelPrice(const Records& rs, bool euro);

  const SuperRows rows_;
  bool euro_ = false;  // read once per run
};

class rptRPOS : public CatalogueList {
 public:
  rptRPOS();

 protected:
  void ActiveReport_ReportStart() override;
};

// The broadcast sheet (BROADCAST): parts grouped by UPC in file order, landscape, "Page: n / m".
class rptBroadcast : public CatalogueList {
 public:
  rptBroadcast();

 protected:
  void ActiveReport_ReportStart() override;

 private:
  void ApplyTableBorder();
};

// The shared instance factory of the catalogue lists; nullptr for any other id.
ReportRef createVehicleReport(ReportId id, PrintType servedAs);

// Price texts are read as the engine reads a field's text (platform::report::convertAmount): the locale's
// written form or the program's own; a number past the currency range raises ReportError kOverflow, which
// ends the run as it ends an order's. A VIN price list amount: blank for 0 and for a text that is no number,
// else "Standard".
std::string vinPriceText(const std::string& price);
// A supersession price item: "****" for 0, for an empty item and for one that is no number, else "Standard".
std::string superPriceText(const std::string& item);

}  // namespace talvik
