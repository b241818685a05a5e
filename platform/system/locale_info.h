#pragma once

// Locale ids in the Windows numbering and their names, for the languages the programs carry texts in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::system {

struct LocaleInfo {
  uint32_t lcid;
  const char* localizedName;  // the full name ("German (Germany)")
  const char* englishName;    // the language alone ("German")
  const char* abbreviation;   // the three-letter form ("DEU")
  const char* nativeName;     // in its own language ("Deutsch")
};

// The known locales, English (United States) first.
const std::vector<LocaleInfo>& knownLocales();

// The locale of an id, when known.
std::optional<LocaleInfo> localeInfo(uint32_t lcid);

// The locale whose localized, English, abbreviated or native name equals `name` (ASCII case ignored).
std::optional<LocaleInfo> localeByName(const std::string& name);

// The locale id of a POSIX locale name such as "de_DE.UTF-8": de 1031, fr 1036, it 1040, ja 1041, en_GB
// 2057, zh_CN 2052 (and other zh), zh_TW 1028, zh_HK 3076, else 1033.
uint32_t localeIdFromPosixName(const std::string& name);

// The user's locale: the first set of LC_ALL, LC_MESSAGES and LANG, mapped as above.
uint32_t userDefaultLocaleId();

// How the C library's locale writes numbers (nl_langinfo): the decimal point, the group separator and the
// sizes of the digit groups from the decimal point leftwards, the last size repeating ({3} for 1,234,567;
// {3, 2} for 12,34,567; a 0 stops the grouping; empty: no grouping), and the local currency symbol.
struct NumericConventions {
  std::string decimalPoint = ".";
  std::string groupSeparator;
  std::vector<int> grouping;
  std::string currencySymbol;
};

// The conventions of the process's locale: LC_NUMERIC and LC_MONETARY as setlocale set them.
NumericConventions processNumericConventions();

// The conventions of a locale by its POSIX name ("de_DE.UTF-8"), when the C library has that locale.
std::optional<NumericConventions> numericConventions(const std::string& name);

// The primary language of a language id (its low 10 bits).
inline uint16_t primaryLanguage(uint32_t langId) {
  return static_cast<uint16_t>(langId & 0x3FF);
}

}  // namespace platform::system
