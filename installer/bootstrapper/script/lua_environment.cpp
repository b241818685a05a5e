// Running scripts: loading, protected calls, kept errors, stop requests, the call-stack hook, stack dumps.
#include "installer/bootstrapper/script/lua_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <lua.hpp>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "installer/bootstrapper/foundation/fatal_exception.h"
#include "installer/bootstrapper/foundation/file_path.h"
#include "installer/bootstrapper/foundation/log.h"
#include "installer/bootstrapper/foundation/secret_values.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "platform/system/child_process.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"

namespace {

CLog& log() {
  return *CLog::GetInstance();
}

const std::string kTildes(80, '~');
const std::string kDashes(80, '-');
std::string bangs() {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "~!";
  return s;
}

// The error a native function raised during the current protected call. There is one script state per
// process and only the holder of the script state lock runs Lua, so one slot serves.
// Until the outermost protected call raises it, a kept error stays: the script cannot catch it with pcall
// and go on, since every script function (and, within a few instructions, any script code) raises it again.
// A stop request (the process was asked to end) is kept the same way but never cleared.
std::mutex g_keptLock;
std::optional<CFatalException> g_kept;
std::optional<CFatalException> g_stop;
std::atomic<bool> g_hasKept{false};

std::string keptMessage(const CFatalException& e) {
  return e.payloadOne.empty() ? "installer error " + std::to_string(e.id) : e.payloadOne;
}

void keepError(const CFatalException& e) {
  std::lock_guard<std::mutex> hold(g_keptLock);
  if (!g_kept) g_kept = e;
  g_hasKept = true;
}

// Raises the kept error as a Lua error in `state`, or returns when there is none.
void raiseKeptInLua(lua_State* state) {
  std::string message;
  {
    std::lock_guard<std::mutex> hold(g_keptLock);
    if (!g_kept && !g_stop) return;
    message = keptMessage(g_kept ? *g_kept : *g_stop);
  }
  lua_pushlstring(state, message.data(), message.size());
  lua_error(state);
}

// The call-stack record: one entry per active script function call.
std::vector<std::string>& callStack() {
  static auto* record = new std::vector<std::string>();
  return *record;
}

void dumpCallStack() {
  log().Write(kLogNotice, "%s", bangs().c_str());
  log().Write(kLogNotice, " Dumping Call Stack");
  log().Write(kLogNotice, "%s", kDashes.c_str());
  for (const std::string& entry : callStack()) log().Write(kLogNotice, "   %s", entry.c_str());
  log().Write(kLogNotice, "%s", bangs().c_str());
}

// Every registered native function runs through here: installer errors become Lua errors (so Lua unwinds
// its frames), and are raised again unchanged once the protected call has returned.
int trampoline(lua_State* state) {
  auto function =
      reinterpret_cast<CLuaEnvironment::NativeFunction>(lua_touserdata(state, lua_upvalueindex(1)));
  if (g_hasKept.load()) raiseKeptInLua(state);
  std::string message;
  try {
    return function(state);
  } catch (const CFatalException& e) {
    keepError(e);
    message = keptMessage(e);
  } catch (const std::bad_alloc&) {
    keepError(CFatalException(kErrOutOfMemory, platform::system::lastError()));
    message = "out of memory";
  } catch (const std::exception& e) {
    keepError(CFatalException(kErrUnknown, e.what(), platform::system::lastError()));
    message = e.what();
  }
  // Raised outside the handler, once the C++ exception is finished with.
  lua_pushlstring(state, message.data(), message.size());
  return lua_error(state);
}

// The script's pcall, xpcall and coroutine.resume (the original is upvalue 1): a kept error passes through
// them as though they were not there.
int passKeptErrors(lua_State* state) {
  if (g_hasKept.load()) raiseKeptInLua(state);
  lua_pushvalue(state, lua_upvalueindex(1));
  lua_insert(state, 1);
  lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
  if (g_hasKept.load()) raiseKeptInLua(state);
  return lua_gettop(state);
}

void wrapCatcher(lua_State* state, int table, const char* name, lua_CFunction wrapper = &passKeptErrors) {
  lua_getfield(state, table, name);
  if (!lua_isfunction(state, -1)) {
    lua_pop(state, 1);
    return;
  }
  lua_pushcclosure(state, wrapper, 1);
  lua_setfield(state, table, name);
}

constexpr int kHookMask = LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT;
constexpr int kHookCount = 1000;

// The script's debug.sethook: the installer's hook stays on every thread. A hook of the script's own would
// replace it (and hooks are off while a hook function runs), so script code could then run on past a kept
// error or a stop request; the request is logged and passed over.
int keepInstallerHook(lua_State* state) {
  if (g_hasKept.load()) raiseKeptInLua(state);
  log().Warning("CLuaEnvironment: the script's debug.sethook is passed over; the installer's hook stays");
  return 0;
}

// The script's os.execute: system() would wait on through a stop request (with SIGINT ignored, too). The
// command is stopped and waited for instead, and the stop is raised.
int stoppableExecute(lua_State* state) {
  if (g_hasKept.load()) raiseKeptInLua(state);
  const char* command = luaL_optstring(state, 1, nullptr);
  if (!command) {
    lua_pushinteger(state, 1);  // a shell is at hand
    return 1;
  }
  bool stopped = false;
  const int status = platform::system::runShellCommand(
      command, [] { return CLuaEnvironment::StopRequested(); }, &stopped);
  if (stopped || g_hasKept.load()) raiseKeptInLua(state);
  lua_pushinteger(state, status);
  return 1;
}

void logStackDumpAndMessage(lua_State* state, const std::string& message) {
  log().Write(kLogNotice, "%s", bangs().c_str());
  log().Error("CLuaEnvironment::LuaPanicHandler: Encountered a lua runtime error, entering error handler");
  CLuaEnvironment::DumpStack(state);
  dumpCallStack();
  log().Error("CLuaEnvironment::LuaPanicHandler: Lua Error Message: '%s'", ShownValue(message).c_str());
}

std::string topText(lua_State* state, const std::string& defaultValue) {
  const int type = lua_type(state, -1);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return defaultValue;
  size_t length = 0;
  lua_pushvalue(state, -1);
  const char* text = lua_tolstring(state, -1, &length);
  std::string result(text, length);
  lua_pop(state, 1);
  return result;
}

}  // namespace

