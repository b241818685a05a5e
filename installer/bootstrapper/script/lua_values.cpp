// Lua values and tables as the script host reads and writes them, wide texts included.
#include "installer/bootstrapper/script/lua_values.h"

#include <cstring>
#include <lua.hpp>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "platform/text/text.h"

namespace {

// The registry key of the metatable that marks a userdata as this host's wide text: only such a block is
// read as UTF-16, never a userdata of another library or a light pointer.
const char kWideTextTag[] = "korvane.widetext";

// Every failure in this file is raised through here as a CFatalException with kErrLua, the given
// text and 0; it covers null states, absent values and slots that are not tables.
[[noreturn]] void invalid(const char* what) {
  throw CFatalException(kErrLua, what, 0);
}

// Relative indices become absolute, so a stored index still names the same slot after later
// pushes. With a top of 5, -1 gives 5 and -2 gives 4. Positive indices and pseudo-indices such as
// the registry and globals pass unchanged.
int absoluteIndex(lua_State* state, int index) {
  return (index < 0 && index > LUA_REGISTRYINDEX) ? lua_gettop(state) + index + 1 : index;
}

// Pushes the metatable only when one exists, then the registry entry under the tag, and pops both.
// If the tag was never registered, the registry value is nil, so no metatable matches.
bool isWideText(lua_State* state, int index) {
  if (lua_type(state, index) != LUA_TUSERDATA) return false;
  if (!lua_getmetatable(state, index)) return false;
  lua_getfield(state, LUA_REGISTRYINDEX, kWideTextTag);
  const bool tagged = lua_rawequal(state, -1, -2) != 0;
  lua_pop(state, 2);
  return tagged;
}

// Reads up to the first zero unit or the end of the block, whichever comes first. For "ab" the
// block is 8 bytes, so the capacity is 4 units and the scan stops at n=2.
std::string readWideText(lua_State* state, int index) {
  const auto* units = static_cast<const char16_t*>(lua_touserdata(state, index));
  const size_t capacity = lua_objlen(state, index) / sizeof(char16_t);
  size_t n = 0;
  while (n < capacity && units[n] != 0) ++n;
  return platform::text::utf16ToUtf8(std::u16string(units, n));
}

}  // namespace

// Numbers count as text because ToCString converts them.
bool IsTextLike(lua_State* state, int index) {
  const int type = lua_type(state, index);
  return type == LUA_TSTRING || type == LUA_TNUMBER || isWideText(state, index);
}

// Replaces table[name] with a C closure whose only upvalue is the original function; a missing or
// non-function field is left as is. `table` must be absolute or a pseudo-index, since a value sits
// on the stack when the field is set.
void WrapTableFunction(lua_State* state, int table, const char* name, lua_CFunction wrapper) {
  lua_getfield(state, table, name);
  if (!lua_isfunction(state, -1)) {
    lua_pop(state, 1);
    return;
  }
  lua_pushcclosure(state, wrapper, 1);
  lua_setfield(state, table, name);
}

// ---- CLuaStateRef ----

CLuaStateRef::CLuaStateRef(lua_State* state) : state_(state) {
  if (!state) invalid("Invalid Environment");
}

CLuaValue CLuaStateRef::GetValue(int index) const {
  return CLuaValue(state_, index);
}

// The new table stays on the stack, and the returned CLuaTable refers to its absolute slot.
CLuaTable CLuaStateRef::NewTable() const {
  lua_createtable(state_, 0, 0);
  return CLuaTable(state_, -1);
}

// Pops the top value and stores it under `name`.
void CLuaStateRef::SetRegistryField(const std::string& name) const {
  lua_setfield(state_, LUA_REGISTRYINDEX, name.c_str());
}

void CLuaStateRef::SetGlobal(const std::string& name) const {
  lua_setfield(state_, LUA_GLOBALSINDEX, name.c_str());
}

// Four zero bytes follow the units, so readWideText always finds a terminator. For "ab" that is
// 2*2+4 = 8 bytes. luaL_newmetatable pushes the tag table and lua_setmetatable pops it, leaving
// the userdata on top.
void CLuaStateRef::PushWideString(const std::string& text) const {
  const std::u16string units = platform::text::utf8ToUtf16(text);
  const size_t bytes = units.size() * sizeof(char16_t) + 4;
  void* block = lua_newuserdata(state_, bytes);
  std::memset(block, 0, bytes);
  std::memcpy(block, units.data(), units.size() * sizeof(char16_t));
  luaL_newmetatable(state_, kWideTextTag);  // the existing one after the first call
  lua_setmetatable(state_, -2);
}

void CLuaStateRef::PushUtf8String(const std::string& text) const {
  lua_pushlstring(state_, text.data(), text.size());
}

// ---- CLuaValue ----

