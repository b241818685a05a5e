#pragma once

// Registry keys and system facts as the installer reads them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "platform/registry/registry.h"

// What the installer knows of the system: on this platform the kernel's name and release; the process never
// runs under 32-bit emulation of another system.
class CSystemInfo {
 public:
  CSystemInfo();
  virtual ~CSystemInfo();
  bool IsWow64() const { return false; }
  const std::string& GetSystemName() const { return systemName_; }
  const std::string& GetRelease() const { return release_; }
  const std::string& GetMachine() const { return machine_; }

 private:
  std::string systemName_;
  std::string release_;
  std::string machine_;
};

// The installer's access to the registry: a root key with an access mask; each operation raises a numbered
// CFatalException when the store refuses. Subkey paths use "\" between levels.
class CRegistryKey {
 public:
  using Key = platform::registry::Key;
  static constexpr uint32_t kKeyAllAccess = platform::registry::kKeyAllAccess;
  static constexpr uint32_t kKeyRead = platform::registry::kKeyRead;
  static const Key kClassesRoot;
  static const Key kCurrentUser;
  static const Key kLocalMachine;
  static constexpr int kOptionNonVolatile = 0;
  static constexpr int kOptionVolatile = 1;

  // A null root raises id 32.
  CRegistryKey(const Key* root, uint32_t access);
  CRegistryKey(const Key& root, uint32_t access) : CRegistryKey(&root, access) {}
  CRegistryKey(const CRegistryKey& other) = default;
  // Opens the other key's root anew (id 31 with an empty name when that fails).
  CRegistryKey& operator=(const CRegistryKey& other);

  bool KeyExists(const std::string& subkey) const;
  Key OpenKey(const std::string& subkey) const;
  // The store's status: 0, 2 when the value is missing. Raises 31 when the key does not open.
  uint32_t QueryValue(const std::string& subkey, const std::string& name,
                      platform::registry::Value* out) const;
  bool ValueExists(const std::string& subkey, const std::string& name) const;
  std::string ReadString(const std::string& subkey, const std::string& name) const;
  uint32_t ReadDword(const std::string& subkey, const std::string& name) const;
  void CreateKey(const std::string& subkey, int options) const;
  Key CreateAndOpenKey(const std::string& subkey) const;
  // A private value goes to the store's part that only its writer may read (platform/registry); it reads
  // back like any other.
  void WriteValue(const std::string& subkey, const std::string& name, const void* data, uint32_t size,
                  uint32_t type, bool isPrivate = false) const;
  // A string value (REG_SZ, UTF-16 with its terminator) and a DWORD value.
  void WriteString(const std::string& subkey, const std::string& name, const std::string& text,
                   bool isPrivate = false) const;
  void WriteDword(const std::string& subkey, const std::string& name, uint32_t value) const;
  // A setting kept in a store that every user may read (the machine's): a value under a secret name
  // (`secretName`), or one that is or holds a secret, goes where only its writer may read it. A plain value
  // given where passwords arrive (/z, /v: `boundedName`), or one that holds such a value, is no secret: it
  // stays readable and keeps its bounded masking through its mark below `subkey` (kBoundedSettingsKey), set
  // before the value is written and taken away after, so that no moment shows it unmarked.
  void WriteSetting(const std::string& subkey, const std::string& name, const std::string& value,
                    bool secretName, bool boundedName) const;
  // True when WriteSetting stored `name` with its bounded mark: read back, its value is masked where it
  // stands bounded, as in the run that stored it.
  bool IsStoredBounded(const std::string& subkey, const std::string& name) const;
  void DeleteValue(const std::string& subkey, const std::string& name) const;
  // Raises id 2 ("Key") for a null subkey.
  void DeleteKeyTree(const char* subkey) const;
  CDelimitedList EnumSubKeys(const std::string& subkey) const;
  CDelimitedList EnumValueNames(const std::string& subkey) const;
  // "name=text" for each string value.
  CDelimitedList EnumStringValues(const std::string& subkey) const;
  // The string values as (name, text) pairs, in the key's order: a text holding "=" or "," comes back whole.
  std::vector<std::pair<std::string, std::string>> EnumStringValuePairs(const std::string& subkey) const;

  const Key& GetRoot() const { return root_; }
  uint32_t GetAccess() const { return access_; }

  // REG_SZ data as the store keeps it, and back (stops at the first terminator).
  static std::vector<uint8_t> ToRegSz(const std::string& text);
  static std::string FromRegSz(const std::vector<uint8_t>& data);

 private:
  std::string fullPath(const std::string& subkey) const;

  Key root_;
  uint32_t access_;
  bool isWow64_;
};