CLuaEnvironment::CLuaEnvironment(lua_State* state, bool owns) : owns_(owns), state_(state) {}

CLuaEnvironment::~CLuaEnvironment() {
  Close();
}

void CLuaEnvironment::requireState(const char* what) const {
  if (!state_) throw CFatalException(kErrLua, what, platform::system::lastError());
}

lua_State* CLuaEnvironment::GetState() const {
  requireState();
  return state_;
}

void CLuaEnvironment::Close() {
  if (owns_ && state_) lua_close(state_);
  if (owns_) state_ = nullptr;
}

void CLuaEnvironment::GuardProtectedCalls() {
  requireState();
  wrapCatcher(state_, LUA_GLOBALSINDEX, "pcall");
  wrapCatcher(state_, LUA_GLOBALSINDEX, "xpcall");
  // load() calls its reader function inside a protected call of its own.
  wrapCatcher(state_, LUA_GLOBALSINDEX, "load");
  lua_getfield(state_, LUA_GLOBALSINDEX, "coroutine");
  if (lua_istable(state_, -1)) wrapCatcher(state_, lua_gettop(state_), "resume");
  lua_pop(state_, 1);
  lua_getfield(state_, LUA_GLOBALSINDEX, "debug");
  if (lua_istable(state_, -1)) wrapCatcher(state_, lua_gettop(state_), "sethook", &keepInstallerHook);
  lua_pop(state_, 1);
  lua_getfield(state_, LUA_GLOBALSINDEX, "os");
  if (lua_istable(state_, -1)) wrapCatcher(state_, lua_gettop(state_), "execute", &stoppableExecute);
  lua_pop(state_, 1);
}

void CLuaEnvironment::InstallCallStackHook(lua_State* state) {
  // The count event lets a kept error or a stop request end script code that never calls a script function.
  lua_sethook(state, &CLuaEnvironment::CallStackHook, kHookMask, kHookCount);
}

void CLuaEnvironment::RegisterFunction(const std::string& name, NativeFunction function) {
  requireState();
  lua_pushlightuserdata(state_, reinterpret_cast<void*>(function));
  lua_pushcclosure(state_, &trampoline, 1);
  lua_setfield(state_, LUA_GLOBALSINDEX, name.c_str());
}

CLuaValue CLuaEnvironment::GetGlobal(const std::string& name) {
  requireState();
  lua_getfield(state_, LUA_GLOBALSINDEX, name.c_str());
  return CLuaValue(state_, -1);
}

CLuaValue CLuaEnvironment::GetRegistryField(const std::string& name) {
  requireState();
  lua_getfield(state_, LUA_REGISTRYINDEX, name.c_str());
  return CLuaValue(state_, -1);
}

