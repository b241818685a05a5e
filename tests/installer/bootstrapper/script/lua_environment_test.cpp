/*
 * Tests the Lua script host. The fixture opens a log and a Lua state with the standard libraries,
 * stores the state in CAppState, and wraps it in a CLuaEnvironment with two registered C functions
 * that throw. Each test runs code through that environment, then checks the installer error it
 * raised, what reached the log, or the Lua stack afterwards. The same state also serves the value
 * wrappers, the settings functions and the guarded xpcall and io.popen.
 */
#include "installer/bootstrapper/script/lua_environment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <stdexcept>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "platform/text/text.h"
#include "tests/support/private_env.h"

namespace {

// An allocator that refuses once the state holds more than its budget.
struct Budget {
  // Bytes the state currently holds, raised on each successful grow and lowered on each free.
  size_t used = 0;
  size_t limit = 0;
};

// Follows the Lua allocator contract: a zero new size frees the block, any other size reallocates
// it, and a null return tells Lua the allocation failed.
void* limitedAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* budget = static_cast<Budget*>(ud);
  if (nsize == 0) {
    budget->used -= osize;
    std::free(ptr);
    return nullptr;
  }
  // The budget is checked before realloc, so a refused block never exists. With a limit of 262144,
  // used 250000, osize 100 and nsize 13000, the total is 262900, so the call returns null and Lua
  // raises a memory error.
  if (budget->used - osize + nsize > budget->limit) return nullptr;
  void* grown = std::realloc(ptr, nsize);
  // Only a successful realloc moves the count, so a failed one leaves the bookkeeping as it was.
  if (grown) budget->used = budget->used - osize + nsize;
  return grown;
}

// Throws a C++ installer error straight through Lua; the tests expect id 29 and both payloads to
// arrive unchanged.
int throwCancel(lua_State*) {
  throw CFatalException(29, "first", "second", 0);
}

// A standard exception rather than an installer error, which the environment is expected to turn
// into id 1 carrying its what() text.
int throwStd(lua_State*) {
  throw std::runtime_error("standard failure");
}

class ScriptEnvironment : public ::testing::Test {
 protected:
  // The app state and the log exist before the environment, which logs. The settings functions,
  // called without a state, work on the one stored in CAppState here.
  void SetUp() override {
    CAppState::CreateInstance();
    logPath = (dir / "script.log").string();
    CLog::CreateInstance()->Open(logPath);
    state = luaL_newstate();
    luaL_openlibs(state);
    CAppState::GetInstance()->luaState = state;
    env = std::make_unique<CLuaEnvironment>(state, true);
    env->RegisterFunction("cancel", &throwCancel);
    env->RegisterFunction("failstd", &throwStd);
  }
  // The global pointer is cleared first, so no later code reaches this state through CAppState.
  void TearDown() override {
    CAppState::GetInstance()->luaState = nullptr;
    env.reset();
    CLog::GetInstance()->Close();
  }
  // The log is written as UTF-16LE; it is converted so narrow literals can be searched for.
  std::string logText() const { return platform::text::utf16leToUtf8(testsupport::readFile(logPath)); }

  // The error a run raises; id -1 when it raised none.
  CFatalException run(const std::string& code) {
    // Only installer errors are caught, so any other exception fails the test. With no error, id
    // -1 comes back with an empty payload, which every find("") matches at 0.
    try {
      env->ExecuteString(code);
    } catch (const CFatalException& e) {
      return e;
    }
    return CFatalException(-1, 0);
  }

  testsupport::TempDir dir;
  std::string logPath;
  lua_State* state = nullptr;
  std::unique_ptr<CLuaEnvironment> env;
};

// Script, syntax and runtime errors all become id 49 with Lua's message as the first payload. A
// missing script file becomes id 3.
TEST_F(ScriptEnvironment, ResultCodesBecomeInstallerErrors) {
  struct Case {
    const char* code;
    int id;
    const char* payload;
  } cases[] = {
      {"error('boom')", 49, "boom"},
      {"x = = 1", 49, "unexpected symbol"},
      {"local t = nil; t.x = 1", 49, "attempt to index"},
      {"return 1", -1, ""},
  };
  for (const Case& c : cases) {
    const CFatalException e = run(c.code);
    EXPECT_EQ(e.id, c.id) << c.code;
    EXPECT_NE(e.payloadOne.find(c.payload), std::string::npos) << c.code << ": " << e.payloadOne;
  }
  // A raw LUA_ERRERR result gives the fixed text "Runtime error", not the message passed in.
  try {
    env->CheckLuaRuntimeReturnValue(LUA_ERRERR, "x");
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, 49);
    EXPECT_EQ(e.payloadOne, "Runtime error");
  }
  try {
    env->ExecuteFile((dir / "missing.lua").string());
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, 3);
  }
}

