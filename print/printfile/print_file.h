#pragma once

// Turning the deciphered print file into the line store.

#include <string>
#include <string_view>

namespace talvik {

// The code page of the job's text: the configured one, except that with `languageDecides` a job whose
// METADATA LANGUAGE is "JP" is CP932. METADATA is ASCII, so it is read from the raw bytes before anything is
// converted.
std::string codePageForJob(std::string_view rawText, const std::string& configured,
                           bool languageDecides = true);

// Converts the deciphered bytes to UTF-8 and stores their lines in the shared line store; records the code
// page in the print-file context. `languageDecides` as for codePageForJob: false when the user's settings
// name the code page. Throws OverflowError past the line store's limit (the store is left empty).
void storePrintFileText(std::string rawText, const std::string& configuredCodePage,
                        bool languageDecides = true);

}  // namespace talvik
