// The program's arguments and its command line as the job sees them.
#include "print/printfile/print_file_context.h"

namespace talvik {

PrintFileContext& printFileContext() {
  static PrintFileContext c;
  return c;
}

void setProgramArguments(const std::vector<std::string>& args) {
  PrintFileContext& c = printFileContext();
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
