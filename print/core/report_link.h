#pragma once

// What the print job core needs of a report object of the report engine, and of the shared report instances
// that the report families provide. The report families and the viewer implement these; tests use doubles.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace talvik {

// Option value of the engine's page-setup dialog as the print module opens it.
inline constexpr int kPageSetupDialogOptions = 528;

class ReportObject {
 public:
  virtual ~ReportObject() = default;
  virtual std::string reportName() const = 0;
  // The report's printer.
  virtual int printerOrientation() const = 0;
  virtual int printerPaperSize() const = 0;
  virtual std::string printerDeviceName() const = 0;
  virtual void setPrinterDeviceName(const std::string& name) = 0;
  // The Boolean printer option set True before every run and before the page-setup dialog.
  virtual void setPrinterOption(bool on) = 0;
  // The engine's page-setup dialog for this report; true when confirmed (the printer then holds the choice).
  virtual bool showPageSetupDialog(std::uintptr_t ownerWindow, int options) = 0;
};

using ReportRef = std::shared_ptr<ReportObject>;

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
  // The shared instance, created on first use; nullptr when this build has no such report.
  virtual ReportRef instance(ReportId id) = 0;
  virtual bool exists(ReportId id) const = 0;
  // Closes and discards the shared instance; nothing when there is none.
  virtual void unload(ReportId id) = 0;
  // A new blank report of the engine (the page-setup-only job).
  virtual ReportRef createBlank() = 0;
};

}  // namespace talvik
