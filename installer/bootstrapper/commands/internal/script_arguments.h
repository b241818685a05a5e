#pragma once

// Argument readers and fault reports of the script functions.

#include <cstdint>
#include <string>

#include "installer/bootstrapper/foundation/messages/error_ids.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/script/lua_values.h"
#include "platform/system/error_codes.h"
#include "platform/system/gui.h"

// What every script function uses to read its arguments and report their faults.
namespace installer::bootstrapper::commands::internal {

inline CLog& log() {
  return *CLog::GetInstance();
}

inline uint32_t lastError() {
  return platform::system::lastError();
}

// The argument's text when it is text-like, else the default.
inline std::string argText(lua_State* state, int index, const std::string& defaultValue = std::string()) {
  return IsTextLike(state, index) ? CLuaValue(state, index).ToCString() : defaultValue;
}

// Id 2 with the reason and the handler's qualified name.
[[noreturn]] inline void badArguments(const char* reason, const char* function) {
  throw CFatalException(kErrBadArguments, reason, function, lastError());
}

// Page code runs on the GUI thread, inside the interface sequence the script waits in: what would drive that
// interface or end the run from under the waiting script is refused (logged, nothing done).
inline bool refusedFromPageCode(const char* function) {
  if (!platform::system::gui::isGuiThread()) return false;
  log().Error("%s: refused: page code cannot drive the interface or end the run it runs in", function);
  return true;
}

}  // namespace installer::bootstrapper::commands::internal
