#pragma once

// What the test operation modules share: an operation's name as narrow text, and the journal each step is
// written to (the file the setting "journal" names, through the helper library beside the module).
#include <string>

#include "installer/bootstrapper/script/settings_store.h"

extern "C" int JournalAppend(const char* path, const char* line);

namespace module_journal {

// The test modules' operation names are plain ASCII.
inline std::string narrow(const char16_t* name) {
  std::string out;
  for (; name && *name; ++name) out += static_cast<char>(*name);
  return out;
}

inline void journal(const std::string& line) {
  const std::string path = GetSetting("journal", "");
  if (!path.empty()) JournalAppend(path.c_str(), line.c_str());
}

}  // namespace module_journal
