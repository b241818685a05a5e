// The run-wide values the windows and reports share.
#include "print/core/module_state.h"

namespace talvik {

void resetModuleState() {
  CurrentReport.reset();
  SelectedPriceLevel = 0;
  ImageNoteText.clear();
  QuoteCommentText.clear();
  ActivePrintType = {};
  SavedPrinterName.clear();
}

JobServices& services() {
  static JobServices s;
  return s;
}

JobContext& jobContext() {
  static JobContext c;
  return c;
}

}  // namespace talvik
