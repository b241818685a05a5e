// talvik.conf: the settings of the print module.
#include "print/core/settings.h"

#include <cstdint>
#include <map>

#include "platform/system/code_page.h"
#include "platform/system/settings_file.h"

#ifndef TALVIK_KEY_NUMBER
#define TALVIK_KEY_NUMBER 0
#endif

namespace talvik {

TalvikSettings defaultSettings() {
  TalvikSettings s;
  // codePageSet stays false here, so only a settings file that names a code page marks it as set.
  s.keyNumber = static_cast<std::int32_t>(TALVIK_KEY_NUMBER);
  s.codePage = platform::system::kDefaultCodePage;
  return s;
}

std::filesystem::path settingsFilePath() {
  return platform::system::settingsFilePath("talvik");
}

TalvikSettings loadSettingsFrom(const std::filesystem::path& file, std::string* warning) {
  TalvikSettings s = defaultSettings();
  // Each handler gets its key's raw value and returns false to reject it. A rejected value leaves
  // the compiled default in s, which the lambdas write through their reference capture.
  const std::map<std::string, platform::system::SettingHandler> handlers{
      {"key_number",
       [&](const std::string& v) {
         long long n = 0;
         // key_number accepts the whole 32-bit signed range; a value outside it fails the parse.
         if (!platform::system::parseSettingInteger(v, INT32_MIN, INT32_MAX, &n)) return false;
         s.keyNumber = static_cast<std::int32_t>(n);
         return true;
       }},
      {"code_page",
       [&](const std::string& v) {
         if (!platform::system::isKnownCodePage(v)) return false;
         s.codePage = v;
         s.codePageSet = true;
         return true;
       }},
      {"mail_ca_file",
       [&](const std::string& v) {
         // Only an absolute path is accepted: an empty value, or one such as "certs/ca.pem", is
         // rejected.
         if (v.empty() || v[0] != '/') return false;
         s.mailCaFile = v;
         return true;
       }},
      {"mail_connect_timeout",
       [&](const std::string& v) {
         long long n = 0;
         // Connect time-outs run from 1 to 3600 seconds; the total time-out below takes up to
         // 86400, and 0 fails both.
         if (!platform::system::parseSettingInteger(v, 1, 3600, &n)) return false;
         s.mailConnectTimeout = static_cast<std::int32_t>(n);
         return true;
       }},
      {"mail_total_timeout",
       [&](const std::string& v) {
         long long n = 0;
         if (!platform::system::parseSettingInteger(v, 1, 86400, &n)) return false;
         s.mailTotalTimeout = static_cast<std::int32_t>(n);
         return true;
       }},
  };
  std::string found;
  platform::system::loadSettingsFile(file.string(), handlers, &found);
  // warning is written only when the loader reported something, so otherwise the caller's text is
  // left as it was.
  if (warning && !found.empty()) *warning = found;
  return s;
}

TalvikSettings loadSettings(std::string* warning) {
  return loadSettingsFrom(settingsFilePath(), warning);
}

}  // namespace talvik
