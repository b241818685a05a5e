#pragma once

// A text as the registry's hive files hold it, for tests that search the files themselves for a value.

#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace testsupport {

// A string value's UTF-16LE bytes in lower-case hexadecimal, without its terminator: found in a hive file
// wherever the value, or a longer value holding it, is stored.
inline std::string hiveText(std::string_view utf8) {
  std::string out;
  platform::text::appendHex(out, platform::text::utf8ToUtf16le(utf8), platform::text::HexLetters::Lower);
  return out;
}

}  // namespace testsupport
