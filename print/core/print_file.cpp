#include "print_file.h"

#include "code_page.h"
#include "data_source.h"
#include "file_processor.h"
#include "module_state.h"
#include "text_helpers.h"

namespace talvik {

std::string codePageForJob(std::string_view rawText, const std::string& configured) {
  bool inMetadata = false, japanese = false;
  forEachLine(rawText, [&](std::string_view raw) {
    std::string_view line = trimBlanks(raw);
    if (!inMetadata) {
      inMetadata = line == "<METADATA>";  // the first METADATA section is the one read
      return true;
    }
    if (equalsIgnoringCase(line, "</METADATA>")) return false;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !equalsIgnoringCase(trimBlanks(line.substr(0, eq)), "LANGUAGE")) {
      return true;
    }
    japanese = trimBlanks(line.substr(eq + 1)) == "JP";
    return false;  // the first LANGUAGE line wins
  });
  return japanese ? kJapaneseCodePage : configured;
}

void storePrintFileText(std::string rawText, const std::string& configuredCodePage) {
  std::string codePage = codePageForJob(rawText, configuredCodePage);
  // ASCII reads the same in every code page we accept: no conversion, no copy.
  std::string text = isAsciiText(rawText) ? std::move(rawText) : toUtf8(rawText, codePage);
  std::string().swap(rawText);
  jobContext().codePage = codePage;
  try {
    dataSource().load(std::move(text));
  } catch (...) {
    dataSource().clear();
    throw;
  }
}

}  // namespace talvik
