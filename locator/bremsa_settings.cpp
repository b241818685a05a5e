// bremsa.conf: the service host, time-outs, company id and dates, each checked as read.
#include "locator/bremsa_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/system/code_page.h"
#include "platform/system/settings_file.h"
#include "platform/text/text.h"

namespace bremsa {

namespace {

// Seconds with an optional fraction, within (0, maxSeconds].
bool parseSeconds(const std::string& text, double maxSeconds, std::chrono::milliseconds* out) {
  // Strings with anything after the number, such as "5s", leave end on the 's' and are refused;
  // "inf" and "nan" fail the isfinite test.
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > maxSeconds) return false;
  *out = std::chrono::milliseconds(static_cast<long long>(std::llround(v * 1000)));
  // Rounding to whole milliseconds can reach zero: 0.0004 s gives llround(0.4) = 0 and is refused,
  // while 0.0005 s gives 1 ms and is accepted.
  return out->count() > 0;
}

// Three groups of three capital letters or digits separated by hyphens.
bool isCompanyId(const std::string& id) {
  // Example "207-8KT-M35": 11 characters, hyphens at indexes 3 and 7, capitals or digits
  // everywhere else.
  if (id.size() != 11) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 3 || i == 7) {
      if (c != '-') return false;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// YYYY-MM-DD, a real day from 1900 on.
bool parseDate(const std::string& text, BremsaSettings* s) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // The %c conversion catches anything left after the day, so a clean date converts exactly 3
  // fields; "2000-1-011" has size 10 but leaves '1' for tail, gives 4, and is refused.
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return false;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // ok() checks the month range and the day within that month: 2023-02-29 is refused, 2024-02-29
  // accepted.
  if (y < 1900 || !date.ok()) return false;
  // The three fields are written only after every check passes, so a refused date leaves the whole
  // previous epoch in place.
  s->dateEpochYear = y;
  s->dateEpochMonth = m;
  s->dateEpochDay = d;
  return true;
}

// An empty value is refused and the field keeps its compiled default.
bool setText(std::string* field, const std::string& value) {
  if (value.empty()) return false;
  *field = value;
  return true;
}

}  // namespace

std::string bremsaSettingsPath() {
  return platform::system::settingsFilePath("bremsa");
}

BremsaSettings loadBremsaSettingsFrom(const std::string& path, std::string* warning) {
  BremsaSettings s;
  // Every handler writes into s by reference, so s ends with the defaults changed only by the
  // values the handlers accepted.
  const std::map<std::string, platform::system::SettingHandler> handlers{
      {"host", [&](const std::string& v) { return setText(&s.host, v); }},
      {"scheme",
       [&](const std::string& v) {
         // Schemes compare without case; the URL is built with the lower-case form.
         const std::string scheme = platform::text::asciiLower(v);
         // The && runs setText only for an accepted scheme, so "HTTPS" is stored as "https" and
         // "ftp" leaves the default.
         return (scheme == "https" || scheme == "http") && setText(&s.scheme, scheme);
       }},
      {"company_id", [&](const std::string& v) { return isCompanyId(v) && setText(&s.companyId, v); }},
      {"req_by", [&](const std::string& v) { return setText(&s.reqBy, v); }},
      {"connect_timeout", [&](const std::string& v) { return parseSeconds(v, 24, &s.connectTimeout); }},
      {"total_timeout", [&](const std::string& v) { return parseSeconds(v, 24, &s.totalTimeout); }},
      {"page_wait", [&](const std::string& v) { return parseSeconds(v, 86400, &s.pageWait); }},
      {"opener", [&](const std::string& v) { return setText(&s.opener, v); }},
      {"code_page",
       [&](const std::string& v) { return platform::system::isKnownCodePage(v) && setText(&s.codePage, v); }},
      {"ca_file", [&](const std::string& v) { return setText(&s.caFile, v); }},
      {"idle_exit", [&](const std::string& v) { return parseSeconds(v, 86400, &s.idleExit); }},
      // Taken as they stand: a key or IV the cipher refuses fails ParloLocator with the cipher's error.
      {"aes_key_text", [&](const std::string& v) { return setText(&s.aesKeyText, v); }},
      {"aes_iv", [&](const std::string& v) { return setText(&s.aesIv, v); }},
      {"date_epoch", [&](const std::string& v) { return parseDate(v, &s); }},
      {"date_offset",
       [&](const std::string& v) {
         // Bounds from 0 to 999999 inclusive, as listed for date_offset.
         return platform::system::parseSettingInteger(v, 0, 999999, &s.dateOffset);
       }},
  };
  // The settings are returned whatever the file held; problems reach the caller only through
  // warning.
  platform::system::loadSettingsFile(path, handlers, warning);
  return s;
}

BremsaSettings loadBremsaSettings(std::string* warning) {
  return loadBremsaSettingsFrom(bremsaSettingsPath(), warning);
}

}  // namespace bremsa
