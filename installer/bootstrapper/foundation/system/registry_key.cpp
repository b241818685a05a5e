// Registry keys and values for the installer, and the system information it reads from them.
#include "installer/bootstrapper/foundation/system/registry_key.h"

#include <sys/utsname.h>

#include <cstring>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/system/registry_names.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "platform/system/error_codes.h"
#include "platform/text/text.h"

namespace reg = platform::registry;

namespace {

// A registry call that failed: a hive file that could not be read or written is named in the log with the
// reason (the message itself keeps its number only).
[[noreturn]] void raise(int id, const std::string& payload, uint32_t status) {
  // The store's own explanation of a hive-file failure goes to the log before the throw, because
  // the exception carries only the id, payload and status; when the store gives no explanation,
  // nothing is logged.
  if (!reg::lastStoreProblem().empty()) {
    CLog::GetInstance()->Error("CRegistryKey: error %u, %s", status, reg::lastStoreProblem().c_str());
  }
  throw CFatalException(id, payload, status);
}

}  // namespace

CSystemInfo::CSystemInfo() {
  struct utsname u;
  // If uname fails, all three strings stay empty, so the getters return "" and the constructor
  // does not raise.
  if (::uname(&u) == 0) {
    systemName_ = u.sysname;
    release_ = u.release;
    machine_ = u.machine;
  }
}

CSystemInfo::~CSystemInfo() = default;

// Each predefined root has an empty path, so fullPath passes a subkey through unchanged:
// kLocalMachine with "Software\\X" opens "Software\\X" in that hive.
const CRegistryKey::Key CRegistryKey::kClassesRoot{reg::Hive::ClassesRoot, "", reg::kKeyAllAccess};
const CRegistryKey::Key CRegistryKey::kCurrentUser{reg::Hive::CurrentUser, "", reg::kKeyAllAccess};
const CRegistryKey::Key CRegistryKey::kLocalMachine{reg::Hive::LocalMachine, "", reg::kKeyAllAccess};

// The root is copied by value, so the caller's Key need not outlive this object; isWow64_ comes
// from CSystemInfo::IsWow64, which returns false.
CRegistryKey::CRegistryKey(const Key* root, uint32_t access) : access_(access) {
  if (!root) throw CFatalException(kErrRegInvalidHive, platform::system::lastError());
  root_ = *root;
  isWow64_ = CSystemInfo().IsWow64();
}

// Self-assignment returns early. The other key's root is opened with its access mask before any
// member changes, so if that open fails the exception leaves this object as it was.
CRegistryKey& CRegistryKey::operator=(const CRegistryKey& other) {
  if (this == &other) return *this;
  Key k;
  uint32_t status = reg::openKey(other.root_.hive, other.root_.path, other.access_, &k);
  if (status != 0) raise(kErrRegOpen, "", status);
  root_ = other.root_;
  access_ = other.access_;
  isWow64_ = other.isWow64_;
  return *this;
}

// The two parts are joined with one backslash only when both are non-empty: root "A" and subkey
// "B" give "A\\B", and an empty subkey names the root itself.
std::string CRegistryKey::fullPath(const std::string& subkey) const {
  if (root_.path.empty()) return subkey;
  if (subkey.empty()) return root_.path;
  return root_.path + "\\" + subkey;
}

// Passing nullptr asks only whether the open succeeds, so any non-zero status, not just a missing
// key, counts as absent.
bool CRegistryKey::KeyExists(const std::string& subkey) const {
  return reg::openKey(root_.hive, fullPath(subkey), access_, nullptr) == 0;
}

CRegistryKey::Key CRegistryKey::OpenKey(const std::string& subkey) const {
  Key k;
  uint32_t status = reg::openKey(root_.hive, fullPath(subkey), access_, &k);
  if (status != 0) {
    // The status is stored as the last error before raising, so a handler that reads lastError
    // after catching sees the store's status.
    platform::system::setLastError(status);
    raise(kErrRegOpen, subkey, status);
  }
  return k;
}

// A missing key raises through OpenKey, but a missing value only comes back as the status, which
// ReadString and ReadDword turn into a default.
uint32_t CRegistryKey::QueryValue(const std::string& subkey, const std::string& name, reg::Value* out) const {
  Key k = OpenKey(subkey);
  return reg::queryValue(k, name, out);
}

// Unlike QueryValue, a key that will not open gives false here instead of raising; only a query
// failure other than not-found raises kErrRegRead.
bool CRegistryKey::ValueExists(const std::string& subkey, const std::string& name) const {
  Key k;
  if (reg::openKey(root_.hive, fullPath(subkey), access_, &k) != 0) return false;
  uint32_t status = reg::queryValue(k, name, nullptr);
  if (status == 0) return true;
  if (status == platform::system::kErrorFileNotFound) return false;
  raise(kErrRegRead, name, status);
}

