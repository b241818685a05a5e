// The program's message texts in its five languages, and the choice among them.
#include "installer/bootstrapper/foundation/messages/string_table.h"

#include <algorithm>
#include <map>

#include "platform/system/locale_info.h"

namespace {

using Table = std::map<uint32_t, std::string>;

// Built once, on the first call, from the included English texts; every other table that repeats
// these texts starts from a copy of this one.
const Table& englishTable() {
  static const Table t = {
#include "installer/bootstrapper/foundation/messages/string_table_en.inc"
  };
  return t;
}

// German, French and Italian carry the English texts with older wordings of a few messages.
Table olderWordingTable() {
  // Each call returns a fresh copy of the English table with ids 3, 26 and 2023 replaced, so the
  // German, French and Italian tables below are three separate copies.
  Table t = englishTable();
  t[3] = "File %PayloadOne was not found";
  t[26] = "MSI installation failed with error code %error";
  t[2023] = "/clean or /clean : Clean out installation registration information.";
  return t;
}

const std::map<uint16_t, Table>& tables() {
  // Filled once, on first use, by the immediately invoked lambda; the keys are 1033, 7, 12, 16 and
  // 17.
  static const std::map<uint16_t, Table> all = [] {
    std::map<uint16_t, Table> m;
    m[1033] = englishTable();
    m[7] = olderWordingTable();
    m[12] = olderWordingTable();
    m[16] = olderWordingTable();
    m[17] = Table{
#include "installer/bootstrapper/foundation/messages/string_table_ja.inc"
    };
    return m;
  }();
  return all;
}

const Table* findTable(uint32_t languageId) {
  const auto& all = tables();
  // The cast keeps only the low 16 bits, so the bound check is needed: 0x10409 would truncate to
  // 0x0409 (1033) and wrongly match English; with the check it goes on to the primary-language
  // lookup.
  if (auto it = all.find(static_cast<uint16_t>(languageId)); it != all.end() && languageId <= 0xFFFF) {
    return &it->second;
  }
  // Falls back to the table keyed by platform::system::primaryLanguage's result for the id;
  // nullptr when that matches no table either.
  if (auto it = all.find(platform::system::primaryLanguage(languageId)); it != all.end()) return &it->second;
  return nullptr;
}

}  // namespace

std::string LoadLocalizedString(uint32_t id, uint32_t languageId) {
  if (const Table* t = findTable(languageId)) {
    // An empty text in the chosen table counts as missing and falls through to English.
    if (auto it = t->find(id); it != t->end() && !it->second.empty()) return it->second;
  }
  // Cannot throw, since tables() always holds 1033.
  const Table& en = tables().at(1033);
  if (auto it = en.find(id); it != en.end()) return it->second;
  return {};
}

std::vector<uint16_t> StringTableLanguages() {
  std::vector<uint16_t> out;
  // A std::map iterates in key order, so this yields 7, 12, 16, 17, 1033.
  for (const auto& [lang, t] : tables()) out.push_back(lang);
  return out;
}

std::vector<uint32_t> StringTableIds(uint16_t tableLanguage) {
  std::vector<uint32_t> out;
  auto it = tables().find(tableLanguage);
  if (it == tables().end()) return out;
  for (const auto& [id, text] : it->second) out.push_back(id);
  return out;
}

std::string StringTableEntry(uint16_t tableLanguage, uint32_t id) {
  auto it = tables().find(tableLanguage);
  if (it == tables().end()) return {};
  auto s = it->second.find(id);
  return s == it->second.end() ? std::string() : s->second;
}
