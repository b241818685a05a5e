// The print file's text: its code page and the text kept for the job.
#include "print/printfile/print_file.h"

#include "platform/system/code_page.h"
#include "platform/text/text.h"
#include "print/printfile/data_source.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file_context.h"
#include "print/printfile/print_text.h"

namespace talvik {

std::string codePageForJob(std::string_view rawText, const std::string& configured, bool languageDecides) {
  if (!languageDecides) return configured;
  bool inMetadata = false, japanese = false;
  forEachLine(rawText, [&](std::string_view raw) {
    std::string_view line = trimBlanks(raw);
    if (!inMetadata) {
      inMetadata = line == "<METADATA>";  // the first METADATA section is the one read
      return true;
    }
    if (platform::text::equalsIgnoreCase(line, "</METADATA>")) return false;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos ||
        !platform::text::equalsIgnoreCase(trimBlanks(line.substr(0, eq)), "LANGUAGE")) {
      return true;
    }
    japanese = trimBlanks(line.substr(eq + 1)) == "JP";
    return false;  // the first LANGUAGE line wins
  });
  return japanese ? platform::system::kJapaneseCodePage : configured;
}

void storePrintFileText(std::string rawText, const std::string& configuredCodePage, bool languageDecides) {
  std::string codePage = codePageForJob(rawText, configuredCodePage, languageDecides);
  DataSource& ds = dataSource();
  // ASCII reads the same in every code page we accept: stored as it is, no conversion, no copy.
  try {
    if (ds.loadIfAscii(rawText)) {
      printFileContext().codePage = codePage;
      return;
    }
  } catch (...) {
    printFileContext().codePage = codePage;
    ds.clear();
    throw;
  }
  std::string text = platform::system::toUtf8(rawText, codePage);
  std::string().swap(rawText);
  printFileContext().codePage = codePage;
  try {
    ds.load(std::move(text));
  } catch (...) {
    ds.clear();
    throw;
  }
}

}  // namespace talvik