// The chunk is named by the file's name alone, so the message reads fail.lua:2. A failure also
// logs both stacks and the panic handler's line.
TEST_F(ScriptEnvironment, RuntimeErrorDumpsStacksAndNamesTheChunk) {
  testsupport::writeFile(dir / "fail.lua", "local a = 1\nerror('first statement fails')\n");
  try {
    env->ExecuteFile((dir / "fail.lua").string());
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, 49);
    EXPECT_EQ(e.payloadOne, "fail.lua:2: first statement fails");
  }
  const std::string text = logText();
  EXPECT_NE(text.find("Dumping Current Stack"), std::string::npos);
  EXPECT_NE(text.find(" Dumping Call Stack"), std::string::npos);
  EXPECT_NE(
      text.find("CLuaEnvironment::LuaPanicHandler: Lua Error Message: 'fail.lua:2: first statement fails'"),
      std::string::npos);
}

// A second state on a 256 KiB budget. The loop would need a million strings of about 70 bytes
// each, so an allocation is refused and the run ends with id 8.
TEST_F(ScriptEnvironment, MemoryExhaustionIsError8) {
  Budget budget{0, 256 * 1024};
  lua_State* small = lua_newstate(&limitedAlloc, &budget);
  ASSERT_NE(small, nullptr);
  luaL_openlibs(small);
  CLuaEnvironment limited(small, true);
  try {
    limited.ExecuteString("local t = {} for i = 1, 1e6 do t[i] = string.rep('x', 64) .. i end");
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, 8);
  }
}

TEST_F(ScriptEnvironment, InstallerErrorsCrossLuaUnchanged) {
  // Through a plain call, through a script's own pcall (an installer error cannot be swallowed), and from a
  // nested protected call.
  for (const char* code :
       {"cancel()", "local ok = pcall(cancel); x = 1", "local f = function() cancel() end f()"}) {
    const CFatalException e = run(code);
    EXPECT_EQ(e.id, 29) << code;
    EXPECT_EQ(e.payloadOne, "first") << code;
    EXPECT_EQ(e.payloadTwo, "second") << code;
  }
  EXPECT_EQ(logText().find("Dumping Current Stack"), std::string::npos)
      << "a kept error is not a script failure";

  // Only after the installer errors is a standard exception raised, and the state must still run
  // code afterwards.
  const CFatalException e = run("failstd()");
  EXPECT_EQ(e.id, 1);
  EXPECT_EQ(e.payloadOne, "standard failure");
  // The state is whole afterwards.
  EXPECT_EQ(run("y = 2").id, -1);
}

TEST_F(ScriptEnvironment, ExecuteStringNamesShortCodeAndKeepsResults) {
  // ExecuteString leaves its message handler and the chunk's results on the stack, two slots above
  // the starting top here.
  const int top = lua_gettop(state);
  env->ExecuteString("return 7");
  ASSERT_EQ(lua_gettop(state), top + 2);  // the handler and the result
  EXPECT_EQ(lua_tointeger(state, -1), 7);
  EXPECT_NE(logText().find("CLuaEnvironment::ExecuteString: Executing the lua script from return 7..."),
            std::string::npos);
}

// The length is two bytes for each of the three characters plus four more: 2*3+4 = 10. ToCString
// turns the text back into UTF-8, which the accented second string also survives.
TEST_F(ScriptEnvironment, WideTextIsTaggedAndSized) {
  CLuaStateRef ref(state);
  ref.PushWideString("abc");
  EXPECT_EQ(lua_objlen(state, -1), 2u * 3 + 4);
  CLuaValue wide(state, -1);
  EXPECT_TRUE(wide.IsWideText());
  EXPECT_TRUE(wide.IsString());
  EXPECT_EQ(wide.ToCString(), "abc");
  ref.PushWideString("h\xC3\xA9llo");
  EXPECT_EQ(CLuaValue(state, -1).ToCString(), "h\xC3\xA9llo");

  // A userdata of anyone else is no text, whatever it holds; a light pointer neither.
  std::memset(lua_newuserdata(state, 8), 'A', 8);
  CLuaValue foreign(state, -1);
  EXPECT_FALSE(foreign.IsString());
  EXPECT_EQ(foreign.ToCString("default"), "default");
  lua_pushlightuserdata(state, state);
  EXPECT_FALSE(CLuaValue(state, -1).IsString());

  // A boolean has no text: it reads as the empty string or as the default given.
  lua_pushboolean(state, 1);
  EXPECT_EQ(CLuaValue(state, -1).ToCString(), "");
  EXPECT_EQ(CLuaValue(state, -1).ToCString("d"), "d");
  lua_pushnumber(state, 12);
  EXPECT_EQ(CLuaValue(state, -1).ToCString(), "12");
  EXPECT_EQ(lua_type(state, -1), LUA_TNUMBER) << "reading a number as text leaves it a number";
  // With an empty stack, index 1 names nothing, so building a table wrapper there throws, as does
  // a null state.
  lua_settop(state, 0);
  EXPECT_THROW(CLuaTable(state, 1), CFatalException);
  EXPECT_THROW(CLuaStateRef(nullptr), CFatalException);
}

