// The printer system in use: the system's printers, or the test back end when a setting asks for it.
#include <cstdlib>

#include "platform/printing/printer_system.h"

namespace platform::printing {

std::unique_ptr<PrinterSystem> makePrinterSystem() {
  const char* folder = std::getenv(kTestBackendVariable);
  if (folder && *folder) {
    const char* count = std::getenv(kTestPrinterCountVariable);
    return makeTestPrinterSystem(folder, count && *count ? std::atoi(count) : 1);
  }
  return makeQtPrinterSystem();
}

}  // namespace platform::printing
