// Keys and values: the one-call functions and transactions of many operations on a loaded hive.

#include "platform/registry/registry.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/registry/internal/hive.h"
#include "platform/system/error_codes.h"
#include "platform/text/text.h"

namespace platform::registry {

using namespace platform::system;

namespace internal {

// Children stay sorted (addChild), so a key with many subkeys is searched, not walked.
Node* child(Node& n, const std::string& name) {
  // Children must already be sorted by compareIgnoreCase for this binary search to hold.
  // lower_bound stops at the first child not less than `name`, and the equality test confirms the
  // match. For example, with children "Alpha", "beta", "Gamma", a search for "BETA" lands on
  // "beta" and returns it, while a search for "Bz" lands on "Gamma" and yields null.
  auto at = std::lower_bound(n.children.begin(), n.children.end(), name,
                             [](const std::unique_ptr<Node>& x, const std::string& key) {
                               return text::compareIgnoreCase(x->name, key) < 0;
                             });
  return at != n.children.end() && text::equalsIgnoreCase((*at)->name, name) ? at->get() : nullptr;
}

Node* addChild(Node& n, const std::string& name, bool isVolatile) {
  auto c = std::make_unique<Node>();
  c->name = name;
  c->isVolatile = isVolatile;
  // The raw pointer is taken before `c` is moved into the vector. The node's address stays the
  // same even when the vector of unique_ptr reallocates.
  Node* raw = c.get();
  // upper_bound puts the new child after any child whose name compares equal, which keeps the
  // order. Duplicates are not rejected here, so callers such as createIn check with child() first.
  auto at = std::upper_bound(n.children.begin(), n.children.end(), name,
                             [](const std::string& key, const std::unique_ptr<Node>& x) {
                               return text::compareIgnoreCase(key, x->name) < 0;
                             });
  n.children.insert(at, std::move(c));
  return raw;
}

// Backslash is the only separator and empty segments are dropped. For example, "\\A\\\\B\\" gives
// {"A", "B"}. An empty path gives no parts, which findNode resolves to the root.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// With no parts the root itself is returned. Each step is a case-ignoring child() search, and the
// walk stops with null at the first missing level.
Node* findNode(Node& root, const std::vector<std::string>& parts) {
  Node* n = &root;
  for (const auto& p : parts) {
    n = child(*n, p);
    if (!n) return nullptr;
  }
  return n;
}

// Values are kept unsorted, so the scan is linear and returns the first case-ignoring match.
Value* findValue(Node& n, const std::string& name) {
  for (auto& v : n.values) {
    if (text::equalsIgnoreCase(v.name, name)) return &v;
  }
  return nullptr;
}

}  // namespace internal

using namespace internal;

namespace {

// A ClassesRoot path is rebased under SOFTWARE\Classes. For example, ".txt" becomes
// "SOFTWARE\\Classes\\.txt", and an empty path names SOFTWARE\Classes itself.
std::string storagePath(Hive h, const std::string& path) {
  if (h != Hive::ClassesRoot) return path;
  return path.empty() ? std::string("SOFTWARE\\Classes") : "SOFTWARE\\Classes\\" + path;
}

// WRITE_DAC and WRITE_OWNER: changing a key's security or owner writes to the hive too.
constexpr uint32_t kWriteDacOrOwner = 0xC0000;

// Any of these bits makes openKey require checkWritable before it looks the key up.
bool wantsWrite(uint32_t access) {
  return (access & (kKeySetValue | kKeyCreateSubKey | kDelete | kWriteDacOrOwner)) != 0;
}

// ---- operations on a loaded hive, shared by the one-call functions and Transaction ----------------------

uint32_t createIn(Node& root, const std::vector<std::string>& parts, bool isVolatile, bool& made) {
  // Only the last part is created; every level above it must already exist, or the result is
  // kErrorFileNotFound.
  if (parts.empty()) return kErrorInvalidParameter;
  std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
  Node* parent = findNode(root, parentParts);
  if (!parent) return kErrorFileNotFound;
  // An existing key counts as success and leaves `made` false, so createKey reports it as opened,
  // not created.
  if (child(*parent, parts.back())) return kErrorSuccess;
  // A first-level key is the system's own: none is made here.
  if (parent == &root) return kErrorAccessDenied;
  // A volatile parent accepts only volatile children, but a non-volatile parent may hold volatile
  // ones.
  if (parent->isVolatile && !isVolatile) return kErrorChildMustBeVolatile;
  addChild(*parent, parts.back(), isVolatile);
  made = true;
  return kErrorSuccess;
}

// A missing key gives kErrorKeyDeleted, since the Key was opened earlier and is now gone; a
// missing value gives kErrorFileNotFound. A null `out` just tests that the value exists.
uint32_t queryIn(Node& root, const std::vector<std::string>& parts, const std::string& name, Value* out) {
  Node* n = findNode(root, parts);
  if (!n) return kErrorKeyDeleted;
  Value* v = findValue(*n, name);
  if (!v) return kErrorFileNotFound;
  if (out) *out = *v;
  return kErrorSuccess;
}

uint32_t setIn(Node& root, const std::vector<std::string>& parts, const std::string& name, uint32_t type,
               const std::vector<uint8_t>& data, bool isPrivate) {
  Node* n = findNode(root, parts);
  if (!n) return kErrorKeyDeleted;
  // An existing value is overwritten in place and keeps its stored name spelling and position; a
  // new value is appended.
  if (Value* v = findValue(*n, name)) {
    v->type = type;
    v->data = data;
    v->isPrivate = isPrivate;
  } else {
    n->values.push_back(Value{name, type, data, isPrivate});
  }
  return kErrorSuccess;
}

uint32_t deleteValueIn(Node& root, const std::vector<std::string>& parts, const std::string& name) {
  Node* n = findNode(root, parts);
  if (!n) return kErrorKeyDeleted;
  // The function returns right after erase, so the invalidated iterator is never advanced.
  for (auto it = n->values.begin(); it != n->values.end(); ++it) {
    if (text::equalsIgnoreCase(it->name, name)) {
      n->values.erase(it);
      return kErrorSuccess;
    }
  }
  return kErrorFileNotFound;
}

uint32_t deleteKeyIn(Node& root, const std::vector<std::string>& parts) {
  // An empty path names the root, and a first-level key belongs to the system; both are refused.
  if (parts.empty()) return kErrorAccessDenied;
  std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
  Node* parent = findNode(root, parentParts);
  if (!parent) return kErrorFileNotFound;
  if (parent == &root) return kErrorAccessDenied;
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if (text::equalsIgnoreCase((*it)->name, parts.back())) {
      // Deletion is not recursive: a key that still has subkeys is refused and left as it is.
      if (!(*it)->children.empty()) return kErrorAccessDenied;
      parent->children.erase(it);
      return kErrorSuccess;
    }
  }
  return kErrorFileNotFound;
}

uint32_t enumSubKeysIn(Node& root, const std::vector<std::string>& parts, std::vector<std::string>* names) {
  Node* n = findNode(root, parts);
  if (!n) return kErrorKeyDeleted;
  // `names` must be non-null. It receives the names in the children's sorted order.
  names->clear();
  for (const auto& c : n->children) names->push_back(c->name);
  return kErrorSuccess;
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------------------

uint32_t openKey(Hive hive, const std::string& path, uint32_t access, Key* out) {
  // The write check comes first, so a read-only hive fails with checkWritable's code even when the
  // key does not exist.
  if (wantsWrite(access)) {
    if (uint32_t e = checkWritable(hive)) return e;
  }
  const auto parts = splitPath(storagePath(hive, path));
  std::string found;
  uint32_t status = readTransaction(hive, [&](Node& root) -> uint32_t {
    Node* n = &root;
    for (const auto& p : parts) {
      n = child(*n, p);
      if (!n) return kErrorFileNotFound;
    }
    return kErrorSuccess;
  });
  if (status == kErrorSuccess && out) {
    out->hive = hive;
    // The caller's path is stored, not the storage path, so every later call on the Key applies
    // storagePath again.
    out->path = path;
    out->access = access;
  }
  return status;
}

uint32_t createKey(Hive hive, const std::string& path, bool isVolatile, uint32_t access, Key* out,
                   bool* created) {
  const auto parts = splitPath(storagePath(hive, path));
  // An empty path is rejected before the hive lock is taken.
  if (parts.empty()) return kErrorInvalidParameter;
  bool made = false;
  uint32_t status = writeTransaction(hive, [&](Node& root, bool& changed) -> uint32_t {
    const uint32_t e = createIn(root, parts, isVolatile, made);
    // `changed` follows `made`, so opening an existing key does not store the hive again.
    changed = made;
    return e;
  });
  if (status == kErrorSuccess) {
    if (out) {
      out->hive = hive;
      out->path = path;
      out->access = access;
    }
    if (created) *created = made;
  }
  return status;
}

uint32_t queryValue(const Key& key, const std::string& name, Value* out) {
  const auto parts = splitPath(storagePath(key.hive, key.path));
  // `out` is filled while the shared lock is held.
  return readTransaction(key.hive, [&](Node& root) { return queryIn(root, parts, name, out); });
}

uint32_t setValue(const Key& key, const std::string& name, uint32_t type, const std::vector<uint8_t>& data,
                  bool isPrivate) {
  // Rights come from the access mask recorded in the Key when it was opened; the hive is not
  // checked again here.
  if (!(key.access & kKeySetValue)) return kErrorAccessDenied;
  const auto parts = splitPath(storagePath(key.hive, key.path));
  return writeTransaction(key.hive, [&](Node& root, bool& changed) {
    const uint32_t e = setIn(root, parts, name, type, data, isPrivate);
    // Only a successful set marks the hive for storing.
    changed = e == kErrorSuccess;
    return e;
  });
}

uint32_t deleteValue(const Key& key, const std::string& name) {
  if (!(key.access & kKeySetValue)) return kErrorAccessDenied;
  const auto parts = splitPath(storagePath(key.hive, key.path));
  return writeTransaction(key.hive, [&](Node& root, bool& changed) {
    const uint32_t e = deleteValueIn(root, parts, name);
    changed = e == kErrorSuccess;
    return e;
  });
}

uint32_t deleteKey(Hive hive, const std::string& path) {
  const auto parts = splitPath(storagePath(hive, path));
  // The root is refused before any lock is taken; deleteKeyIn would also refuse it.
  if (parts.empty()) return kErrorAccessDenied;
  return writeTransaction(hive, [&](Node& root, bool& changed) -> uint32_t {
    const uint32_t e = deleteKeyIn(root, parts);
    changed = e == kErrorSuccess;
    return e;
  });
}

uint32_t enumSubKeys(const Key& key, std::vector<std::string>* names) {
  const auto parts = splitPath(storagePath(key.hive, key.path));
  return readTransaction(key.hive, [&](Node& root) { return enumSubKeysIn(root, parts, names); });
}

uint32_t enumValues(const Key& key, std::vector<Value>* values) {
  const auto parts = splitPath(storagePath(key.hive, key.path));
  return readTransaction(key.hive, [&](Node& root) -> uint32_t {
    Node* n = findNode(root, parts);
    if (!n) return kErrorKeyDeleted;
    *values = n->values;
    return kErrorSuccess;
  });
}

// ---- transactions of many operations --------------------------------------------------------------------

struct Transaction::State {
  Hive hive;
  // The root is valid only inside the transaction callback that built this State.
  Node& root;
  // This is false for read transactions, and every mutator then returns kErrorAccessDenied.
  bool writable;
  // It accumulates across every mutator call and is read back by runWriteTransaction.
  bool changed = false;
};

bool Transaction::keyExists(const std::string& path) const {
  return findNode(state_.root, splitPath(storagePath(state_.hive, path))) != nullptr;
}

uint32_t Transaction::queryValue(const std::string& path, const std::string& name, Value* out) const {
  return queryIn(state_.root, splitPath(storagePath(state_.hive, path)), name, out);
}

uint32_t Transaction::enumSubKeys(const std::string& path, std::vector<std::string>* names) const {
  return enumSubKeysIn(state_.root, splitPath(storagePath(state_.hive, path)), names);
}

uint32_t Transaction::enumValues(const std::string& path, std::vector<Value>* values) const {
  Node* n = findNode(state_.root, splitPath(storagePath(state_.hive, path)));
  if (!n) return kErrorKeyDeleted;
  *values = n->values;
  return kErrorSuccess;
}

uint32_t Transaction::createPath(const std::string& path, bool isVolatile) {
  if (!state_.writable) return kErrorAccessDenied;
  const auto parts = splitPath(storagePath(state_.hive, path));
  if (parts.empty()) return kErrorInvalidParameter;
  // From the second level on; a path of one level only checks that its first-level key stands.
  for (size_t n = std::min<size_t>(2, parts.size()); n <= parts.size(); ++n) {
    bool made = false;
    const uint32_t e = createIn(state_.root, {parts.begin(), parts.begin() + n}, isVolatile, made);
    // `changed` is recorded before the error check, so levels made before a later failure are
    // still counted.
    state_.changed |= made;
    if (e != kErrorSuccess) return e;
  }
  return kErrorSuccess;
}

uint32_t Transaction::setValue(const std::string& path, const std::string& name, uint32_t type,
                               const std::vector<uint8_t>& data, bool isPrivate) {
  if (!state_.writable) return kErrorAccessDenied;
  const uint32_t e =
      setIn(state_.root, splitPath(storagePath(state_.hive, path)), name, type, data, isPrivate);
  state_.changed |= e == kErrorSuccess;
  return e;
}

uint32_t Transaction::deleteValue(const std::string& path, const std::string& name) {
  if (!state_.writable) return kErrorAccessDenied;
  const uint32_t e = deleteValueIn(state_.root, splitPath(storagePath(state_.hive, path)), name);
  state_.changed |= e == kErrorSuccess;
  return e;
}

uint32_t Transaction::deleteKey(const std::string& path) {
  if (!state_.writable) return kErrorAccessDenied;
  const uint32_t e = deleteKeyIn(state_.root, splitPath(storagePath(state_.hive, path)));
  state_.changed |= e == kErrorSuccess;
  return e;
}

uint32_t runReadTransaction(Hive hive, const std::function<uint32_t(const Transaction&)>& read) {
  return readTransaction(hive, [&](Node& root) {
    // The State lives on the stack of this callback, and the Transaction only refers to it.
    Transaction::State state{hive, root, false};
    return read(Transaction(state));
  });
}

uint32_t runWriteTransaction(Hive hive, const std::function<uint32_t(Transaction&)>& write) {
  return writeTransaction(hive, [&](Node& root, bool& changed) {
    Transaction::State state{hive, root, true};
    Transaction t(state);
    const uint32_t e = write(t);
    // Copying the flag out lets writeTransaction store the hive only when `write` succeeds and
    // something actually changed.
    changed = state.changed;
    return e;
  });
}

}  // namespace platform::registry
