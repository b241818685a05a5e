// The one instance of each shared report.
#include "print/reports/common/shared_reports.h"

namespace talvik::reports {

ReportRef SharedReports::instance(ReportId id, PrintType servedAs, bool* made) {
  if (made) *made = false;
  auto it = instances_.find(id);
  // A cached instance is reused only when it was made for the same print type. Otherwise the
  // factories are tried in the order they were added, and the first non-null result replaces the
  // entry.
  if (it != instances_.end() && it->second.servedAs == servedAs) return it->second.report;
  for (const ReportFactory& make : factories_) {
    if (ReportRef r = make(id, servedAs)) {
      instances_.insert_or_assign(id, Made{r, servedAs});
      if (made) *made = true;
      return r;
    }
  }
  return nullptr;
}

}  // namespace talvik::reports
