#pragma once

// The registry stand-in: hives of keys and typed values, each kept in a file.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A registry of keys and typed values kept in files: each hive is one file under its folder, replaced
// atomically (temporary file + rename) under an flock, so that processes writing at once lose nothing.
// The machine hive's file is readable by every user; a value written as private (a password a product
// keeps) lives instead in the hive's private companion, a file of the writer's that nobody else may read
// (0600), and reads back through the same calls. Whoever cannot read the companion sees no private value
// and may not change the hive, which would drop what they cannot see.
// Key and value names compare without regard to case and keep the case they were created with; key paths
// use "\" between levels. Volatile keys live in a file under the runtime folder that is tied to this
// boot. Results are Windows error numbers (0 success, 2 not found, 5 access denied ...).
namespace platform::registry {

enum class Hive { ClassesRoot, CurrentUser, LocalMachine };

enum ValueType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegDwordBigEndian = 5,
  kRegLink = 6,
  kRegMultiSz = 7,
  kRegQword = 11,
};

// Access rights as Windows numbers them; the write rights need a hive this user may write.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;
inline constexpr uint32_t kDelete = 0x10000;

struct Value {
  std::string name;
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
  // Kept in the hive's private companion (below), never in the hive file that others may read.
  bool isPrivate = false;
};

// An open key: where it is and what it may do. Holds no resources.
struct Key {
  Hive hive = Hive::CurrentUser;
  std::string path;  // from the hive's root, "\" between levels; empty for the root
  uint32_t access = 0;
};

// The folder that holds a hive: under PLATFORM_REGISTRY_ROOT when set; otherwise HKCU in the user's XDG state
// folder and HKLM (with HKCR inside it, as "SOFTWARE\Classes") in /var/lib.
std::string hiveDirectory(Hive hive);
// The volatile file of a hive (runtime folder).
std::string volatileFile(Hive hive);
// The private companion of a hive's file.
std::string privateFile(Hive hive);
// After a call of this thread that failed on a hive's file or folder: the file and why, in words
// ("...hive.reg: the first line is ..."); empty after a call that found nothing wrong with the files. A file
// that is there but cannot be read as a hive (another format version, a cut header, a folder, a file this
// user may not read, one past 256 MiB) fails reads and writes alike, with 1015 (the registry is corrupt), 223
// (too large) or the system's error, and is never written over; a change that would take a file past that
// size is refused with 223. A change refused because this user may not
// write the hive or its folder, or its lock file is a link or another user's, names them too.
const std::string& lastStoreProblem();
// True when this user may change the hive.
bool hiveWritable(Hive hive);
// True when the hive's folder and file belong to this user and nobody else may write them.
bool hiveIsPrivateToCurrentUser(Hive hive);

uint32_t openKey(Hive hive, const std::string& path, uint32_t access, Key* out);
// Creates one key below an existing parent (the parent is everything before the last "\"); opens it when it
// exists. A key below a volatile key must itself be volatile.
uint32_t createKey(Hive hive, const std::string& path, bool isVolatile, uint32_t access, Key* out,
                   bool* created = nullptr);
uint32_t queryValue(const Key& key, const std::string& name, Value* out);
uint32_t setValue(const Key& key, const std::string& name, uint32_t type, const std::vector<uint8_t>& data,
                  bool isPrivate = false);
uint32_t deleteValue(const Key& key, const std::string& name);
// Deletes a key without subkeys (5 when it has some, as Windows does).
uint32_t deleteKey(Hive hive, const std::string& path);
// Subkey names in alphabetical order (case ignored); values in the order they were first written.
uint32_t enumSubKeys(const Key& key, std::vector<std::string>* names);
uint32_t enumValues(const Key& key, std::vector<Value>* values);

// Many reads and changes of one hive as one: the hive is read once under its lock and, for a write
// transaction whose function returns 0 after changing something, written back once. A function that fails
// leaves the hive as it was. Paths and results are those of the one-call functions above; a read transaction
// refuses changes with 5. A transaction must not call the one-call functions on the same hive.
class Transaction {
 public:
  bool keyExists(const std::string& path) const;
  uint32_t queryValue(const std::string& path, const std::string& name, Value* out) const;
  uint32_t enumSubKeys(const std::string& path, std::vector<std::string>* names) const;
  uint32_t enumValues(const std::string& path, std::vector<Value>* values) const;
  // Creates every missing level below the first (as createKey does one level at a time).
  uint32_t createPath(const std::string& path, bool isVolatile = false);
  uint32_t setValue(const std::string& path, const std::string& name, uint32_t type,
                    const std::vector<uint8_t>& data, bool isPrivate = false);
  uint32_t deleteValue(const std::string& path, const std::string& name);
  // Deletes a key without subkeys, as deleteKey does.
  uint32_t deleteKey(const std::string& path);

  struct State;

 private:
  explicit Transaction(State& state) : state_(state) {}
  friend uint32_t runReadTransaction(Hive, const std::function<uint32_t(const Transaction&)>&);
  friend uint32_t runWriteTransaction(Hive, const std::function<uint32_t(Transaction&)>&);
  State& state_;
};

uint32_t runReadTransaction(Hive hive, const std::function<uint32_t(const Transaction&)>& read);
uint32_t runWriteTransaction(Hive hive, const std::function<uint32_t(Transaction&)>& write);

}  // namespace platform::registry
