// The configuration file: its INI entries and the expansion of references in their values.
#include "installer/bootstrapper/foundation/config/configuration_file.h"

#include <cstdlib>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/system/registry_names.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "platform/system/error_codes.h"
#include "platform/system/folders.h"
#include "platform/system/locale_info.h"
#include "platform/system/scope_guard.h"
#include "platform/text/text.h"

namespace {

// Every log line of this file goes through the one CLog instance, which is fetched again on each
// call.
CLog& log() {
  return *CLog::GetInstance();
}

// Only leading blanks and tabs are dropped, so " Setup " becomes "Setup "; a text of blanks alone,
// or an empty one, gives an empty text.
std::string trimLeft(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b);
}

// Peels every '$', '{' and '}' off both ends, so "${windir}" gives "windir"; marks inside the name
// stay, and "${}" gives an empty name.
std::string stripReferenceMarks(const std::string& ref) {
  size_t b = 0, e = ref.size();
  auto mark = [](char c) { return c == '$' || c == '{' || c == '}'; };
  while (b < e && mark(ref[b])) ++b;
  while (e > b && mark(ref[e - 1])) --e;
  return ref.substr(b, e - b);
}

// The result is built in a second string, so a replacement that itself contains `from` is never
// searched again; "${a}-${a}" with "x" gives "x-x" in one call. `from` must not be empty, and
// callers always pass a reference of at least three characters.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

// The INI file is opened later through GetIniFile; until then every look-up or SetIn raises from
// CIniFile.
CConfigurationFile::CConfigurationFile()
    : registry_(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess) {}

// Snapshots may nest: only the count matters, and the sections read are kept until the last one
// ends.
CConfigurationFile::Snapshot::Snapshot(CConfigurationFile& config) : config_(config) {
  ++config_.snapshots_;
}

CConfigurationFile::Snapshot::~Snapshot() {
  if (--config_.snapshots_ == 0) config_.sectionsRead_.clear();
}

std::vector<CIniFile::Entry> CConfigurationFile::Snapshot::Entries(const std::string& section) {
  return config_.readOnce(section).entries;
}

// The cache is keyed by the case-folded name, so "Setup" and "SETUP" share one read, while the
// file is read under the name as given. For a key on several lines, emplace keeps the first line's
// value. The returned reference stays valid across later insertions into the map, but not past a
// clear by SetIn or by the last snapshot ending.
const CConfigurationFile::SectionRead& CConfigurationFile::readOnce(const std::string& section) {
  const std::string name = platform::text::asciiLower(section);
  auto found = sectionsRead_.find(name);
  if (found != sectionsRead_.end()) return found->second;
  SectionRead read;
  read.entries = ini_.GetEntries(section);
  for (const auto& e : read.entries) read.values.emplace(platform::text::asciiLower(e.key), e.value);
  return sectionsRead_.emplace(name, std::move(read)).first->second;
}

bool CConfigurationFile::iniValue(const std::string& section, const std::string& key, std::string& out) {
  if (snapshots_ == 0) return ini_.GetValue(section, key, out);
  const SectionRead& read = readOnce(section);
  const auto found = read.values.find(platform::text::asciiLower(key));
  // As CIniFile::GetValue: the sentinel reads as a missing key.
  if (found == read.values.end() || found->second == CIniFile::kMissingSentinel) {
    out.clear();
    return false;
  }
  out = found->second;
  return true;
}

// The expanded decoration is appended to the section name: with ".Section Decoration=_${locale}"
// and locale "en", "Setup" becomes "Setup_en"; a missing decoration leaves the name unchanged.
// Expanding here may look other values up, so this can recurse through InternalGetValue.
CConfigurationFile::SectionInfo CConfigurationFile::readSectionInfo(const std::string& section) {
  SectionInfo info;
  std::string decoration, persistent;
  iniValue(section, kDecorationKey, decoration);
  info.decorated = section + expand(decoration, false);
  iniValue(section, kCommonPersistentKey, persistent);
  info.persistent = ToBool(persistent);
  return info;
}

