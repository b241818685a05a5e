// The script functions for modules and operations, settings, texts, messages and files.
#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <set>

#include "installer/bootstrapper/commands/bootstrap_cmd.h"
#include "installer/bootstrapper/commands/internal/script_arguments.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "platform/system/error_codes.h"

using namespace installer::bootstrapper::commands::internal;

namespace {

// Accepts a name only if Lua could use it as a global: not empty, not a listed reserved word, a
// letter or underscore first, then only letters, digits or underscores. "Copy_Files" passes, while
// "2nd" and "end" are refused.
bool isLuaIdentifier(const std::string& name) {
  static const std::set<std::string> kKeywords = {
      "and",   "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "if",   "in",
      "local", "nil",   "not", "or",   "repeat", "return", "then",  "true", "until",    "while"};
  if (name.empty() || kKeywords.count(name)) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Each search resumes after the text just inserted, so a `to` that contains `from` is not replaced
// again. With "__OP__" replaced by "Copy", the template becomes "Copy = function(...) return
// DoOperation('Copy', ...) end".
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Keeps the text-like arguments in their order and skips every other argument without an error, so
// a call with no text gives an empty list.
CDelimitedList textArguments(lua_State* state) {
  CDelimitedList list;
  for (int i = 1, n = lua_gettop(state); i <= n; ++i) {
    if (IsTextLike(state, i)) list.AppendItem(CLuaValue(state, i).ToCString());
  }
  return list;
}

// `place` picks which of UnpackItems' three lists gets the script's names: 0 by LuaUnpackFiles, 1
// by LuaUnpackPackages, 2 by LuaUnpackFilesRegex. The other two get the empty list, and nothing is
// returned to the script.
int unpack(lua_State* state, int place) {
  const CDelimitedList list = textArguments(state);
  CBootstrapCmd* command = CBootstrapCmd::FromState(state, "Invalid Value");
  const CDelimitedList none;
  command->UnpackItems(place == 0 ? list : none, place == 1 ? list : none, place == 2 ? list : none);
  return 0;
}

}  // namespace

// Each text argument names a module. ImportModule returns its operation names, and each one
// becomes a global script function that forwards its arguments to DoOperation under that name. A
// failure throws, and the names integrated before it stay defined.
int CBootstrapCmd::LuaImport(lua_State* state) {
  CBootstrapCmd* command = FromState(state);
  for (int i = 1, n = lua_gettop(state); i <= n; ++i) {
    if (!IsTextLike(state, i)) continue;
    const CDelimitedList names = command->ImportModule(CLuaValue(state, i).ToCString());
    CDelimitedListReader reader(names);
    for (std::string item = reader.Begin(); !reader.IsEnd(); item = reader.Next()) {
      std::string name = Unquote(item);
      if (name.empty()) continue;
      // "Copy Files" becomes "Copy_Files", so a name holding blanks can still pass
      // isLuaIdentifier.
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      // A name that is no identifier would be spliced into code; it is refused before any chunk exists.
      bool integrated = isLuaIdentifier(name);
      if (integrated) {
        // `...` hands over every argument, nils included.
        const std::string chunk =
            replaceAll("__OP__ = function(...) \n return DoOperation('__OP__', ...) \n end", "__OP__", name);
        integrated = luaL_loadstring(state, chunk.c_str()) == 0 && lua_pcall(state, 0, 0, 0) == 0;
        // A failed load or a failed call leaves one error message on the stack, which is popped
        // before the throw.
        if (!integrated) lua_pop(state, 1);
      }
      if (!integrated) {
        log().Error("CBootstrapCmd::LuaImport: Failed to integrate %s with the lua environment",
                    name.c_str());
        throw CFatalException(kErrLua, "Failed to integrate new operation into environment", " ",
                              lastError());
      }
      log().Info("CBootstrapCmd::LuaImport: integrated operation %s, into the lua environment", name.c_str());
    }
  }
  return 0;
}

// Reads no arguments and unloads everything through the operation factory.
int CBootstrapCmd::LuaUnloadAll(lua_State* state) {
  FromState(state)->GetOperationFactory().UnloadAll();
  return 0;
}

// Anything but exactly one text argument does nothing. The name is resolved through the package
// manager, and the file runs in this same script state.
int CBootstrapCmd::LuaInclude(lua_State* state) {
  CBootstrapCmd* command = FromState(state);
  if (lua_gettop(state) != 1 || !IsTextLike(state, 1)) return 0;
  const std::string path =
      command->GetPackageManager().GetFile(CLuaValue(state, 1).ToCString(), nullptr, nullptr);
  CLuaEnvironment(state, false).ExecuteFile(path);
  return 0;
}

// The low 16 bits of RunOperation's status become the count of values handed back from the top of
// the stack, so a status of 0x00010002 returns 2.
int CBootstrapCmd::LuaOperationWrapper(lua_State* state) {
  CBootstrapCmd* command = FromState(state);
  if (lua_gettop(state) < 1 || !IsTextLike(state, 1))
    badArguments("Undefined Operation", "CBootstrapCmd::LuaOperationWrapper");
  const uint32_t status = command->RunOperation(CLuaValue(state, 1).ToCString(), state);
  return static_cast<int>(status & 0xFFFF);
}

// Both getters look up the same setting from arguments 1 and 2; this one pushes a wide string,
// LuaGetSettingA a UTF-8 one.
int CBootstrapCmd::LuaGetSetting(lua_State* state) {
  FromState(state);
  const std::string value = GetSetting(argText(state, 1), argText(state, 2));
  CLuaStateRef(state).PushWideString(value);
  return 1;
}

int CBootstrapCmd::LuaGetSettingA(lua_State* state) {
  FromState(state);
  const std::string value = GetSetting(argText(state, 1), argText(state, 2));
  CLuaStateRef(state).PushUtf8String(value);
  return 1;
}

// The answer reaches the script as a boolean, not as text.
int CBootstrapCmd::LuaHasSetting(lua_State* state) {
  FromState(state);
  lua_pushboolean(state, HasSetting(argText(state, 1)) ? 1 : 0);
  return 1;
}

int CBootstrapCmd::LuaSaveSetting(lua_State* state) {
  FromState(state);
  SaveSetting(argText(state, 1), argText(state, 2));
  return 0;
}

int CBootstrapCmd::LuaDeleteSetting(lua_State* state) {
  FromState(state);
  DeleteSetting(argText(state, 1));
  return 0;
}

// If the first argument is not text, nothing is pushed, so the script sees nil.
int CBootstrapCmd::LuaWideText(lua_State* state) {
  FromState(state);
  if (!IsTextLike(state, 1)) return 0;
  CLuaStateRef(state).PushWideString(CLuaValue(state, 1).ToCString());
  return 1;
}

int CBootstrapCmd::LuaUtf8Text(lua_State* state) {
  FromState(state);
  if (!IsTextLike(state, 1)) return 0;
  CLuaStateRef(state).PushUtf8String(CLuaValue(state, 1).ToCString());
  return 1;
}

// Never returns. The log gets the message through ShownValue, while the exception carries the
// script's message unchanged, or "Unknown Error" if there is no text.
int CBootstrapCmd::LuaError(lua_State* state) {
  FromState(state);
  CLuaEnvironment::DumpStack(state);
  if (lua_gettop(state) >= 1 && IsTextLike(state, 1)) {
    const std::string message = CLuaValue(state, 1).ToCString();
    log().Error("CBootstrapCmd::LuaError: Error Message: %s", ShownValue(message).c_str());
    throw CFatalException(kErrLua, message, lastError());
  }
  throw CFatalException(kErrLua, "Unknown Error", lastError());
}

// A nil or false first argument logs nothing; any other value is turned into text.
int CBootstrapCmd::LuaWarning(lua_State* state) {
  FromState(state);
  if (lua_gettop(state) >= 1 && lua_toboolean(state, 1))
    log().Warning("CBootstrapCmd::LuaWarning: %s", ShownValue(CLuaValue(state, 1).ToCString()).c_str());
  return 0;
}

int CBootstrapCmd::LuaLog(lua_State* state) {
  FromState(state);
  if (lua_gettop(state) >= 1 && lua_toboolean(state, 1))
    log().Info("CBootstrapCmd::LuaLog: %s", ShownValue(CLuaValue(state, 1).ToCString()).c_str());
  return 0;
}

// Takes a boolean condition, a numeric error id and optional text. A true condition returns
// nothing. A false one always throws, and a wrong count or type goes to badArguments first.
int CBootstrapCmd::LuaAssert(lua_State* state) {
  FromState(state);
  const int n = lua_gettop(state);
  if (n < 2 || n > 3) badArguments("incorrect number of parameters", "CBootstrapCmd::LuaAssert");
  if (lua_type(state, 1) != LUA_TBOOLEAN)
    badArguments("condition not a boolean value", "CBootstrapCmd::LuaAssert");
  if (lua_toboolean(state, 1)) return 0;
  if (!lua_isnumber(state, 2)) badArguments("errorId not an integer value", "CBootstrapCmd::LuaAssert");
  // The script's own words say what failed: they fill the message's place for them ("Error: %PayloadOne"),
  // so the user sees them and not an empty "Error: ".
  std::string detail;
  if (n == 3 && IsTextLike(state, 3)) {
    detail = CLuaValue(state, 3).ToCString();
    log().Error("CBootstrapCmd::LuaAssert: Assert failed - %s", ShownValue(detail).c_str());
  }
  // Id 0 ends the run as a success: only a true 0 may, never an id that a conversion would truncate to 0
  // (0.5, 2^32, NaN).
  const lua_Number id = lua_tonumber(state, 2);
  // NaN makes both comparisons false and so fails the range test. A value of 1e10 is above
  // INT32_MAX, and 2.5 differs from its trunc. A value of -3.0 passes and throws id -3.
  if (!(id >= INT32_MIN && id <= INT32_MAX) || id != std::trunc(id)) {
    log().Error(
        "CBootstrapCmd::LuaAssert: error id %s is not a whole number in range; the run ends with id %d",
        ShownValue(CLuaValue(state, 2).ToCString()).c_str(), static_cast<int>(kErrUnknown));
    throw CFatalException(kErrUnknown, lastError());
  }
  throw CFatalException(static_cast<int>(id), detail, lastError());
}

// Names go to the first of UnpackItems' lists.
int CBootstrapCmd::LuaUnpackFiles(lua_State* state) {
  return unpack(state, 0);
}

// Names go to the second list.
int CBootstrapCmd::LuaUnpackPackages(lua_State* state) {
  return unpack(state, 1);
}

// Names go to the third list.
int CBootstrapCmd::LuaUnpackFilesRegex(lua_State* state) {
  return unpack(state, 2);
}

// Returns one boolean per text argument, in argument order, and skips other arguments. For ("a",
// 5, "b") it returns two results, not three.
int CBootstrapCmd::LuaFileExists(lua_State* state) {
  CBootstrapCmd* command = FromState(state);
  int results = 0;
  for (int i = 1, n = lua_gettop(state); i <= n; ++i) {
    if (!IsTextLike(state, i)) continue;
    const std::string name = CLuaValue(state, i).ToCString();
    // Pushing moves the top, so the index of each argument is read before anything is pushed.
    const bool exists = command->GetPackageManager().FileExists(name);
    lua_pushboolean(state, exists ? 1 : 0);
    ++results;
  }
  return results;
}