// A missing value reads as an empty string. A 4-byte DWORD comes back as decimal text, so a stored
// 7 reads "7"; any other type is decoded as REG_SZ.
std::string CRegistryKey::ReadString(const std::string& subkey, const std::string& name) const {
  reg::Value v;
  uint32_t status = QueryValue(subkey, name, &v);
  if (status == platform::system::kErrorFileNotFound) return {};
  if (status != 0) raise(kErrRegRead, name, status);
  if (v.type == reg::kRegDword && v.data.size() == 4) {
    uint32_t n;
    std::memcpy(&n, v.data.data(), 4);
    return std::to_string(n);
  }
  const std::string text = FromRegSz(v.data);
  // What the store keeps private is a secret wherever it is read (ReadRegistry as well as the stored
  // settings' own functions).
  if (v.isPrivate) RegisterSecretValue(text);
  return text;
}

// A missing value reads 0. At most four bytes are copied into a zeroed number in host byte order,
// so a one-byte value 9 reads as 9 on a little-endian host.
uint32_t CRegistryKey::ReadDword(const std::string& subkey, const std::string& name) const {
  reg::Value v;
  uint32_t status = QueryValue(subkey, name, &v);
  if (status == platform::system::kErrorFileNotFound) return 0;
  if (status != 0) raise(kErrRegRead, name, status);
  uint32_t n = 0;
  std::memcpy(&n, v.data.data(), std::min<size_t>(4, v.data.size()));
  return n;
}

// A key that already exists returns at once. A trailing backslash is dropped, and each ancestor
// goes through CreateKey first, so for "A\\B\\C" the call for "A\\B" comes before this key is
// made. kOptionVolatile selects the store's volatile flag; any other value gives a lasting key.
void CRegistryKey::CreateKey(const std::string& subkey, int options) const {
  if (KeyExists(subkey)) return;
  std::string name = subkey;
  if (!name.empty() && name.back() == '\\') name.pop_back();
  size_t slash = name.rfind('\\');
  std::string parent = slash == std::string::npos ? name : name.substr(0, slash);
  std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (slash != std::string::npos) CreateKey(parent, options);
  // Raises kErrRegOpen when the parent cannot be opened; leaf serves only to name a create
  // failure.
  OpenKey(parent);
  uint32_t status = reg::createKey(root_.hive, fullPath(name), options == kOptionVolatile, access_, nullptr);
  if (status != 0) {
    platform::system::setLastError(status);
    raise(kErrRegCreate, leaf, status);
  }
}

// The key is opened after it is created, so the returned Key is valid whether or not the key
// existed before.
CRegistryKey::Key CRegistryKey::CreateAndOpenKey(const std::string& subkey) const {
  CreateKey(subkey, kOptionNonVolatile);
  return OpenKey(subkey);
}

void CRegistryKey::WriteValue(const std::string& subkey, const std::string& name, const void* data,
                              uint32_t size, uint32_t type, bool isPrivate) const {
  // The subkey path is created first, so writing under a missing subkey makes it; the caller's
  // bytes are then copied into a vector of exactly `size` bytes.
  Key k = CreateAndOpenKey(subkey);
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> d(bytes, bytes + size);
  uint32_t status = reg::setValue(k, name, type, d, isPrivate);
  if (status != 0) {
    platform::system::setLastError(status);
    raise(kErrRegWrite, name, status);
  }
}

void CRegistryKey::WriteString(const std::string& subkey, const std::string& name, const std::string& text,
                               bool isPrivate) const {
  // The encoded data includes the two-byte terminator, so the size counts it: "ab" is written as 6
  // bytes.
  std::vector<uint8_t> d = ToRegSz(text);
  WriteValue(subkey, name, d.data(), static_cast<uint32_t>(d.size()), reg::kRegSz, isPrivate);
}

void CRegistryKey::WriteDword(const std::string& subkey, const std::string& name, uint32_t value) const {
  // The DWORD is stored in the host's 4-byte layout, which matches ReadDword's memcpy.
  WriteValue(subkey, name, &value, sizeof value, reg::kRegDword);
}

void CRegistryKey::WriteSetting(const std::string& subkey, const std::string& name, const std::string& value,
                                bool secretName, bool boundedName) const {
  // Privacy takes precedence, so a private value never gets a mark. For example, with secretName
  // false, a value free of secrets and boundedName true, the mark becomes 1 under
  // subkey\\kBoundedSettingsKey and the value is written readable.
  const bool keepPrivate = secretName || HoldsSecret(value);
  const bool bounded = !keepPrivate && (boundedName || HoldsSecretValue(value));
  const std::string marks = subkey + "\\" + kBoundedSettingsKey;
  if (bounded) WriteDword(marks, name, 1);
  WriteString(subkey, name, value, keepPrivate);
  if (!bounded) DeleteValue(marks, name);
}

