#pragma once

// The print module's own settings: the print-file key number and the code page of print-file text. Compiled
// defaults come from the build; a settings file "talvik/talvik.conf" under the user's XDG config folder
// (owner-only, mode 0600) overrides them. The key number is never logged.

#include <cstdint>
#include <filesystem>
#include <string>

namespace talvik {

struct TalvikSettings {
  std::int32_t keyNumber = 0;
  std::string codePage;
  // True when the settings file names the code page: it then holds for every job, Japanese ones included.
  bool codePageSet = false;
  // PEM trust anchors the e-mail dialog accepts beside the system's store ("mail_ca_file"; empty: none).
  std::string mailCaFile;
  // Time-outs of one send, in seconds ("mail_connect_timeout", "mail_total_timeout").
  std::int32_t mailConnectTimeout = 30;
  std::int32_t mailTotalTimeout = 300;
};

// The compiled defaults.
TalvikSettings defaultSettings();
std::filesystem::path settingsFilePath();
// Defaults overridden by the settings file when it exists. A file that others may read or write, or a line
// that does not parse, is reported in `warning` (without values) and that part is not used.
TalvikSettings loadSettings(std::string* warning = nullptr);
TalvikSettings loadSettingsFrom(const std::filesystem::path& file, std::string* warning = nullptr);

}  // namespace talvik