// A CFatalException from any of the registry reads counts as a missing value; other exceptions
// pass through.
bool CConfigurationFile::readPersistent(const std::string& name, std::string& out) {
  try {
    if (!registry_.ValueExists(kPersistentDataKey, name)) return false;
    out = registry_.ReadString(kPersistentDataKey, name);
    // A plain value given where passwords arrive is masked where it stands bounded, as it was when stored.
    if (registry_.IsStoredBounded(kPersistentDataKey, name)) RegisterSecretValue(out, SecretReach::kBounded);
    return true;
  } catch (const CFatalException&) {
    // A store we cannot read holds nothing for us.
    return false;
  }
}

// Four places are tried and the first hit wins: the registry under the decorated name (persistent
// sections only), the decorated INI section, the registry under the plain name, then the plain INI
// section. With no decoration both names are equal and the same places are tried twice.
bool CConfigurationFile::InternalGetValue(const std::string& section, const std::string& key,
                                          std::string& out) {
  log().Debug("CConfigurationFile::InternalGetValue: Getting %s:%s", section.c_str(), key.c_str());
  SectionInfo info = readSectionInfo(section);
  std::string value;
  bool hit = (info.persistent && readPersistent(info.decorated + ":" + key, value)) ||
             iniValue(info.decorated, key, value) ||
             (info.persistent && readPersistent(section + ":" + key, value)) || iniValue(section, key, value);
  if (!hit) {
    out.clear();
    return false;
  }
  // The value is masked in the log when either the plain or the decorated key is masked.
  out = expand(value, isMasked(section, key) || isMasked(info.decorated, key));
  return true;
}

// Only a missing key gives the default; a key present with an empty value returns the empty text.
std::string CConfigurationFile::GetValueOr(const std::string& section, const std::string& key,
                                           const std::string& defaultValue) {
  std::string v;
  return InternalGetValue(section, key, v) ? v : defaultValue;
}

std::string CConfigurationFile::ExpandVariables(const std::string& text) {
  return expand(text, false);
}

void CConfigurationFile::cyclic(const std::string& text) {
  log().Error(
      "CConfigurationFile::ExpandVariables: Exceeded maximum number of variable expansions, %s likely "
      "contains a "
      "cyclic variable",
      text.c_str());
  throw CFatalException(kErrConfiguration, platform::system::lastError());
}

// References are replaced from the start of the text until none is left: "${section:key}" takes
// that configuration value, "${name}" a Data Store value or else the environment variable, and a
// reference to nothing becomes empty. A "${" with no later "}" stops the loop and stays as it
// stands. Because the search restarts on the new text, a value brought in is searched again.
std::string CConfigurationFile::expand(const std::string& input, bool secret) {
  const char* shownInput = secret ? kMaskedValue.data() : input.c_str();
  log().Debug("CConfigurationFile::ExpandVariables: Original String '%s'", shownInput);
  // A reference that leads back to itself, however long the way, would recurse without end: the nesting of
  // look-ups made from inside an expansion is bounded and each reference may be open only once.
  if (nesting_ >= kMaxNesting) cyclic(shownInput);
  std::string text = input;
  int expansions = 0;
  for (size_t open; (open = text.find("${")) != std::string::npos;) {
    if (expansions >= 64) cyclic(shownInput);
    ++expansions;
    // The first '}' after "${" closes it, so in "${a${b}}" the reference is "${a${b}" and the name
    // "a${b".
    size_t close = text.find('}', open);
    if (close == std::string::npos) {
      log().Debug(
          "CConfigurationFile::ExpandVariables: '${' found, but no ending '}' found.  No expansion for '%s'.",
          shownInput);
      break;
    }
    const std::string reference = text.substr(open, close - open + 1);
    const std::string name = stripReferenceMarks(reference);
    // A name already being resolved further up raises at once: with a = "${b}" and b = "${a}",
    // expanding "${a}" looks b up, whose value asks for a again.
    if (!expanding_.insert(name).second) cyclic(shownInput);
    ++nesting_;
    // The guard undoes the count and the mark even when a look-up raises.
    platform::system::ScopeGuard leave([this, &name] {
      --nesting_;
      expanding_.erase(name);
    });
    std::string value;
    bool secretValue = false;
    // The section ends at the first ':' and the key begins after the last, so "${Setup:x:Path}"
    // reads Setup:Path; " Setup : Path" looks in section "Setup ".
    if (name.find(':') != std::string::npos) {
      std::string section = trimLeft(name.substr(0, name.find(':')));
      std::string key = trimLeft(name.substr(name.rfind(':') + 1));
      secretValue = isMasked(section, key);
      if (!InternalGetValue(section, key, value)) value.clear();
    } else {
      secretValue = isMasked(kDataStore, name);
      if (!InternalGetValue(kDataStore, name, value)) {
        // Each variable is read once per run and kept, an unset one as an empty text, so later
        // changes to the environment are not seen.
        auto cached = environmentCache_.find(name);
        if (cached == environmentCache_.end()) {
          const char* env = std::getenv(name.c_str());
          cached = environmentCache_.emplace(name, env ? env : "").first;
        }
        value = cached->second;
      }
    }
    // The name is released before the replacement, so a value such as FOO = "${FOO}" brings the
    // same reference back, and only the limit of 64 replacements ends that loop.
    leave.runNow();
    replaceAll(text, reference, value);
    log().Debug("CConfigurationFile::ExpandVariables: Replaced '%s' with '%s'", reference.c_str(),
                secretValue || secret ? kMaskedValue.data() : value.c_str());
  }
  // Exactly 64 replacements also count as cyclic, even when the last one left no reference behind.
  if (expansions >= 64) cyclic(shownInput);
  return text;
}

