#pragma once

// The shared report instances of the print module, created on first use by the factories the report families
// register, and released when unloaded (the next use loads the report afresh from its stored layout).

#include <functional>
#include <map>
#include <vector>

#include "print/core/report_link.h"

namespace talvik::reports {

// Returns a new report object for the id, or nullptr when the family has no such report.
using ReportFactory = std::function<ReportRef(ReportId)>;

class SharedReports {
 public:
  void addFactory(ReportFactory factory) { factories_.push_back(std::move(factory)); }
  // The shared instance; nullptr when no family provides the report.
  ReportRef instance(ReportId id);
  bool exists(ReportId id) const { return instances_.count(id) != 0; }
  void unload(ReportId id) { instances_.erase(id); }

 private:
  std::vector<ReportFactory> factories_;
  std::map<ReportId, ReportRef> instances_;
};

}  // namespace talvik::reports
