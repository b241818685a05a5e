#include "print/core/module_state.h"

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

JobServices& services() {
  static JobServices s;
  return s;
}

JobContext& jobContext() {
  static JobContext c;
  return c;
}

void setProgramArguments(const std::vector<std::string>& args) {
  JobContext& c = jobContext();
  c.arguments = args;
  c.commandLine.clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) c.commandLine += ' ';
    if (args[i].find(' ') != std::string::npos) {
      c.commandLine += '"' + args[i] + '"';
    } else {
      c.commandLine += args[i];
    }
  }
}

}  // namespace talvik
