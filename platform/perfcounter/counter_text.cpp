// Counter names and help texts in the registry: reading, adding and removing a driver's, by language.
#include "platform/perfcounter/counter_text.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/perfcounter/internal/definition_file.h"
#include "platform/registry/registry.h"
#include "platform/system/error_codes.h"
#include "platform/system/named_mutex.h"
#include "platform/system/quiet_sigpipe.h"
#include "platform/text/text.h"

namespace platform::perfcounter {

namespace {

using namespace platform::system;
namespace reg = platform::registry;
using internal::Definition;

constexpr reg::Hive kMachine = reg::Hive::LocalMachine;
constexpr char kPerflib[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";

std::string perflibKey(const std::string& language) {
  return std::string(kPerflib) + "\\" + language;
}
// Every loader and unloader of every process takes this turn around its reads and writes.
const char kStoreMutex[] = "perfcounter-store";

std::string serviceKey(const std::string& application) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + application + "\\Performance";
}

std::vector<uint8_t> dword(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A load or unload reads the store once and writes it once: every step below works on one transaction.
using Store = reg::Transaction;

// 0 with the value, or 2 when the key or a DWORD value is missing.
uint32_t readDword(const Store& store, const std::string& keyPath, const std::string& name, uint32_t* out) {
  reg::Value v;
  if (store.queryValue(keyPath, name, &v) != kErrorSuccess || v.type != reg::kRegDword ||
      v.data.size() != 4) {
    return kErrorFileNotFound;
  }
  *out = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
  return kErrorSuccess;
}

// A MULTI_SZ of index and text pairs, as UTF-8 strings.
using Strings = std::vector<std::string>;

Strings readStrings(const Store& store, const std::string& keyPath, const std::string& name) {
  Strings out;
  reg::Value v;
  if (store.queryValue(keyPath, name, &v) != kErrorSuccess || v.type != reg::kRegMultiSz) return out;
  std::string_view bytes(reinterpret_cast<const char*>(v.data.data()), v.data.size() & ~size_t{1});
  size_t start = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] != 0 || bytes[i + 1] != 0) continue;
    if (i == start) break;  // the empty string that ends the list
    out.push_back(text::utf16leToUtf8(bytes.substr(start, i - start)));
    start = i + 2;
  }
  return out;
}

