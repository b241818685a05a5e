#pragma once

// The print job the module's report benchmarks run in: a fresh folder, the test printer back end in it (no
// printer needed), the module's services wired to it and to recording windows. The program stores its print
// file once its own settings stand; the end of the job clears the services and removes the folder.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/printing/printer_system.h"
#include "print/core/module_state.h"
#include "print/core/testing/job_doubles.h"
#include "print/printfile/print_file.h"

namespace benchreport {

struct PrintJob {
  std::filesystem::path dir;
  std::unique_ptr<platform::printing::PrinterSystem> printers;
  talvik::testing::Log log;
  talvik::testing::FakeWindows windows{log};

  // `name` names the folder: /tmp/<name>_XXXXXX.
  explicit PrintJob(const std::string& name) {
    std::string tmpl = "/tmp/" + name + "_XXXXXX";
    if (!mkdtemp(tmpl.data())) std::exit(1);
    dir = tmpl;
    printers = platform::printing::makeTestPrinterSystem(dir.string());
    talvik::services().printers = printers.get();
    talvik::services().windows = &windows;
  }
  ~PrintJob() {
    talvik::services() = {};
    std::filesystem::remove_all(dir);
  }
  PrintJob(const PrintJob&) = delete;
  PrintJob& operator=(const PrintJob&) = delete;

  static void store(const std::string& printFile) { talvik::storePrintFileText(printFile, "WINDOWS-1252"); }
};

}  // namespace benchreport