bool CRegistryKey::IsStoredBounded(const std::string& subkey, const std::string& name) const {
  // Only the existence of the mark counts, not its DWORD value.
  return ValueExists(subkey + "\\" + kBoundedSettingsKey, name);
}

void CRegistryKey::DeleteValue(const std::string& subkey, const std::string& name) const {
  // The check first turns a missing key or value into a no-op instead of a raise.
  if (!ValueExists(subkey, name)) return;
  Key k = OpenKey(subkey);
  uint32_t status = reg::deleteValue(k, name);
  if (status != 0) raise(kErrRegDelete, name, status);
}

// The tree is removed depth first: each subkey's tree, then this key's values, then the key
// itself. A key that does not exist returns without raising.
void CRegistryKey::DeleteKeyTree(const char* subkey) const {
  if (!subkey) throw CFatalException(kErrBadArguments, "Key", platform::system::lastError());
  const std::string key = subkey;
  if (!KeyExists(key)) return;
  CDelimitedList children = EnumSubKeys(key);
  CDelimitedListReader sub(children);
  for (std::string item = sub.Begin(); !sub.IsEnd(); item = sub.Next()) {
    // Each listed item goes through Unquote, and an empty name is skipped.
    std::string name = Unquote(item);
    if (name.empty()) continue;
    DeleteKeyTree((key + "\\" + name).c_str());
  }
  CDelimitedList values = EnumValueNames(key);
  CDelimitedListReader val(values);
  for (std::string item = val.Begin(); !val.IsEnd(); item = val.Next()) {
    std::string name = Unquote(item);
    // A value that has vanished since the listing is skipped rather than raised on.
    if (!ValueExists(key, name)) continue;
    Key k = OpenKey(key);
    uint32_t status = reg::deleteValue(k, name);
    if (status != 0) raise(kErrRegDelete, name, status);
  }
  uint32_t status = reg::deleteKey(root_.hive, fullPath(key));
  if (status != 0) raise(kErrRegDelete, key, status);
}

// A key that will not open or enumerate yields an empty list, which callers cannot tell apart from
// a key with no subkeys.
CDelimitedList CRegistryKey::EnumSubKeys(const std::string& subkey) const {
  CDelimitedList list;
  Key k;
  if (reg::openKey(root_.hive, fullPath(subkey), access_, &k) != 0) return list;
  std::vector<std::string> names;
  if (reg::enumSubKeys(k, &names) != 0) return list;
  for (const auto& n : names) list.AppendItem(n);
  return list;
}

CDelimitedList CRegistryKey::EnumValueNames(const std::string& subkey) const {
  CDelimitedList list;
  Key k;
  if (reg::openKey(root_.hive, fullPath(subkey), access_, &k) != 0) return list;
  std::vector<reg::Value> values;
  if (reg::enumValues(k, &values) != 0) return list;
  for (const auto& v : values) list.AppendItem(v.name);
  return list;
}

CDelimitedList CRegistryKey::EnumStringValues(const std::string& subkey) const {
  CDelimitedList list;
  // Each item is "name=text" with the text as stored; EnumStringValuePairs gives the name and text
  // separately instead.
  for (const auto& [name, text] : EnumStringValuePairs(subkey)) list.AppendItem(name + "=" + text);
  return list;
}

std::vector<std::pair<std::string, std::string>> CRegistryKey::EnumStringValuePairs(
    const std::string& subkey) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  Key k;
  if (reg::openKey(root_.hive, fullPath(subkey), access_, &k) != 0) return pairs;
  std::vector<reg::Value> values;
  if (reg::enumValues(k, &values) != 0) return pairs;
  for (const auto& v : values) {
    // Only REG_SZ values are kept, and a private value's text is registered as a secret, as
    // ReadString does.
    if (v.type != reg::kRegSz) continue;
    pairs.emplace_back(v.name, FromRegSz(v.data));
    if (v.isPrivate) RegisterSecretValue(pairs.back().second);
  }
  return pairs;
}

std::vector<uint8_t> CRegistryKey::ToRegSz(const std::string& text) {
  std::string bytes = platform::text::utf8ToUtf16le(text);
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  // Two zero bytes after the UTF-16LE text form the terminator that REG_SZ data carries.
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::string CRegistryKey::FromRegSz(const std::vector<uint8_t>& data) {
  std::string bytes;
  // Whole two-byte units are read until the first 0x0000 unit, and an odd trailing byte is
  // dropped: bytes 61 00 62 00 00 00 decode to "ab".
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) break;
    bytes += static_cast<char>(data[i]);
    bytes += static_cast<char>(data[i + 1]);
  }
  return platform::text::utf16leToUtf8(bytes);
}