int CLuaEnvironment::LoadString(const std::string& code) {
  requireState();
  return luaL_loadstring(state_, code.c_str());
}

bool CLuaEnvironment::ReadScriptFile(const std::string& path, std::string& text) {
  // The whole file at once: a script converted piece by piece would split its multi-byte characters.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string content;
  bool ok = regular;
  if (ok) {
    content.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = platform::system::readUpTo(fd, content.data(), content.size());
    ok = n >= 0;
    if (ok) content.resize(static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) text = std::move(content);
  return ok;
}

int CLuaEnvironment::LoadScriptFile(const std::string& path) {
  requireState();
  std::string text;
  if (!ReadScriptFile(path, text)) return LUA_ERRFILE;
  // The chunk is named after the file, so error messages say where they come from.
  const std::string chunkName = "@" + CFilePath(path).GetFileName();
  return luaL_loadbuffer(state_, text.data(), text.size(), chunkName.c_str());
}

void CLuaEnvironment::run(const std::string& name, const std::string& logName, int loadResult) {
  CheckLuaRuntimeReturnValue(loadResult, name);
  lua_pushcfunction(state_, &CLuaEnvironment::LuaMessageHandler);
  lua_insert(state_, -2);
  const int handler = lua_gettop(state_) - 1;
  const int result = lua_pcall(state_, 0, LUA_MULTRET, handler);
  RethrowKeptError();
  CheckLuaRuntimeReturnValue(result, name);
  log().Info("CLuaEnvironment::%s: Completed running script %s", logName.c_str(), name.c_str());
  log().Info("%s", kTildes.c_str());
}

void CLuaEnvironment::ExecuteFile(const std::string& path) {
  requireState();
  CScriptStateLock hold;
  if (!CFilePath(path).Exists())
    throw CFatalException(kErrFileNotInPackage, path, platform::system::lastError());
  log().Info("%s", kTildes.c_str());
  log().Info("CLuaEnvironment::ExecuteFile: Executing the lua script from %s", path.c_str());
  run(path, "ExecuteFile", LoadScriptFile(path));
}

void CLuaEnvironment::ExecuteString(const std::string& code) {
  requireState();
  CScriptStateLock hold;
  const std::string name = code.substr(0, 24) + "...";
  log().Info("%s", kTildes.c_str());
  log().Info("CLuaEnvironment::ExecuteString: Executing the lua script from %s", name.c_str());
  run(name, "ExecuteString", LoadString(code));
}

void CLuaEnvironment::CheckLuaRuntimeReturnValue(int code, const std::string& name) {
  const uint32_t error = platform::system::lastError();
  switch (code) {
    case 0:
    case LUA_YIELD:
      return;
    case LUA_ERRRUN: {
      const std::string message = TopText("Unknown Runtime Error");
      log().Error("CLuaEnvironment::CheckLuaRuntimeReturnValue: script failed due to a runtime error, '%s'",
                  message.c_str());
      throw CFatalException(kErrLua, message, error);
    }
    case LUA_ERRSYNTAX: {
      log().Error("CLuaEnvironment::CheckLuaRuntimeReturnValue: failed to parse '%s' due to syntax errors",
                  name.c_str());
      DumpStack(state_);
      const std::string message = TopText("Syntax Error");
      log().Error("CLuaEnvironment::CheckLuaRuntimeReturnValue: lua error message '%s'", message.c_str());
      throw CFatalException(kErrLua, message, error);
    }
    case LUA_ERRMEM:
      log().Error(
          "CLuaEnvironment::CheckLuaRuntimeReturnValue: failed to compile/execute '%s' due to a memory "
          "allocation error",
          name.c_str());
      throw CFatalException(kErrOutOfMemory, error);
    case LUA_ERRERR:
      log().Error(
          "CLuaEnvironment::CheckLuaRuntimeReturnValue: script & error handler failed due to an unknown "
          "reason");
      throw CFatalException(kErrLua, "Runtime error", error);
    case LUA_ERRFILE:
      log().Error("CLuaEnvironment::CheckLuaRuntimeReturnValue: failed to open the lua script file @ '%s'",
                  name.c_str());
      throw CFatalException(kErrFileNotInPackage, name, error);
    default:
      // A C++ exception that crossed Lua's frames without the trampoline: nothing is known of it.
      log().Error("CLuaEnvironment::CheckLuaRuntimeReturnValue: '%s' ended with result %d", name.c_str(),
                  code);
      throw CFatalException(kErrLua, "Runtime error", error);
  }
}

std::string CLuaEnvironment::TopText(const std::string& defaultValue) const {
  requireState();
  return topText(state_, defaultValue);
}

int CLuaEnvironment::LuaPanicHandler(lua_State* state) {
  // An error outside every protected call: Lua would end the process once this returns, so it does not.
  const std::string message = topText(state, "Really Unknown Error");
  logStackDumpAndMessage(state, message);
  log().Error("CLuaEnvironment::LuaPanicHandler: Leaving error handler, throwing exception.");
  log().Write(kLogNotice, "%s", bangs().c_str());
  throw CFatalException(kErrLua, message, platform::system::lastError());
}

int CLuaEnvironment::LuaMessageHandler(lua_State* state) {
  // A kept installer error is not a script failure: it needs no dumps, and is raised again as it was.
  if (HasKeptError()) return 1;
  const std::string message = topText(state, "Really Unknown Error");
  logStackDumpAndMessage(state, message);
  log().Error("CLuaEnvironment::LuaPanicHandler: Leaving error handler, throwing exception.");
  log().Write(kLogNotice, "%s", bangs().c_str());
  return 1;
}

void CLuaEnvironment::CallStackHook(lua_State* state, lua_Debug* record) {
  if (!state) {
    dumpCallStack();
    return;
  }
  if (!record) return;
  if (record->event == LUA_HOOKCOUNT) {
    // Script code that caught a kept error (or loops while the run is being stopped) goes no further.
    if (g_hasKept.load()) raiseKeptInLua(state);
    return;
  }
  if (record->event == LUA_HOOKCALL) {
    lua_getinfo(state, "Sln", record);
    char entry[512];
    std::snprintf(entry, sizeof entry, "%s (%s)\t{%s:%d}", record->name ? record->name : "[UNKNOWN]",
                  record->namewhat ? record->namewhat : "", record->short_src, record->linedefined);
    callStack().emplace_back(entry);
  } else if (record->event == LUA_HOOKRET || record->event == LUA_HOOKTAILRET) {
    if (!callStack().empty()) callStack().pop_back();
  }
}

int CLuaEnvironment::DumpStack(lua_State* state) {
  if (!state) throw CFatalException(kErrLua, "Invalid Environment", platform::system::lastError());
  const int size = lua_gettop(state);
  log().Write(kLogNotice, "%s", kTildes.c_str());
  log().Write(kLogNotice, "  Dumping Current Stack");
  log().Write(kLogNotice, "     Stack Size: %d", size);
  log().Write(kLogNotice, "%s", kDashes.c_str());
  for (int i = size; i >= 1; --i) {
    const int type = lua_type(state, i);
    const char* name = lua_typename(state, type);
    switch (type) {
      case LUA_TBOOLEAN:
        log().Write(kLogNotice, "  [%d] type %s(%d), value: %s", i, name, type,
                    lua_toboolean(state, i) ? "true" : "false");
        break;
      case LUA_TNUMBER:
        log().Write(kLogNotice, "  [%d] type %s(%d), value: %f", i, name, type, lua_tonumber(state, i));
        break;
      case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(state, i, &length);
        log().Write(kLogNotice, "  [%d] type %s(%d), value: %s", i, name, type,
                    ShownValue(std::string_view(text, length)).c_str());
        break;
      } break;
      default:
        log().Write(kLogNotice, "  [%d] type %s(%d)", i, name, type);
    }
  }
  log().Write(kLogNotice, "%s", kTildes.c_str());
  return 0;
}

void CLuaEnvironment::RethrowKeptError() {
  std::optional<CFatalException> kept;
  {
    std::lock_guard<std::mutex> hold(g_keptLock);
    kept.swap(g_kept);
    if (!kept) kept = g_stop;
    g_hasKept = g_stop.has_value();
  }
  if (kept) throw *kept;
}

void CLuaEnvironment::RaiseKeptError() {
  std::optional<CFatalException> kept;
  {
    std::lock_guard<std::mutex> hold(g_keptLock);
    kept = g_kept ? g_kept : g_stop;
  }
  if (kept) throw *kept;
}

void CLuaEnvironment::RequestStop(const CFatalException& error) {
  std::lock_guard<std::mutex> hold(g_keptLock);
  if (!g_stop) g_stop = error;
  g_hasKept = true;
}

bool CLuaEnvironment::StopRequested() {
  std::lock_guard<std::mutex> hold(g_keptLock);
  return g_stop.has_value();
}

bool CLuaEnvironment::HasKeptError() {
  std::lock_guard<std::mutex> hold(g_keptLock);
  return g_kept.has_value() || g_stop.has_value();
}