uint32_t writeStrings(Store& store, const std::string& keyPath, const std::string& name,
                      const Strings& strings) {
  std::string bytes;
  for (const std::string& s : strings) {
    bytes += text::utf8ToUtf16le(s);
    bytes.append(2, '\0');
  }
  bytes.append(2, '\0');
  return store.setValue(keyPath, name, reg::kRegMultiSz, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool parseIndex(const std::string& s, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Drops the pairs whose index lies in [first, last]; true when any went.
bool removeRange(Strings& strings, uint32_t first, uint32_t last) {
  Strings kept;
  bool removed = false;
  for (size_t i = 0; i + 1 < strings.size(); i += 2) {
    uint32_t index = 0;
    if (parseIndex(strings[i], &index) && index >= first && index <= last) {
      removed = true;
      continue;
    }
    kept.push_back(strings[i]);
    kept.push_back(strings[i + 1]);
  }
  if (strings.size() % 2) kept.push_back(strings.back());  // a stray last string stays as it was
  strings.swap(kept);
  return removed;
}

// Removes an application's texts from every language.
uint32_t removeTexts(Store& store, const Application& app) {
  if (!store.keyExists(kPerflib)) return kErrorSuccess;
  std::vector<std::string> languages;
  if (uint32_t e = store.enumSubKeys(kPerflib, &languages)) return e;
  for (const std::string& language : languages) {
    const std::string key = perflibKey(language);
    Strings names = readStrings(store, key, "Counter");
    if (removeRange(names, app.firstCounter, app.lastCounter)) {
      if (uint32_t e = writeStrings(store, key, "Counter", names)) return e;
    }
    Strings helps = readStrings(store, key, "Help");
    if (removeRange(helps, app.firstHelp, app.lastHelp)) {
      if (uint32_t e = writeStrings(store, key, "Help", helps)) return e;
    }
  }
  return kErrorSuccess;
}

// The language keys a load made, kept with the application's values so that its unload removes them again
// once no other application's texts are in them.
constexpr char kLanguagesCreated[] = "Languages Created";

uint32_t queryApplication(const Store& store, const std::string& name, Application* out);

// The applications other than `except` whose ranges hold an index of the language key's texts.
Strings applicationsWithTextsIn(const Store& store, const std::string& key, const std::string& except) {
  constexpr char kServices[] = "SYSTEM\\CurrentControlSet\\Services";
  Strings names, out;
  if (!store.keyExists(kServices) || store.enumSubKeys(kServices, &names) != kErrorSuccess) return out;
  const Strings counters = readStrings(store, key, "Counter"), helps = readStrings(store, key, "Help");
  auto holds = [](const Strings& strings, uint32_t first, uint32_t last) {
    for (size_t i = 0; i + 1 < strings.size(); i += 2) {
      uint32_t index = 0;
      if (parseIndex(strings[i], &index) && index >= first && index <= last) return true;
    }
    return false;
  };
  for (const std::string& name : names) {
    Application app;
    if (text::equalsIgnoreCase(name, except) || queryApplication(store, name, &app) != kErrorSuccess)
      continue;
    if (holds(counters, app.firstCounter, app.lastCounter) || holds(helps, app.firstHelp, app.lastHelp))
      out.push_back(name);
  }
  return out;
}

// Removes the language keys the application's load made where no other application's texts are left in
// them: a key that holds only empty "Counter" and "Help" lists and no subkey. A key that other applications'
// texts keep is handed on to their records, so that it goes with the last of them; one that only texts
// nobody loaded keep (the system's) stays.
uint32_t removeCreatedLanguages(Store& store, const std::string& application) {
  for (const std::string& language : readStrings(store, serviceKey(application), kLanguagesCreated)) {
    if (!internal::isPlainKeyName(language)) continue;
    const std::string key = perflibKey(language);
    if (!store.keyExists(key)) continue;
    std::vector<std::string> subKeys;
    std::vector<reg::Value> values;
    if (store.enumSubKeys(key, &subKeys) != kErrorSuccess || !subKeys.empty()) continue;
    if (store.enumValues(key, &values) != kErrorSuccess) continue;
    const bool unused = std::all_of(values.begin(), values.end(), [&](const reg::Value& v) {
      return (text::equalsIgnoreCase(v.name, "Counter") || text::equalsIgnoreCase(v.name, "Help")) &&
             readStrings(store, key, v.name).empty();
    });
    if (unused) {
      if (uint32_t e = store.deleteKey(key)) return e;
      continue;
    }
    for (const std::string& other : applicationsWithTextsIn(store, key, application)) {
      Strings created = readStrings(store, serviceKey(other), kLanguagesCreated);
      const bool listed = std::any_of(created.begin(), created.end(), [&](const std::string& c) {
        return text::equalsIgnoreCase(c, language);
      });
      if (listed) continue;
      created.push_back(language);
      if (uint32_t e = writeStrings(store, serviceKey(other), kLanguagesCreated, created)) return e;
    }
  }
  return kErrorSuccess;
}

uint32_t setLastIndices(Store& store, uint32_t lastCounter, uint32_t lastHelp) {
  if (uint32_t e = store.createPath(kPerflib)) return e;
  if (uint32_t e = store.setValue(kPerflib, "Last Counter", reg::kRegDword, dword(lastCounter))) return e;
  return store.setValue(kPerflib, "Last Help", reg::kRegDword, dword(lastHelp));
}

uint32_t storeTexts(Store& store, const Definition& def, const Application& app, Strings& created) {
  // One pass over the texts, by language; the definition lists each language once.
  struct Additions {
    Strings names, helps;
  };
  std::map<std::string, Additions> byLanguage;
  for (const auto& t : def.texts) {
    // An empty string would end the stored list early and hide every text after it.
    if (t.text.empty()) continue;
    Additions& a = byLanguage[t.language];
    Strings& to = t.help ? a.helps : a.names;
    to.push_back(std::to_string((t.help ? app.firstHelp : app.firstCounter) + t.offset));
    to.push_back(t.text);
  }
  for (const std::string& language : def.languages) {
    const auto found = byLanguage.find(language);
    if (found == byLanguage.end()) continue;
    const std::string key = perflibKey(language);
    if (!store.keyExists(key)) created.push_back(language);
    if (uint32_t e = store.createPath(key)) return e;
    for (auto [name, add, first, last] :
         {std::tuple{"Counter", &found->second.names, app.firstCounter, app.lastCounter},
          std::tuple{"Help", &found->second.helps, app.firstHelp, app.lastHelp}}) {
      if (add->empty()) continue;
      Strings strings = readStrings(store, key, name);
      removeRange(strings, first, last);  // leftovers of an interrupted run never stand twice
      strings.insert(strings.end(), add->begin(), add->end());
      if (uint32_t e = writeStrings(store, key, name, strings)) return e;
    }
  }
  return kErrorSuccess;
}

uint32_t storeApplication(Store& store, const std::string& application, const Application& app,
                          const Strings& created) {
  const std::string key = serviceKey(application);
  if (uint32_t e = store.createPath(key)) return e;
  if (!created.empty()) {
    if (uint32_t e = writeStrings(store, key, kLanguagesCreated, created)) return e;
  }
  for (auto [name, v] :
       {std::pair{"First Counter", app.firstCounter}, std::pair{"Last Counter", app.lastCounter},
        std::pair{"First Help", app.firstHelp}, std::pair{"Last Help", app.lastHelp}}) {
    if (uint32_t e = store.setValue(key, name, reg::kRegDword, dword(v))) return e;
  }
  return kErrorSuccess;
}

uint32_t queryApplication(const Store& store, const std::string& name, Application* out) {
  if (!internal::isPlainKeyName(name)) return kErrorFileNotFound;
  const std::string key = serviceKey(name);
  Application app;
  for (auto [value, field] :
       {std::pair{"First Counter", &app.firstCounter}, std::pair{"Last Counter", &app.lastCounter},
        std::pair{"First Help", &app.firstHelp}, std::pair{"Last Help", &app.lastHelp}}) {
    if (uint32_t e = readDword(store, key, value, field)) return e;
  }
  if (out) *out = app;
  return kErrorSuccess;
}

void queryLastIndices(const Store& store, uint32_t* lastCounter, uint32_t* lastHelp) {
  if (readDword(store, kPerflib, "Last Counter", lastCounter) != kErrorSuccess) *lastCounter = 0;
  if (readDword(store, kPerflib, "Last Help", lastHelp) != kErrorSuccess) *lastHelp = 1;
}

// The argument after the program name, unquoted; empty when there is none.
std::string argumentOf(const std::string& commandLine) {
  size_t i = 0;
  auto blank = [&](size_t at) { return commandLine[at] == ' ' || commandLine[at] == '\t'; };
  if (i < commandLine.size() && commandLine[i] == '"') {
    size_t close = commandLine.find('"', 1);
    i = close == std::string::npos ? commandLine.size() : close + 1;
  }
  while (i < commandLine.size() && !blank(i)) ++i;
  while (i < commandLine.size() && blank(i)) ++i;
  size_t end = commandLine.size();
  while (end > i && blank(end - 1)) --end;
  std::string arg = commandLine.substr(i, end - i);
  if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
  return arg;
}

thread_local std::string t_storeFailure;

uint32_t report(bool quiet, const char* what, const std::string& subject, uint32_t status,
                const std::string& why = {}) {
  if (!quiet) {
    // stderr may be a pipe whose reader went away: the report is lost, the host lives on.
    const platform::system::SigpipeBlock noSigpipe;
    if (status == kErrorSuccess) {
      std::fprintf(stderr, "%s: %s\n", what, subject.c_str());
    } else {
      std::fprintf(stderr, "%s failed for %s: error %u%s%s\n", what, subject.c_str(), status,
                   why.empty() ? "" : ", ", why.c_str());
    }
  }
  return status;
}

class StoreTurn {
 public:
  StoreTurn() : mutex_(kStoreMutex) {
    held_ = mutex_.valid() && mutex_.wait(-1) == NamedMutex::WaitResult::Acquired;
  }
  ~StoreTurn() {
    if (held_) mutex_.release();
  }
  uint32_t status() const {
    return held_ ? kErrorSuccess : (mutex_.lastError() ? mutex_.lastError() : kErrorInvalidFunction);
  }

 private:
  NamedMutex mutex_;
  bool held_ = false;
};

uint32_t load(const Definition& def) {
  if (!reg::hiveWritable(kMachine)) return kErrorAccessDenied;
  StoreTurn turn;
  if (uint32_t e = turn.status()) return e;
  // A step that fails ends the transaction unwritten: the store stays as it was.
  return reg::runWriteTransaction(kMachine, [&](Store& store) -> uint32_t {
    Application app;
    if (queryApplication(store, def.application, &app) == kErrorSuccess) return kErrorAlreadyLoaded;

    uint32_t lastCounter = 0, lastHelp = 0;
    queryLastIndices(store, &lastCounter, &lastHelp);
    const uint64_t firstCounter = uint64_t{lastCounter} + 2, firstHelp = uint64_t{lastHelp} + 2;
    if (firstCounter + def.maxOffset > 0xFFFFFFFFu || firstHelp + def.maxOffset > 0xFFFFFFFFu) {
      return kErrorInvalidData;
    }
    app.firstCounter = static_cast<uint32_t>(firstCounter);
    app.lastCounter = static_cast<uint32_t>(firstCounter + def.maxOffset);
    app.firstHelp = static_cast<uint32_t>(firstHelp);
    app.lastHelp = static_cast<uint32_t>(firstHelp + def.maxOffset);

    Strings created;
    if (uint32_t e = storeTexts(store, def, app, created)) return e;
    if (uint32_t e = setLastIndices(store, app.lastCounter, app.lastHelp)) return e;
    return storeApplication(store, def.application, app, created);
  });
}

uint32_t unload(const std::string& application) {
  if (!reg::hiveWritable(kMachine)) return kErrorAccessDenied;
  StoreTurn turn;
  if (uint32_t e = turn.status()) return e;
  return reg::runWriteTransaction(kMachine, [&](Store& store) -> uint32_t {
    Application app;
    if (uint32_t e = queryApplication(store, application, &app)) return e;
    if (uint32_t e = removeTexts(store, app)) return e;
    if (uint32_t e = removeCreatedLanguages(store, application)) return e;

    uint32_t lastCounter = 0, lastHelp = 0;
    queryLastIndices(store, &lastCounter, &lastHelp);
    // Only the newest application gives its indices back; older ranges stay taken.
    if (lastCounter == app.lastCounter && lastHelp == app.lastHelp) {
      if (uint32_t e = setLastIndices(store, app.firstCounter - 2, app.firstHelp - 2)) return e;
    }
    const std::string key = serviceKey(application);
    for (const char* name : {"First Counter", "Last Counter", "First Help", "Last Help", kLanguagesCreated}) {
      uint32_t e = store.deleteValue(key, name);
      if (e != kErrorSuccess && e != kErrorFileNotFound) return e;
    }
    return kErrorSuccess;
  });
}

}  // namespace

uint32_t loadTextStrings(const std::string& commandLine, bool quiet) {
  t_storeFailure.clear();
  const std::string path = argumentOf(commandLine);
  if (path.empty()) return report(quiet, "load counter texts", "(no file)", kErrorInvalidData);
  Definition def;
  std::string why;
  if (uint32_t e = internal::readDefinition(path, &def, &why)) {
    return report(quiet, "load counter texts", path, e, why);
  }
  const uint32_t status = load(def);
  t_storeFailure = status == kErrorSuccess ? std::string() : reg::lastStoreProblem();
  return report(quiet, "load counter texts", def.application, status, t_storeFailure);
}

uint32_t unloadTextStrings(const std::string& commandLine, bool quiet) {
  t_storeFailure.clear();
  const std::string application = argumentOf(commandLine);
  if (!internal::isPlainKeyName(application)) {
    return report(quiet, "unload counter texts", application, kErrorInvalidData, "not an application name");
  }
  const uint32_t status = unload(application);
  t_storeFailure = status == kErrorSuccess ? std::string() : reg::lastStoreProblem();
  return report(quiet, "unload counter texts", application, status, t_storeFailure);
}

const std::string& lastStoreFailure() {
  return t_storeFailure;
}

uint32_t queryApplication(const std::string& name, Application* out) {
  return reg::runReadTransaction(kMachine,
                                 [&](const Store& store) { return queryApplication(store, name, out); });
}

uint32_t queryTexts(const std::string& language, std::map<uint32_t, std::string>* names,
                    std::map<uint32_t, std::string>* helps) {
  std::string id = language;
  const bool number = internal::languageId(language, &id, nullptr) == kErrorSuccess;
  if (!number && !internal::isPlainKeyName(language)) return kErrorFileNotFound;
  return reg::runReadTransaction(kMachine, [&](const Store& store) -> uint32_t {
    // Builds before ids were numbers stored a language under the id as the definition wrote it ("9",
    // "0009"): every key of the same number holds its texts.
    std::vector<std::string> keys;
    if (store.keyExists(perflibKey(id))) keys.push_back(perflibKey(id));
    std::vector<std::string> languages;
    if (number && store.keyExists(kPerflib) && store.enumSubKeys(kPerflib, &languages) == kErrorSuccess) {
      for (const std::string& other : languages) {
        std::string otherId;
        if (internal::languageId(other, &otherId, nullptr) == kErrorSuccess &&
            text::equalsIgnoreCase(otherId, id) && !text::equalsIgnoreCase(other, id))
          keys.push_back(perflibKey(other));
      }
    }
    if (keys.empty()) return kErrorFileNotFound;
    for (auto [value, to] : {std::pair{"Counter", names}, std::pair{"Help", helps}}) {
      if (!to) continue;
      to->clear();
      // The key as written now is read last, so its text of an index stands.
      for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        Strings strings = readStrings(store, *key, value);
        for (size_t i = 0; i + 1 < strings.size(); i += 2) {
          uint32_t index = 0;
          if (parseIndex(strings[i], &index)) (*to)[index] = strings[i + 1];
        }
      }
    }
    return kErrorSuccess;
  });
}

void queryLastIndices(uint32_t* lastCounter, uint32_t* lastHelp) {
  reg::runReadTransaction(kMachine, [&](const Store& store) {
    queryLastIndices(store, lastCounter, lastHelp);
    return kErrorSuccess;
  });
}

}  // namespace platform::perfcounter
