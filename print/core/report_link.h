#pragma once

// The report objects the print job core handles, and the shared report instances that the report families
// provide. The report families implement the catalogue; tests use doubles.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/report/report_object.h"

namespace talvik {

enum class PrintType;  // print/core/print_types.h

// Option value of the engine's page-setup dialog as the print module opens it.
inline constexpr int kPageSetupDialogOptions = 528;

// A report object of the report engine (its run, printer settings, pages and exports).
using ReportRef = std::shared_ptr<platform::report::ReportObject>;

// The report classes with one shared instance each, in the order the end of a run unloads them.
enum class ReportId {
  rptComments,
  rptOrder,
  rptImage,
  rptVIN,
  rptSetupInfo,
  rptComms,
  rptSuper,
  rptVIDbox,
  rptGroup,
  rptTessil,
  rptNotes,
  rptRHQVIDbox,
  sRptPriceList,
  sRptUserList,
  sRptLabourList,
  sRptAddlInfo,
  sRptFluidList,
  sRptVehicle,
  sRptErrors,
  sRptCatNotes,
  sRptSectionNotes,
  sRptCalloutNotes,
  sRptPartNotes,
  sRptVINNotes,
  sRptRHQAddlInfo,
  sRptRHQAccessory,
  rptQoute,
  rptRPOS,
  rptZPWVIDbox,
  rptBroadcast,
};
inline constexpr int kReportIdCount = static_cast<int>(ReportId::rptBroadcast) + 1;
std::string_view reportIdName(ReportId id);

// The shared report instances.
class ReportCatalog {
 public:
  virtual ~ReportCatalog() = default;
  // The shared instance made for the print type it serves, created on first use; nullptr when this build has
  // no such report. What a report lists is settled when it is made (rptSuper lists the search results for
  // SEARCHRESULTS, the supersessions for any other type): an instance made for another type is replaced.
  virtual ReportRef instance(ReportId id, PrintType servedAs) = 0;
  virtual bool exists(ReportId id) const = 0;
  // Closes and discards the shared instance; nothing when there is none.
  virtual void unload(ReportId id) = 0;
  // A new blank report of the engine (the page-setup-only job).
  virtual ReportRef createBlank() = 0;
};

}  // namespace talvik
