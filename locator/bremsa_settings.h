#pragma once

// The settings of bremsa: compiled defaults, overridden by $XDG_CONFIG_HOME/bremsa/bremsa.conf (owner-only,
// mode 0600; otherwise ignored with a warning that shows no values). One "key = value" a line:
//
// clang-format off
//   host             locator server, "name" or "name:port" (no default: calls without a ServerName fail)
//   scheme           https (default) or http
//   company_id       requestor company identifier, 207-8KT-M35
//   req_by           requesting product name, Veltrane
//   connect_timeout  seconds to connect to the service, 5
//   total_timeout    seconds for a whole authorisation request, 20 (at most 24: under the 25 s D-Bus call limit)
//   page_wait        seconds an unfetched parts-list or Parlo-link page stays available (16 may wait at
//                    once; further calls fail until one is fetched or expires), 120
//   opener           program that opens web links, xdg-open
//   code_page        code page of the parts-list page and of the Parlo link's texts, windows-1252
//   ca_file          PEM file of trusted certificate authorities (default: the system's store)
//   idle_exit        seconds without calls (and no pending page) after which the service leaves, 60
//   aes_key_text     Parlo key text (its code-page bytes, cut or zero-filled to 16), {# : bulletin #}
//   aes_iv           Parlo IV, 32 hexadecimal digits, 3C6A19E0B7D24F58A1E9063DC7B2F4A1
//   date_epoch       first day of the Parlo date number, YYYY-MM-DD, 2000-01-01
//   date_offset      added to the Parlo date number, 0 to 999999, 0
// clang-format on

#include <chrono>
#include <string>

namespace bremsa {

struct BremsaSettings {
  std::string host;
  std::string scheme = "https";
  std::string companyId = "207-8KT-M35";
  std::string reqBy = "Veltrane";
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{20000};
  std::chrono::milliseconds pageWait{120000};
  std::string opener = "xdg-open";
  std::string codePage = "windows-1252";
  std::string caFile;
  std::chrono::milliseconds idleExit{60000};
  // The Parlo link (never logged): the key text whose code-page bytes are the AES-128 key, and the IV as 32
  // hexadecimal digits. A value that is not valid makes ParloLocator fail with the cipher's error.
  std::string aesKeyText = "{# : bulletin #}";
  std::string aesIv = "3C6A19E0B7D24F58A1E9063DC7B2F4A1";
  // The D value of the Parlo link: the number of days from date_epoch (YYYY-MM-DD) to the local date, plus
  // date_offset, written with at least 4 digits after one check digit (see parlo_link.h).
  int dateEpochYear = 2000;
  unsigned dateEpochMonth = 1;
  unsigned dateEpochDay = 1;
  long long dateOffset = 0;
};

// The settings file's path.
std::string bremsaSettingsPath();
// Defaults overridden by the file at `path`; problems go to `warning` (empty when none).
BremsaSettings loadBremsaSettingsFrom(const std::string& path, std::string* warning);
BremsaSettings loadBremsaSettings(std::string* warning);

}  // namespace bremsa
