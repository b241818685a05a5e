#pragma once

// The installer's configuration database over an INI file and the registry.

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "installer/bootstrapper/foundation/config/ini_file.h"
#include "installer/bootstrapper/foundation/system/registry_key.h"

// The installer's configuration database: values of an INI file, looked up in a decorated form of the
// section first and, for sections marked common persistent, in the registry shared by all products; values
// may hold references ${section:key} and ${name} ("Data Store" variables, else the environment).
class CConfigurationFile {
 public:
  static constexpr const char* kDataStore = "Data Store";
  static constexpr const char* kDecorationKey = ".Section Decoration";
  static constexpr const char* kCommonPersistentKey = ".Section Common Persistent";
  static constexpr const char* kPersistentDataKey =
      "SOFTWARE\\Korvane, Inc.\\Korvane All Products\\Persistent Data";
  // How deep references may lead through other values before the text counts as cyclic.
  static constexpr int kMaxNesting = 32;

  CConfigurationFile();

  CIniFile& GetIniFile() { return ini_; }

  // While a snapshot lives, each INI section that look-ups need is read once (CIniFile::GetEntries) and
  // every later look-up in it is answered from that read, through the same places in the same order as
  // without it (registry values are still read each time). For resolving every key of a large section
  // while nothing else writes the file: one read per section instead of several per key. SetIn drops what
  // was read.
  class Snapshot {
   public:
    explicit Snapshot(CConfigurationFile& config);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // The section's keys and values in file order, as CIniFile::GetEntries gives them.
    std::vector<CIniFile::Entry> Entries(const std::string& section);

   private:
    CConfigurationFile& config_;
  };

  bool InternalGetValue(const std::string& section, const std::string& key, std::string& out);
  std::string GetValueOr(const std::string& section, const std::string& key, const std::string& defaultValue);
  // Raises id 40 for a cyclic or too deeply nested text.
  std::string ExpandVariables(const std::string& text);
  // `secret`: the value came from where secrets come (the /z overrides): it never reaches the log, here or
  // in any later look-up of that key. Values of keys whose names name a secret are always masked.
  void SetIn(const std::string& section, const std::string& key, const std::string& value,
             bool secret = false);
  void InitBuiltInVariables();

 private:
  struct SectionInfo {
    std::string decorated;
    bool persistent = false;
  };
  SectionInfo readSectionInfo(const std::string& section);
  std::string expand(const std::string& text, bool secret);
  bool readPersistent(const std::string& name, std::string& out);
  bool isMasked(const std::string& section, const std::string& key) const {
    return ini_.IsMasked(section, key);
  }
  [[noreturn]] void cyclic(const std::string& text);

  struct SectionRead {
    std::vector<CIniFile::Entry> entries;
    std::unordered_map<std::string, std::string> values;  // case-folded key -> value of its first line
  };
  // One key of the INI file, as CIniFile::GetValue gives it: from the snapshot while one lives.
  bool iniValue(const std::string& section, const std::string& key, std::string& out);
  const SectionRead& readOnce(const std::string& section);

  CIniFile ini_;
  CRegistryKey registry_;
  // Values taken from the environment: kept for the run only, never written to the file or the registry.
  std::map<std::string, std::string> environmentCache_;
  std::set<std::string> expanding_;
  int nesting_ = 0;
  // Living snapshots, and the sections they have read, by case-folded name.
  int snapshots_ = 0;
  std::map<std::string, SectionRead> sectionsRead_;
};
