#pragma once

#include <string>

#include "code_page.h"
#include "file_processor.h"
#include "module_state.h"
#include "print_file.h"

namespace talvik::testing {

// Loads print-file text into the shared line store, as a deciphered file would arrive.
inline void loadPrintText(const std::string& text, const std::string& codePage = kDefaultCodePage) {
  releaseFileProcessor();
  storePrintFileText(text, codePage);
}

}  // namespace talvik::testing
