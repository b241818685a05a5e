#pragma once

#include <string>

#include "platform/system/code_page.h"
#include "print/core/file_processor.h"
#include "print/core/module_state.h"
#include "print/core/print_file.h"

namespace talvik::testing {

// Loads print-file text into the shared line store, as a deciphered file would arrive.
inline void loadPrintText(const std::string& text,
                          const std::string& codePage = platform::system::kDefaultCodePage) {
  releaseFileProcessor();
  storePrintFileText(text, codePage);
}

}  // namespace talvik::testing
