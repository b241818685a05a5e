#pragma once

// The script state and its values as modules and script functions see them.

#include <cstdint>
#include <string>

struct lua_State;
using lua_CFunction = int (*)(lua_State*);

class CLuaValue;
class CLuaTable;

// The script state as operation modules and script functions see it: one pointer, passed by value.
// Building one from a null state raises id 49 "Invalid Environment".
class CLuaStateRef {
 public:
  explicit CLuaStateRef(lua_State* state);

  lua_State* GetState() const { return state_; }
  CLuaValue GetValue(int index) const;
  // Pushes a new empty table.
  CLuaTable NewTable() const;
  // Pop the top value into the registry field / the global of that name.
  void SetRegistryField(const std::string& name) const;
  void SetGlobal(const std::string& name) const;
  // Wide text: a userdata of 2n + 4 bytes holding the n UTF-16 units and two zero units, tagged as this
  // host's text. UTF-8 text: an ordinary Lua string.
  void PushWideString(const std::string& text) const;
  void PushUtf8String(const std::string& text) const;

 private:
  lua_State* state_;
};

// One stack slot of the script state; a negative index is made absolute when the view is made.
class CLuaValue {
 public:
  CLuaValue(lua_State* state, int index);

  int Type() const;
  std::string TypeName() const;
  bool IsNil() const;
  bool IsBoolean() const;
  bool IsTable() const;
  // Numbers and numeric strings.
  bool IsNumber() const;
  // A Lua string or number, or this host's wide text.
  bool IsString() const;
  bool IsUserdata() const;
  bool IsWideText() const;
  bool ToBoolean() const;
  bool ToBoolean(bool defaultValue) const;
  int64_t ToInteger() const;
  double ToNumber() const;
  void* ToPointer() const;
  // The slot's text: wide text, a string or a number; any other value gives the empty text / the default.
  std::string ToCString() const;
  std::string ToCString(const std::string& defaultValue) const;

  lua_State* GetState() const { return state_; }
  int GetIndex() const { return index_; }

 private:
  void checkPresent() const;
  lua_State* state_;
  int index_;
};

// A table on the stack. Every operation checks that the slot still holds a table (id 49 "Invalid Table").
class CLuaTable {
 public:
  CLuaTable(lua_State* state, int index);
  explicit CLuaTable(const CLuaValue& value);

  // Pushes the field's value.
  CLuaValue GetField(const std::string& key) const;
  void SetBoolean(const std::string& key, bool value) const;
  void SetString(const std::string& key, const std::string& value) const;
  // Pops the top value into the field (a nil removes it).
  void SetFromTop(const std::string& key) const;

  // Iteration: Begin, then Next until it returns false. While Next gives a pair, the value is at -2 and a
  // copy of the key at -1; at the end the stack is as it was before Begin.
  void Begin() const;
  bool Next() const;

  int GetIndex() const { return index_; }

 private:
  void checkTable() const;
  lua_State* state_;
  int index_;
};

// The text of one slot read the way script functions read their arguments: wide text, a string or a
// number; anything else is not text.
bool IsTextLike(lua_State* state, int index);
// Puts `wrapper` in place of the function `name` of the table at the absolute index `table`, with the
// function it replaces as its one upvalue; a name that holds no function is left as it is.
void WrapTableFunction(lua_State* state, int table, const char* name, lua_CFunction wrapper);
