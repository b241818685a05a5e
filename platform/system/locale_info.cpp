// Locales: Windows locale ids and the user's locale.
#include "platform/system/locale_info.h"

#include <langinfo.h>
#include <locale.h>

#include <climits>
#include <cstdlib>

#include "platform/text/text.h"

namespace platform::system {

// Built once on first call and returned by reference; the lookups below scan it in this order, so
// where names repeat the earlier entry wins.
const std::vector<LocaleInfo>& knownLocales() {
  static const std::vector<LocaleInfo> table = {
      {1033, "English (United States)", "English", "ENU", "English"},
      {1031, "German (Germany)", "German", "DEU", "Deutsch"},
      {1036, "French (France)", "French", "FRA",
       "fran\xC3\xA7"
       "ais"},
      {1040, "Italian (Italy)", "Italian", "ITA", "italiano"},
      {1041, "Japanese (Japan)", "Japanese", "JPN", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      // Variants that share a primary language with one above or with each other.
      {2057, "English (United Kingdom)", "English", "ENG", "English"},
      {2052, "Chinese (PRC)", "Chinese", "CHS", "\xE4\xB8\xAD\xE6\x96\x87"},
      {1028, "Chinese (Taiwan)", "Chinese", "CHT", "\xE4\xB8\xAD\xE6\x96\x87"},
      {3076, "Chinese (Hong Kong S.A.R.)", "Chinese", "ZHH", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  return table;
}

std::optional<LocaleInfo> localeInfo(uint32_t lcid) {
  for (const auto& l : knownLocales()) {
    if (l.lcid == lcid) return l;
  }
  return std::nullopt;
}

// An empty name is refused before the scan. Otherwise the first entry with any matching name is
// returned: "English" gives 1033, not 2057, and "Chinese" gives 2052.
std::optional<LocaleInfo> localeByName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  for (const auto& l : knownLocales()) {
    if (platform::text::equalsIgnoreCase(name, l.localizedName) ||
        platform::text::equalsIgnoreCase(name, l.englishName) ||
        platform::text::equalsIgnoreCase(name, l.abbreviation) ||
        platform::text::equalsIgnoreCase(name, l.nativeName)) {
      return l;
    }
  }
  return std::nullopt;
}

uint32_t localeIdFromPosixName(const std::string& name) {
  // The region is the name up to the first '.' or '@' ("en_GB.UTF-8" gives "en_GB", so 2057).
  // Regions are tested before languages so that zh_TW does not fall to the plain "zh" case.
  const std::string region = name.substr(0, name.find_first_of(".@"));
  if (region == "en_GB") return 2057;
  if (region == "zh_CN" || region == "zh_SG") return 2052;
  if (region == "zh_TW") return 1028;
  if (region == "zh_HK") return 3076;
  // The language also stops at '_' ("de_AT.UTF-8" gives "de", so 1031). Anything unlisted, "C" or
  // an empty name gives 1033.
  std::string lang = name.substr(0, name.find_first_of("_.@"));
  if (lang == "zh") return 2052;
  if (lang == "de") return 1031;
  if (lang == "fr") return 1036;
  if (lang == "it") return 1040;
  if (lang == "ja") return 1041;
  return 1033;
}

namespace {

// nl_langinfo's GROUPING: one size a byte, the last repeating; CHAR_MAX (or less than 1) ends the grouping.
std::vector<int> groupSizes(const char* g) {
  std::vector<int> out;
  // "\x03\x02" gives {3, 2}. "\x03" then CHAR_MAX gives {3, 0}. A first byte that ends the
  // grouping leaves it empty, with no 0 added.
  for (; g && *g; ++g) {
    const int n = static_cast<unsigned char>(*g);
    if (n == CHAR_MAX || n > 127 || n < 1) {
      if (!out.empty()) out.push_back(0);
      break;
    }
    out.push_back(n);
  }
  return out;
}

template <typename Info>
NumericConventions conventionsOf(Info info) {
  NumericConventions c;
  const char* point = info(RADIXCHAR);
  if (point && *point) c.decimalPoint = point;
  const char* sep = info(THOUSEP);
  c.groupSeparator = sep ? sep : "";
  // A separator without group sizes is cleared, so an empty grouping always comes with an empty
  // separator. An empty radix keeps the default ".".
  if (!c.groupSeparator.empty()) c.grouping = groupSizes(info(GROUPING));
  if (c.grouping.empty()) c.groupSeparator.clear();
  const char* symbol = info(CRNCYSTR);
  // CRNCYSTR carries where the symbol stands as its first character ("-", "+" or ".").
  if (symbol && *symbol) c.currencySymbol = symbol + 1;
  return c;
}

}  // namespace

NumericConventions processNumericConventions() {
  return conventionsOf([](nl_item item) { return nl_langinfo(item); });
}

std::optional<NumericConventions> numericConventions(const std::string& name) {
  locale_t loc = newlocale(LC_NUMERIC_MASK, name.c_str(), nullptr);
  if (!loc) return std::nullopt;
  // A locale made of its numbers alone has no currency symbol.
  if (locale_t money = newlocale(LC_MONETARY_MASK, name.c_str(), loc)) loc = money;
  NumericConventions c = conventionsOf([loc](nl_item item) { return nl_langinfo_l(item, loc); });
  freelocale(loc);
  return c;
}

uint32_t userDefaultLocaleId() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset. With LC_ALL unset and LANG "fr_FR.UTF-8", the result is
    // 1036.
    if (v && *v) return localeIdFromPosixName(v);
  }
  return 1033;
}

}  // namespace platform::system