CLuaValue::CLuaValue(lua_State* state, int index) : state_(state), index_(0) {
  if (!state) invalid("Invalid Value");
  index_ = absoluteIndex(state, index);
}

// Only a slot above the top is absent; nil counts as present.
void CLuaValue::checkPresent() const {
  if (lua_type(state_, index_) == LUA_TNONE) invalid("Invalid Value");
}

int CLuaValue::Type() const {
  return lua_type(state_, index_);
}

std::string CLuaValue::TypeName() const {
  return lua_typename(state_, Type());
}

bool CLuaValue::IsNil() const {
  return lua_isnoneornil(state_, index_);
}

bool CLuaValue::IsBoolean() const {
  return lua_type(state_, index_) == LUA_TBOOLEAN;
}

bool CLuaValue::IsTable() const {
  return lua_type(state_, index_) == LUA_TTABLE;
}

// Also true for strings that convert to numbers.
bool CLuaValue::IsNumber() const {
  return lua_isnumber(state_, index_) != 0;
}

bool CLuaValue::IsString() const {
  return IsTextLike(state_, index_);
}

bool CLuaValue::IsUserdata() const {
  const int type = lua_type(state_, index_);
  return type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA;
}

bool CLuaValue::IsWideText() const {
  return isWideText(state_, index_);
}

bool CLuaValue::ToBoolean() const {
  checkPresent();
  return lua_toboolean(state_, index_) != 0;
}

// Any non-boolean, nil included, gives the default rather than Lua's truthiness.
bool CLuaValue::ToBoolean(bool defaultValue) const {
  return IsBoolean() ? lua_toboolean(state_, index_) != 0 : defaultValue;
}

int64_t CLuaValue::ToInteger() const {
  checkPresent();
  return static_cast<int64_t>(lua_tointeger(state_, index_));
}

double CLuaValue::ToNumber() const {
  checkPresent();
  return lua_tonumber(state_, index_);
}

// Gives the block address for full or light userdata, and null for any other type.
void* CLuaValue::ToPointer() const {
  checkPresent();
  return lua_touserdata(state_, index_);
}

// Throws on an absent slot; a present value that is not text gives an empty string.
std::string CLuaValue::ToCString() const {
  checkPresent();
  return ToCString(std::string());
}

std::string CLuaValue::ToCString(const std::string& defaultValue) const {
  // Wide text is not written to the log: it may be a password on its way to an operation.
  if (isWideText(state_, index_)) return readWideText(state_, index_);
  const int type = lua_type(state_, index_);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    size_t length = 0;
    // lua_tolstring turns a number slot into a string; read a copy so the slot keeps its type.
    lua_pushvalue(state_, index_);
    const char* text = lua_tolstring(state_, -1, &length);
    std::string result(text, length);
    lua_pop(state_, 1);
    return result;
  }
  return defaultValue;
}

// ---- CLuaTable ----

CLuaTable::CLuaTable(lua_State* state, int index) : state_(state), index_(0) {
  if (!state) invalid("Invalid Table");
  index_ = absoluteIndex(state, index);
  checkTable();
}

CLuaTable::CLuaTable(const CLuaValue& value) : CLuaTable(value.GetState(), value.GetIndex()) {}

void CLuaTable::checkTable() const {
  if (lua_type(state_, index_) != LUA_TTABLE) invalid("Invalid Table");
}

// The field stays pushed and the returned value refers to it, so the caller must pop it.
CLuaValue CLuaTable::GetField(const std::string& key) const {
  checkTable();
  lua_getfield(state_, index_, key.c_str());
  return CLuaValue(state_, -1);
}

void CLuaTable::SetBoolean(const std::string& key, bool value) const {
  checkTable();
  lua_pushboolean(state_, value ? 1 : 0);
  lua_setfield(state_, index_, key.c_str());
}

// Stored as wide-text userdata, not a Lua string: ToCString reads it back as UTF-8, but scripts
// see a userdata.
void CLuaTable::SetString(const std::string& key, const std::string& value) const {
  checkTable();
  CLuaStateRef(state_).PushWideString(value);
  lua_setfield(state_, index_, key.c_str());
}

void CLuaTable::SetFromTop(const std::string& key) const {
  checkTable();
  lua_setfield(state_, index_, key.c_str());
}

// The stack holds a key and two placeholders, which Next pops, leaving the key for lua_next.
void CLuaTable::Begin() const {
  checkTable();
  lua_pushnil(state_);
  lua_pushnil(state_);
  lua_pushnil(state_);
}

// After true, the stack holds key, value and a copy of the key on top, so the copy can be
// converted without disturbing the key lua_next needs. After false, lua_next has popped the key,
// so the stack is back to how it was before Begin.
bool CLuaTable::Next() const {
  checkTable();
  lua_pop(state_, 2);
  if (lua_next(state_, index_) == 0) return false;
  lua_pushvalue(state_, -2);
  return true;
}
