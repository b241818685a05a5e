#pragma once

// Owner of the installer's script state: runs scripts, registers functions.

#include <string>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/script/lua_values.h"

struct lua_Debug;

// Owner of the installer's script state (or a non-owning view of it): runs script files and code in
// protected calls, turns Lua result codes into installer errors, registers native functions as globals.
//
// Errors across Lua: every native function registered here runs inside one trampoline. A CFatalException
// (or a std::exception) leaving the function is kept and turned into a Lua error, so Lua unwinds its own
// frames; the outermost protected call raises a kept error again unchanged, ids and payloads intact. While
// an error is kept, every native function raises it again at once and the call-stack hook (on its count
// event) raises it in script code, so a script's pcall cannot swallow it. Lua's own errors are never
// caught by the trampoline.
class CLuaEnvironment {
 public:
  using NativeFunction = int (*)(lua_State*);

  CLuaEnvironment(lua_State* state, bool owns);
  ~CLuaEnvironment();
  CLuaEnvironment(const CLuaEnvironment&) = delete;
  CLuaEnvironment& operator=(const CLuaEnvironment&) = delete;

  lua_State* GetState() const;
  void Close();
  // The state stays open for the rest of the process (a worker left running still uses it): neither Close
  // nor the end of this object closes it.
  void KeepOpen() { owns_ = false; }

  // Makes the script's pcall, xpcall, load (whose reader runs protected) and coroutine.resume pass a kept
  // error on instead of returning it (xpcall's handler does not run meanwhile), keeps debug.sethook from
  // replacing the installer's hook, and runs the commands of os.execute and io.popen in a group of their own
  // that gets the terminal while it runs and ends on a stop request, so a script cannot catch an installer
  // error or a stop request and go on. Call once the standard libraries are open.
  void GuardProtectedCalls();
  // Installs CallStackHook on `state` (threads made from it inherit it): the call-stack record, and the
  // count event that raises a kept error or a stop request in script code that calls no script function.
  static void InstallCallStackHook(lua_State* state);
  void RegisterFunction(const std::string& name, NativeFunction function);
  CLuaValue GetGlobal(const std::string& name);
  CLuaValue GetRegistryField(const std::string& name);

  int LoadString(const std::string& code);
  // Reads the whole file; false when it cannot be opened or read.
  static bool ReadScriptFile(const std::string& path, std::string& text);
  int LoadScriptFile(const std::string& path);
  void ExecuteFile(const std::string& path);
  void ExecuteString(const std::string& code);
  void CheckLuaRuntimeReturnValue(int code, const std::string& name);
  // The top value as text when it is a string or number, else the default.
  std::string TopText(const std::string& defaultValue) const;

  static int LuaPanicHandler(lua_State* state);
  static int LuaMessageHandler(lua_State* state);
  static void CallStackHook(lua_State* state, lua_Debug* record);
  static int DumpStack(lua_State* state);

  // Raises (and clears) an error a native function kept during the last protected call, if any.
  static void RethrowKeptError();
  // Raises a copy of the kept error, if any, and keeps it.
  static void RaiseKeptError();
  static bool HasKeptError();
  // Asks the run to stop with `error` (the first request counts): from then on it is kept as a native
  // function's error is, and never cleared, so the script stops at its next script function or within a
  // few instructions, and whatever waits for the script or an operation can give up. Any thread may call it.
  static void RequestStop(const CFatalException& error);
  static bool StopRequested();

 private:
  void requireState(const char* what = "Invalid Environment") const;
  void run(const std::string& name, const std::string& logName, int loadResult);

  bool owns_;
  lua_State* state_;
};
