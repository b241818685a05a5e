// The run-wide values the windows and reports share.
#include "print/core/module_state.h"

#include "print/printfile/file_processor.h"

namespace talvik {

void resetModuleState() {
  CurrentReport.reset();
  SelectedPriceLevel = 0;
  ImageNoteText.clear();
  QuoteCommentText.clear();
  ActivePrintType = {};
  MailTo.clear();
  MailFrom.clear();
  MailCC.clear();
  MailServer.clear();
  MailPort.clear();
  MailUserName.clear();
  MailPassword.clear();
  MailAttachmentType = 0;
  SavedPrinterName.clear();
}

NamedPrintType JobPrintType() {
  return NamedPrintType::named(fileProcessor().PrintType());
}

NamedPrintType ServedPrintType() {
  return ActivePrintType.empty() ? JobPrintType() : ActivePrintType;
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
