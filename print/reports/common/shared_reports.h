#pragma once

// The shared report instances of the print module, created on first use by the factories the report families
// register, and released when unloaded (the next use loads the report afresh from its stored layout).

#include <functional>
#include <map>
#include <vector>

#include "print/core/print_types.h"
#include "print/core/report_link.h"

namespace talvik::reports {

// Returns a new report object for the id, made for the print type it serves, or nullptr when the family has
// no such report.
using ReportFactory = std::function<ReportRef(ReportId, PrintType)>;

class SharedReports {
 public:
  void addFactory(ReportFactory factory) { factories_.push_back(std::move(factory)); }
  // A family whose reports are the same whatever print type they serve.
  void addFactory(std::function<ReportRef(ReportId)> factory) {
    factories_.push_back([make = std::move(factory)](ReportId id, PrintType) { return make(id); });
  }
  // The shared instance made for `servedAs`: one made for another print type is replaced by a new one.
  // nullptr when no family provides the report. `made`, when given, says whether the instance is new.
  ReportRef instance(ReportId id, PrintType servedAs, bool* made = nullptr);
  bool exists(ReportId id) const { return instances_.count(id) != 0; }
  void unload(ReportId id) { instances_.erase(id); }

 private:
  struct Made {
    ReportRef report;
    PrintType servedAs;
  };
  std::vector<ReportFactory> factories_;
  std::map<ReportId, Made> instances_;
};

}  // namespace talvik::reports
