// The notes reports made by name.
#include "print/reports/notes/notes_reports.h"

namespace talvik {

ReportRef createNotesReport(ReportId id) {
  switch (id) {
    case ReportId::rptNotes:
      return std::make_shared<rptNotes>();
    case ReportId::rptComments:
      return std::make_shared<rptComments>();
    default:
      return nullptr;
  }
}

}  // namespace talvik
