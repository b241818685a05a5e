// The script's own output (print, io.write, io.stdout, io.stderr), its secret values masked.
#include "installer/bootstrapper/script/script_output.h"

#include <cstdio>
#include <lua.hpp>
#include <string>
#include <string_view>

#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/script/lua_values.h"

namespace {

// The standard library's own functions, kept as the upvalue of each replacement.
constexpr int kOriginal = 1;

bool isTerminalStream(lua_State* state, int index) {
  auto* file = static_cast<FILE**>(lua_touserdata(state, index));
  if (!file || !lua_getmetatable(state, index)) return false;
  luaL_getmetatable(state, LUA_FILEHANDLE);
  const bool handle = lua_rawequal(state, -1, -2);
  lua_pop(state, 2);
  return handle && *file && (*file == stdout || *file == stderr);
}

// The values from `first` on as one text, when all are strings or numbers (each number as io.write writes
// it); false when another value is among them, which the standard function refuses itself.
bool joinedText(lua_State* state, int first, std::string& text) {
  const int top = lua_gettop(state);
  for (int i = first; i <= top; ++i) {
    if (lua_type(state, i) == LUA_TNUMBER) {
      char number[64];
      std::snprintf(number, sizeof number, LUA_NUMBER_FMT, lua_tonumber(state, i));
      text += number;
    } else if (lua_type(state, i) == LUA_TSTRING) {
      size_t length = 0;
      const char* bytes = lua_tolstring(state, i, &length);
      text.append(bytes, length);
    } else {
      return false;
    }
  }
  return true;
}

// Calls the kept function with the values from `first` on replaced by one masked text; `keep` values before
// them (the file of a method call) stay.
int callWithMasked(lua_State* state, int keep, const std::string& text) {
  const std::string masked = MaskSecretValues(text);
  lua_settop(state, keep);
  lua_pushvalue(state, lua_upvalueindex(kOriginal));
  lua_insert(state, 1);
  lua_pushlstring(state, masked.data(), masked.size());
  lua_call(state, keep + 1, LUA_MULTRET);
  return lua_gettop(state);
}

int callOriginal(lua_State* state) {
  lua_pushvalue(state, lua_upvalueindex(kOriginal));
  lua_insert(state, 1);
  lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
  return lua_gettop(state);
}

// print: each value through tostring, tab between, line feed after, as the standard print writes them.
int maskedPrint(lua_State* state) {
  const int n = lua_gettop(state);
  std::string line;
  lua_getglobal(state, "tostring");
  for (int i = 1; i <= n; ++i) {
    lua_pushvalue(state, -1);
    lua_pushvalue(state, i);
    lua_call(state, 1, 1);
    size_t length = 0;
    const char* text = lua_tolstring(state, -1, &length);
    if (!text) return luaL_error(state, LUA_QL("tostring") " must return a string to " LUA_QL("print"));
    if (i > 1) line += '\t';
    line.append(text, length);
    lua_pop(state, 1);
  }
  line += '\n';
  const std::string masked = MaskSecretValues(line);
  std::fwrite(masked.data(), 1, masked.size(), stdout);
  return 0;
}

// io.write: masked while the default output is the terminal's.
int maskedIoWrite(lua_State* state) {
  lua_getglobal(state, "io");
  lua_getfield(state, -1, "output");
  lua_call(state, 0, 1);
  const bool terminal = isTerminalStream(state, -1);
  lua_pop(state, 2);
  std::string text;
  if (!terminal || !joinedText(state, 1, text)) return callOriginal(state);
  return callWithMasked(state, 0, text);
}

// file:write: masked for io.stdout and io.stderr.
int maskedFileWrite(lua_State* state) {
  std::string text;
  if (!isTerminalStream(state, 1) || !joinedText(state, 2, text)) return callOriginal(state);
  return callWithMasked(state, 1, text);
}

// loadstring(text [, name]) and load(function [, name]): Lua names a chunk after its text unless given a
// name, and cuts that name short in its error messages, where a secret cut in two would no longer be found
// whole. The name goes to Lua with the secrets masked, before any cut.
int maskedChunkName(lua_State* state) {
  const int named = lua_isstring(state, 1) ? 1 : 0;  // loadstring's text stands for its name
  if (lua_gettop(state) >= 2 && lua_isstring(state, 2)) {
    size_t length = 0;
    const char* name = lua_tolstring(state, 2, &length);
    const std::string masked = MaskSecretValues(std::string_view(name, length));
    lua_pushlstring(state, masked.data(), masked.size());
    lua_replace(state, 2);
  } else if (named && lua_isnoneornil(state, 2)) {
    // Named after its text whatever follows the missing name; a name that is no text is Lua's to refuse.
    size_t length = 0;
    const char* text = lua_tolstring(state, 1, &length);
    const std::string masked = MaskSecretValues(std::string_view(text, length));
    if (masked.size() != length || masked.compare(0, length, text, length) != 0) {
      if (lua_gettop(state) < 2) lua_settop(state, 2);
      lua_pushlstring(state, masked.data(), masked.size());
      lua_replace(state, 2);
    }
  }
  return callOriginal(state);
}

}  // namespace

void MaskChunkNames(lua_State* state) {
  const int top = lua_gettop(state);
  lua_pushvalue(state, LUA_GLOBALSINDEX);
  WrapTableFunction(state, lua_gettop(state), "loadstring", maskedChunkName);
  WrapTableFunction(state, lua_gettop(state), "load", maskedChunkName);
  lua_settop(state, top);
}

void MaskScriptTerminalOutput(lua_State* state) {
  const int top = lua_gettop(state);
  lua_pushvalue(state, LUA_GLOBALSINDEX);
  WrapTableFunction(state, lua_gettop(state), "print", maskedPrint);
  lua_getglobal(state, "io");
  if (lua_istable(state, -1)) WrapTableFunction(state, lua_gettop(state), "write", maskedIoWrite);
  luaL_getmetatable(state, LUA_FILEHANDLE);
  if (lua_istable(state, -1)) WrapTableFunction(state, lua_gettop(state), "write", maskedFileWrite);
  lua_settop(state, top);
}