// Asking about a setting never creates gSettingsDB; reading one with a default saves that default.
// A secret's value is logged as asterisks.
TEST_F(ScriptEnvironment, SettingsTable) {
  EXPECT_FALSE(HasSetting("missing"));
  EXPECT_NE(logText().find("HasSetting: global setting db does not exist"), std::string::npos);
  lua_getglobal(state, "gSettingsDB");
  EXPECT_TRUE(lua_isnil(state, -1)) << "asking does not create the table";
  lua_pop(state, 1);

  EXPECT_EQ(GetSetting("colour", "blue"), "blue");
  EXPECT_TRUE(HasSetting("colour")) << "reading a missing setting saves its default";
  env->ExecuteString("gSettingsDB.count = 42");
  EXPECT_TRUE(HasSetting("count"));
  EXPECT_EQ(GetSetting("count", ""), "42");
  DeleteSetting("colour");
  EXPECT_FALSE(HasSetting("colour"));

  SaveSetting("admin_password", "hunter2");
  EXPECT_EQ(GetSetting("admin_password", ""), "hunter2");
  const std::string text = logText();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << "a secret's value is never logged";
  EXPECT_NE(text.find("SaveSetting: Wrote setting 'admin_password', value '********'"), std::string::npos);
}

// Next leaves each key on top, read here as a, b and c. Once iteration ends, only the table pushed
// at index 1 remains.
TEST_F(ScriptEnvironment, TableIterationLeavesTheStackAsItWas) {
  env->ExecuteString("t = { a = 1, b = 2, c = 3 }");
  lua_settop(state, 0);
  lua_getglobal(state, "t");
  CLuaTable table(state, -1);
  table.Begin();
  int count = 0;
  std::string keys;
  while (table.Next()) {
    keys += CLuaValue(state, -1).ToCString();
    ++count;
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(lua_gettop(state), 1);
}

// With the calls guarded, xpcall and io.popen answer a script as the standard ones do (stock Lua 5.1's
// answers); `standard` is the unguarded xpcall, for a traceback taken both ways from the same place.
TEST_F(ScriptEnvironment, GuardedCallsAnswerAsTheStandardOnes) {
  // The stock xpcall is kept under another name before guarding, to compare tracebacks taken from
  // the same place.
  env->ExecuteString("standard = xpcall");
  env->GuardProtectedCalls();
  env->ExecuteString(
      "function traced(x, handler) return select(2, x(function() error('tb', 0) end, handler)) end");
  struct Case {
    const char* what;
    const char* code;
    const char* expected;
  } cases[] = {
      {"the handler's result",
       "return select(2, xpcall(function() error('boom', 0) end, function(e) "
       "return 'H:' .. e end))",
       "H:boom"},
      {"the function's results",
       "local ok, a, b, c = xpcall(function() return 1, 2, 3 end, print) return tostring(ok) .. a .. b .. c",
       "true123"},
      {"no handler", "return select(2, pcall(xpcall, function() end))",
       "bad argument #2 to '?' (value expected)"},
      {"an error in the handler",
       "return select(2, xpcall(function() error('e') end, function() error('again') end))",
       "error in error handling"},
      {"debug.traceback as the handler",
       "return traced(xpcall, debug.traceback) == traced(standard, "
       "debug.traceback) and 'same' or traced(xpcall, debug.traceback)",
       "same"},
      {"a pipe's seek", "local p = io.popen('true') local _, e = p:seek() p:close() return e",
       "Illegal seek"},
      {"a pipe's close", "local p = io.popen('exit 3') return tostring(p:close())", "true"},
      // Without the host quieting SIGPIPE: a command gone before it read everything fails the write.
      {"a write to a command that ended",
       "local ok, e = io.popen('true', 'w'):write(('x'):rep(1000000)) return tostring(ok) .. ' ' .. e",
       "nil Broken pipe"},
  };
  // signal returns the previous handler, so this both checks and restores default SIGPIPE
  // handling; the broken-pipe case needs it so the write fails.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the host of these cases leaves SIGPIPE as it was";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env->ExecuteString(c.code);
    EXPECT_STREQ(lua_tostring(state, -1), c.expected);
    // Clears the handler and results each ExecuteString left, so the next case reads its own
    // result at -1.
    lua_settop(state, 0);
  }
}

}  // namespace