void CConfigurationFile::SetIn(const std::string& section, const std::string& key, const std::string& value,
                               bool secret) {
  // What a snapshot read is stale once the file changes.
  platform::system::ScopeGuard forget([this] { sectionsRead_.clear(); });
  // The key is masked before the log line below, so the value never shows even there.
  if (secret) ini_.MaskValue(section, key);
  log().Info("CConfigurationFile::SetIn: Setting %s:%s to %s", section.c_str(), key.c_str(),
             isMasked(section, key) ? kMaskedValue.data() : value.c_str());
  SectionInfo info = readSectionInfo(section);
  if (secret) ini_.MaskValue(info.decorated, key);
  // A persistent value is written under both the decorated and the plain name.
  if (info.persistent) {
    // The machine's store is readable by every user: WriteSetting keeps a secret private and a plain value
    // given where passwords arrive (/z) readable with its bounded mark.
    for (const std::string& name : {info.decorated + ":" + key, section + ":" + key})
      registry_.WriteSetting(kPersistentDataKey, name, value, IsSecretName(key),
                             secret || isMasked(section, key));
  }
  // The INI write goes to the decorated section only when it already holds the key: with "Setup"
  // decorated to "Setup_en" holding Path, SetIn("Setup", "Path", v) rewrites Setup_en, where
  // look-ups try first.
  std::string existing;
  bool inDecorated = info.decorated != section && iniValue(info.decorated, key, existing);
  ini_.SetValue(inDecorated ? info.decorated : section, key, value);
}

// Each value goes through SetIn into the Data Store section, so the INI file must be open and
// writable. Each value can then be reached as "${name}", for example "${windir}".
void CConfigurationFile::InitBuiltInVariables() {
  const std::string windows = CFilePath::GetSystemPath(1);
  const uint32_t lcid = platform::system::userDefaultLocaleId();
  const auto info = platform::system::localeInfo(lcid);
  SetIn(kDataStore, "windir", windows);
  SetIn(kDataStore, "windrive", CFilePath(windows).GetRoot());
  SetIn(kDataStore, "cwd", CFilePath::GetSystemPath(8));
  SetIn(kDataStore, "configfile", ini_.GetPath());
  SetIn(kDataStore, "programfiles", CFilePath::GetSystemPath(4));
  SetIn(kDataStore, "programfilesCommon", CFilePath::GetSystemPath(5));
  SetIn(kDataStore, "system", CFilePath::GetSystemPath(2));
  SetIn(kDataStore, "user lcid", std::to_string(lcid));
  SetIn(kDataStore, "lcid", std::to_string(lcid));
  if (info) {
    SetIn(kDataStore, "user locale", info->abbreviation);
    SetIn(kDataStore, "locale", info->abbreviation);
  }
  // The system's locale is the same environment here.
  SetIn(kDataStore, "sys lcid", std::to_string(lcid));
  if (info) SetIn(kDataStore, "sys locale", info->abbreviation);
}
