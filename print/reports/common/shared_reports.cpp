// The one instance of each shared report.
#include "print/reports/common/shared_reports.h"

namespace talvik::reports {

ReportRef SharedReports::instance(ReportId id) {
  auto it = instances_.find(id);
  if (it != instances_.end()) return it->second;
  for (const ReportFactory& make : factories_) {
    if (ReportRef r = make(id)) return instances_[id] = r;
  }
  return nullptr;
}

}  // namespace talvik::reports
