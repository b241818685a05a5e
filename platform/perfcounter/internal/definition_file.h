#pragma once

// Reads the counter definition file and the header it names.

#include <cstdint>
#include <string>
#include <vector>

// The counter definition file and the header it names, read into what a load stores.
namespace platform::perfcounter::internal {

struct CounterText {
  std::string language;  // as stored (languageId) of the first spelling in [languages]
  uint32_t offset = 0;   // from the header; even
  bool help = false;     // _HELP rather than _NAME
  std::string text;
};

struct Definition {
  std::string application;
  std::vector<std::string> languages;
  std::vector<CounterText> texts;  // in file order, each symbol, language and kind once
  uint32_t maxOffset = 0;
};

// 0, 2 (a file is missing), 5 (a file may not be read) or 13 (malformed); `why` says which in one line.
uint32_t readDefinition(const std::string& path, Definition* out, std::string* why);

// A language id as stored: its hexadecimal number with at least three digits ("9", "009" and "0009" give
// "009", "0804" gives "804"; letters keep their case). 13 with `why` saying so for an id that is empty, not
// hexadecimal, or longer than 4 digits.
uint32_t languageId(const std::string& id, std::string* out, std::string* why);

// True for a name that may stand as one registry key below the store's folders: not empty, no "\" or "/",
// no control characters.
bool isPlainKeyName(const std::string& name);

}  // namespace platform::perfcounter::internal
