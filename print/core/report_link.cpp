// Report ids and their names.
#include "print/core/report_link.h"

#include <array>

namespace talvik {

std::string_view reportIdName(ReportId id) {
  // The enum's value indexes this array, so its order must match ReportId's declarations:
  // rptComments is 0 and rptBroadcast is 29.
  static constexpr std::array<std::string_view, kReportIdCount> names = {
      "rptComments",      "rptOrder",         "rptImage",      "rptVIN",       "rptSetupInfo",
      "rptComms",         "rptSuper",         "rptVIDbox",     "rptGroup",     "rptTessil",
      "rptNotes",         "rptRHQVIDbox",     "sRptPriceList", "sRptUserList", "sRptLabourList",
      "sRptAddlInfo",     "sRptFluidList",    "sRptVehicle",   "sRptErrors",   "sRptCatNotes",
      "sRptSectionNotes", "sRptCalloutNotes", "sRptPartNotes", "sRptVINNotes", "sRptRHQAddlInfo",
      "sRptRHQAccessory", "rptQoute",         "rptRPOS",       "rptZPWVIDbox", "rptBroadcast",
  };
  // at() throws std::out_of_range for a value cast outside the enum, such as 30, instead of
  // reading past the array.
  return names.at(static_cast<std::size_t>(id));
}

}  // namespace talvik
