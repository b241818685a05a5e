#pragma once

// One INI file, read and written under its named mutex.

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "installer/bootstrapper/foundation/system/system_mutex.h"
#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "platform/profile/profile.h"

// One INI file read and written under a named mutex ("CINIFILE_" + file name), so that threads and processes
// that use the same file do not interleave.
class CIniFile {
 public:
  // The default that tells a missing key from a present one.
  static constexpr const char* kMissingSentinel = "DONOTUSETHISSTRINGFORITWILLBREAKTHEWORLD";

  using Entry = platform::profile::Entry;

  CIniFile();
  ~CIniFile();
  CIniFile(const CIniFile&) = delete;
  CIniFile& operator=(const CIniFile&) = delete;

  // Raises id 3 for a path that is not an existing file.
  void Open(const std::string& path);
  void Close();
  const std::string& GetPath() const { return path_; }
  bool IsOpen() const { return isOpen_ != 0; }
  bool IsWritable() const { return writable_ != 0; }

  // False (and an empty text) when the key is missing. Raise id 4 when no file is open.
  bool GetValue(const std::string& section, const std::string& key, std::string& out);
  // Keys of the section that begin with `prefix` (case ignored), in file order.
  CDelimitedList GetKeys(const std::string& section, const std::string& prefix);
  // All keys of the section with their values in one read of the file, in file order: the keys GetKeys
  // lists, each with the text GetValue reads for it (a value that is kMissingSentinel is returned as it
  // stands). Raises id 4 when no file is open.
  std::vector<Entry> GetEntries(const std::string& section);
  // Raises id 15 for a read-only file or a failed write.
  void SetValue(const std::string& section, const std::string& key, const std::string& value);

  // From now on the value of that key (section and key compared without regard to case) is masked in every
  // log line, like the value of a key whose name names a secret. Kept across Close and Open.
  void MaskValue(const std::string& section, const std::string& key);
  // True when the value of that key is never logged.
  bool IsMasked(const std::string& section, const std::string& key) const;

 private:
  void requireOpen(const char* operation) const;
  const char* shown(const std::string& section, const std::string& key, const std::string& value) const;

  std::string path_;
  int isOpen_ = 0;
  int writable_ = 0;
  std::unique_ptr<CNamedMutex> mutex_;
  std::set<std::pair<std::string, std::string>> masked_;
};
