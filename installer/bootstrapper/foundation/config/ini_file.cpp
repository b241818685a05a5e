// INI files through the profile layer, with masked values never shown in the clear.
#include "installer/bootstrapper/foundation/config/ini_file.h"

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "platform/profile/profile.h"
#include "platform/system/error_codes.h"
#include "platform/text/text.h"

// Section and key are stored case-folded, so masking "Setup:Pwd" also masks "SETUP:pwd".
void CIniFile::MaskValue(const std::string& section, const std::string& key) {
  masked_.emplace(platform::text::asciiLower(section), platform::text::asciiLower(key));
}

bool CIniFile::IsMasked(const std::string& section, const std::string& key) const {
  return IsSecretName(key) ||
         masked_.count({platform::text::asciiLower(section), platform::text::asciiLower(key)}) != 0;
}

// The pointer lives only as long as `value`, so callers pass it straight into a log call.
const char* CIniFile::shown(const std::string& section, const std::string& key,
                            const std::string& value) const {
  return IsMasked(section, key) ? kMaskedValue.data() : value.c_str();
}

CIniFile::CIniFile() = default;

CIniFile::~CIniFile() {
  Close();
}

// Any file already open is closed first, releasing its mutex. The mutex name uses the file name
// alone, so files of that name in different folders share one mutex. Whether the file can be
// written is decided once here, and SetValue relies on that answer.
void CIniFile::Open(const std::string& path) {
  Close();
  CFilePath full(path);
  if (!full.MakeFullPath() || !full.IsRegularFile()) {
    CLog::GetInstance()->Error("CIniFile: %s is an invalid file", path.c_str());
    throw CFatalException(kErrFileNotInPackage, path, platform::system::kErrorFileNotFound);
  }
  auto m = std::make_unique<CNamedMutex>();
  m->Create(nullptr, false, ("CINIFILE_" + full.GetFileName()).c_str());
  mutex_ = std::move(m);
  path_ = full;
  isOpen_ = 1;
  writable_ = full.IsWritable() ? 1 : 0;
  CLog::GetInstance()->Info("CIniFile: Opened ini file %s, %s", path_.c_str(),
                            writable_ ? "writable" : "readonly");
}

// The lock sits in an inner block so that it is released before the mutex it holds is destroyed.
void CIniFile::Close() {
  if (!isOpen_) return;
  {
    CNamedMutexLock lock(*mutex_);
    CLog::GetInstance()->Info("CIniFile: Closing ini file %s", path_.c_str());
    isOpen_ = 0;
    writable_ = 0;
    path_.clear();
  }
  mutex_.reset();
}

void CIniFile::requireOpen(const char* operation) const {
  if (!isOpen_) throw CFatalException(kErrNoFileOpen, operation, "INI", platform::system::lastError());
}

// The sentinel is passed as the default, so getting it back means the key is missing; a key whose
// stored text equals the sentinel therefore also reads as missing. The log line is written after
// the lock is released.
bool CIniFile::GetValue(const std::string& section, const std::string& key, std::string& out) {
  requireOpen("CIniFile::GetValue");
  std::string value;
  {
    CNamedMutexLock lock(*mutex_);
    value = platform::profile::getString(path_, section, key, kMissingSentinel);
  }
  if (value == kMissingSentinel) {
    out.clear();
    CLog::GetInstance()->Debug("CIniFile: %s:%s does not exist", section.c_str(), key.c_str());
    return false;
  }
  out = value;
  CLog::GetInstance()->Debug("CIniFile: Got %s:%s = %s", section.c_str(), key.c_str(),
                             shown(section, key, out));
  return true;
}

CDelimitedList CIniFile::GetKeys(const std::string& section, const std::string& prefix) {
  requireOpen("CIniFile::GetKeys");
  CDelimitedList list;
  {
    CNamedMutexLock lock(*mutex_);
    for (const auto& k : platform::profile::getKeys(path_, section)) {
      if (platform::text::startsWithIgnoreCase(k, prefix)) {
        list.AppendItem(k);
      }
    }
  }
  CLog::GetInstance()->Debug("CIniFile: Section %s has keys %s", section.c_str(), list.c_str());
  return list;
}

// Each entry is logged as key=value, with the value masked by its own key.
std::vector<CIniFile::Entry> CIniFile::GetEntries(const std::string& section) {
  requireOpen("CIniFile::GetEntries");
  std::vector<Entry> entries;
  {
    CNamedMutexLock lock(*mutex_);
    entries = platform::profile::getEntries(path_, section);
  }
  CDelimitedList shownEntries;
  for (const auto& e : entries) shownEntries.AppendItem(e.key + "=" + shown(section, e.key, e.value));
  CLog::GetInstance()->Debug("CIniFile: Section %s has entries %s", section.c_str(), shownEntries.c_str());
  return entries;
}

// A file found read-only at Open raises before the mutex is taken. A status of 0 means the value
// was written; any other status is logged with the value masked and raised as the exception's
// system error number.
void CIniFile::SetValue(const std::string& section, const std::string& key, const std::string& value) {
  requireOpen("CIniFile::SetValue");
  if (!writable_) throw CFatalException(kErrWrite, path_, platform::system::kErrorAccessDenied);
  uint32_t status;
  {
    CNamedMutexLock lock(*mutex_);
    status = platform::profile::writeString(path_, section, key, value);
  }
  if (status == 0) {
    CLog::GetInstance()->Debug("CIniFile: Set %s:%s to %s", section.c_str(), key.c_str(),
                               shown(section, key, value));
    return;
  }
  CLog::GetInstance()->Error("CIniFile: Failed to set %s:%s to %s, error %d", section.c_str(), key.c_str(),
                             shown(section, key, value), static_cast<int>(status));
  // The file and why it was left as it was (a full disk, a folder this user may not write).
  if (!platform::profile::lastWriteProblem().empty())
    CLog::GetInstance()->Error("CIniFile: %s", platform::profile::lastWriteProblem().c_str());
  throw CFatalException(kErrWrite, path_, status);
}
