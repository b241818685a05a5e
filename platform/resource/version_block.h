#pragma once

// The version information resource (type 16, name "#1"): one translation, the fixed file and product
// version numbers, and a string table whose texts sit in fixed-size slots. A slot's size is set when the
// program is built; later updates write into it and never grow it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::resource {

struct VersionString {
  std::string key;      // UTF-8
  std::u16string slot;  // the text, zero-padded to the slot's size
};

struct VersionBlock {
  uint16_t language = 0x0409;
  uint16_t codePage = 1200;
  uint32_t fileVersionMs = 0, fileVersionLs = 0;
  uint32_t productVersionMs = 0, productVersionLs = 0;
  std::vector<VersionString> strings;

  // The entry at "\StringFileInfo\<language><codepage>\<key>"; null when absent.
  VersionString* find(const std::string& key);
};

// A slot of `units` UTF-16 units holding `text` (cut to fit).
std::u16string makeSlot(const std::u16string& text, size_t units);
// The text in a slot, up to its first zero.
std::u16string slotText(const std::u16string& slot);

std::vector<uint8_t> encodeVersionBlock(const VersionBlock& block);
std::optional<VersionBlock> decodeVersionBlock(const std::vector<uint8_t>& bytes);

}  // namespace platform::resource
