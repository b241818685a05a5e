// The catalogue lists' shared state and the vehicle reports made by name.
#include <cstdio>

#include "platform/report/formats.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_text.h"
#include "print/reports/vehicle/illustration.h"
#include "print/reports/vehicle/vehicle_reports.h"
#include "print/reports/vehicle/vid_boxes.h"

namespace talvik {

// The base reset runs first, then store_ is emptied; store_ is what report start hands to
// reports::FitLayoutToPage, so a rerun fits the layout again from nothing kept.
void CatalogueList::ResetState() {
  RowReport::ResetState();
  store_.clear();
}

// Applies the order print preferences to the header and footer, then the tagged captions. With
// Hidden the two labels are switched off after the preferences are applied, so the preferences
// cannot turn them back on. The report captions cover the header, detail and footer; each extra
// source reaches only the PageHeader, and the sources are passed in the order listed.
void CatalogueList::ApplyOrderTexts(PrefLines prefLines,
                                    const std::vector<std::function<Records()>>& headerSources) {
  clsDocSetup prefs;
  prefs.ReadOrderPrintPref();
  reports::ApplyHeaderFooterPrefs(*this, prefs);
  if (prefLines == PrefLines::Hidden) {
    control("lblHeader").setVisible(false);
    control("lblFooter").setVisible(false);
  }
  std::vector<reports::CaptionSource> sources = {
      {[] { return fileProcessor().OpenReportCaptions(); }, {"PageHeader", "Detail", "PageFooter"}}};
  for (const auto& open : headerSources) sources.push_back({open, {"PageHeader"}});
  reports::ApplyTaggedCaptions(*this, sources);
}

ReportRef createVehicleReport(ReportId id, PrintType servedAs) {
  switch (id) {
    case ReportId::rptVIN:
      return std::make_shared<rptVIN>();
    case ReportId::rptGroup:
      return std::make_shared<rptGroup>();
    case ReportId::rptSuper:
      // The rows depend on what the report is printed as: only a SearchResults print gets
      // search-result rows, and every other print type gets supersessions.
      return std::make_shared<rptSuper>(servedAs == PrintType::SearchResults ? SuperRows::SearchResults
                                                                             : SuperRows::Supersessions);
    case ReportId::rptRPOS:
      return std::make_shared<rptRPOS>();
    case ReportId::rptBroadcast:
      return std::make_shared<rptBroadcast>();
    default:
      // Ids not named here go to the VID boxes first, then to the illustration. createIllustration
      // returns nullptr for anything but rptImage, so an id neither one knows gives a null report.
      if (ReportRef box = createVidBox(id)) return box;
      return createIllustration(id);
  }
}

std::string vinPriceText(const std::string& price) {
  auto v = platform::report::convertAmount(price);
  // A price that does not convert, or converts to zero units, prints as an empty text.
  if (!v || v->units == 0) return {};
  return platform::report::formatCurrency(*v, "Standard");
}

std::string superPriceText(const std::string& item) {
  auto v = platform::report::convertAmount(item);
  // Unlike the VIN price, an item that does not convert or is zero prints as "****" rather than
  // blank.
  if (!v || v->units == 0) return "****";
  return platform::report::formatCurrency(*v, "Standard");
}

}  // namespace talvik
