// Running scripts: loading, protected calls, kept errors, stop requests, the call-stack hook, stack dumps.
#include "installer/bootstrapper/script/lua_environment.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/script/lua_values.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "platform/system/child_process.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/system/quiet_sigpipe.h"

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
  RefreshSettingsSnapshot(state);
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

// The script's pcall, xpcall, coroutine.resume, load and collectgarbage (the original is upvalue 1): a kept
// error passes through them as though they were not there, and the settings snapshot is brought up to date
// as they start.
int passKeptErrors(lua_State* state) {
  if (g_hasKept.load()) raiseKeptInLua(state);
  RefreshSettingsSnapshot(state);
  lua_pushvalue(state, lua_upvalueindex(1));
  lua_insert(state, 1);
  lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
  if (g_hasKept.load()) raiseKeptInLua(state);
  return lua_gettop(state);
}

void wrapCatcher(lua_State* state, int table, const char* name, lua_CFunction wrapper = &passKeptErrors) {
  WrapTableFunction(state, table, name, wrapper);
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

// How a command the script started ended, for the log: one stopped for using the terminal is named. A
// Ctrl-C typed while the command had the terminal reached the command alone: the run is asked to stop as it
// would have been without it (when this process takes SIGINT at all).
void stopForTerminalInterrupt(const char* how) {
  struct sigaction current = {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_DFL ||
      current.sa_handler == SIG_IGN)
    return;
  log().Warning("CLuaEnvironment: %s: the command was interrupted at the terminal; stopping the run", how);
  ::raise(SIGINT);
  // The signal's thread asks for the stop: nothing of the script runs on before it has.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!CLuaEnvironment::StopRequested() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// `passedOn`: the command's interrupt has asked for the stop already (a second SIGINT would end the process
// at once).
void reportShellEnd(const char* how, const std::string& command, const platform::system::ShellResult& result,
                    bool passedOn = false) {
  if (result.terminalSignal != 0) {
    log().Error(
        "CLuaEnvironment: %s: the command was stopped by %s: it uses the terminal, which the installer does "
        "not own (the installer runs in the background); the command was ended: %s",
        how, result.terminalSignal == SIGTTIN ? "SIGTTIN" : "SIGTTOU", command.c_str());
  }
  if (!passedOn && result.heldTerminal && result.status != -1 && WIFSIGNALED(result.status) &&
      WTERMSIG(result.status) == SIGINT)
    stopForTerminalInterrupt(how);
}

// The script's os.execute: system() would wait on through a stop request (with SIGINT ignored, too), and
// leave a command that reads the terminal stopped in the background. The command is stopped and waited for
// instead, and the stop is raised.
int stoppableExecute(lua_State* state) {
  if (g_hasKept.load()) raiseKeptInLua(state);
  const char* command = luaL_optstring(state, 1, nullptr);
  if (!command) {
    lua_pushinteger(state, 1);  // a shell is at hand
    return 1;
  }
  platform::system::ShellCommand shell;
  if (!shell.start(command)) {
    lua_pushinteger(state, -1);
    return 1;
  }
  const platform::system::ShellResult result = shell.wait([] { return CLuaEnvironment::StopRequested(); });
  reportShellEnd("os.execute", command, result);
  if (result.stopped || g_hasKept.load()) raiseKeptInLua(state);
  lua_pushinteger(state, result.status);
  return 1;
}

// io.popen's commands, by the stream the script reads or writes. Their streams wait for the command in
// short polls and give up on a stop request (ending the command), so no read or write outlasts one.
struct PipedCommand {
  platform::system::ShellCommand shell;
  std::string command;
  int fd = -1;
  bool interruptPassedOn = false;
};
std::mutex g_pipedLock;
std::map<FILE*, std::unique_ptr<PipedCommand>> g_piped;
// How many of them have the terminal on loan and were not found interrupted yet, for the hook to look at
// without the lock: most runs have none (no terminal, or no command's file open).
std::atomic<size_t> g_pipedOnLoan{0};

// Under g_pipedLock.
void countPipedOnLoan() {
  size_t count = 0;
  for (const auto& [file, piped] : g_piped)
    if (piped->shell.heldTerminal() && !piped->interruptPassedOn) ++count;
  g_pipedOnLoan = count;
}

// A Ctrl-C that reached an io.popen command alone (it had the terminal) stops the run as soon as the script
// waits on anything or goes on (the hook asks too), not only once it closes the command's file: the script
// may go on to read the terminal, or read the command's output to its end and start more work. True when
// it asked for the stop.
bool passOnTerminalInterrupts() {
  bool interrupted = false;
  {
    std::lock_guard<std::mutex> hold(g_pipedLock);
    for (auto& [file, piped] : g_piped) {
      if (piped->interruptPassedOn || !piped->shell.interruptedAtTerminal()) continue;
      piped->interruptPassedOn = true;
      interrupted = true;
    }
    if (interrupted) countPipedOnLoan();
  }
  if (interrupted) stopForTerminalInterrupt("io.popen");
  return interrupted;
}

// Waits until `fd` is ready for `events`; false (errno EINTR) once the run is asked to stop.
bool waitForPipe(PipedCommand& piped, short events) {
  for (;;) {
    passOnTerminalInterrupts();
    if (CLuaEnvironment::StopRequested()) {
      piped.shell.terminate();
      errno = EINTR;
      return false;
    }
    pollfd ready{piped.fd, events, 0};
    const int n = ::poll(&ready, 1, 20);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    piped.shell.ended();  // a command stopped for the terminal is ended here, and its pipe then closes
  }
}

// A command that had the terminal and closed its end of the pipe is most likely ending (a Ctrl-C typed at
// the terminal ended it), though the pipe can close a moment before its end shows: that end is waited for
// briefly, so that the script's next step (an operation, the run's end) knows how it ended. One that goes
// on without its pipe is left to run after the moment.
void settleAfterPipeClosed(PipedCommand& piped) {
  if (!piped.shell.heldTerminal()) {
    piped.shell.ended();  // the terminal comes back as soon as the command is over
    return;
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!piped.shell.ended() && !CLuaEnvironment::StopRequested() &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  passOnTerminalInterrupts();
}

ssize_t pipedRead(void* cookie, char* buffer, size_t size) {
  auto& piped = *static_cast<PipedCommand*>(cookie);
  for (;;) {
    if (!waitForPipe(piped, POLLIN)) return -1;
    const ssize_t n = ::read(piped.fd, buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0) settleAfterPipeClosed(piped);
    return n;
  }
}

// A stream takes a write that is short of `size` as failed (errno set), and must never be given a negative
// count: so all is written, waiting as need be. The pipe does not block (see stoppablePopen): a write larger
// than the room in it takes what fits and comes back here to wait, so it gives up on a stop request too.
ssize_t pipedWrite(void* cookie, const char* buffer, size_t size) {
  auto& piped = *static_cast<PipedCommand*>(cookie);
  // A command that ended before reading everything makes the write fail (EPIPE), not the run end.
  const platform::system::SigpipeBlock quiet;
  size_t written = 0;
  while (written < size) {
    if (!waitForPipe(piped, POLLOUT)) break;
    const ssize_t n = ::write(piped.fd, buffer + written, size - written);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      const int error = errno;
      if (error == EPIPE) settleAfterPipeClosed(piped);
      errno = error;
      break;
    }
    written += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(written);
}

// A pipe has no position, as with the standard io.popen.
int pipedSeek(void*, off64_t*, int) {
  errno = ESPIPE;
  return -1;
}

int pipedClose(void* cookie) {
  return ::close(static_cast<PipedCommand*>(cookie)->fd);
}

int pushFailure(lua_State* state, const char* what) {
  const int error = errno;
  lua_pushnil(state);
  lua_pushfstring(state, "%s: %s", what, std::strerror(error));
  lua_pushinteger(state, error);
  return 3;
}

// The script's io.popen: a file as the standard one gives, whose command runs as os.execute's does.
int stoppablePopen(lua_State* state) {
  if (g_hasKept.load()) raiseKeptInLua(state);
  const char* command = luaL_checkstring(state, 1);
  const char* mode = luaL_optstring(state, 2, "r");
  // The file's environment is this function's: its __close is pipedFileClose.
  auto** slot = static_cast<FILE**>(lua_newuserdata(state, sizeof(FILE*)));
  *slot = nullptr;
  luaL_getmetatable(state, LUA_FILEHANDLE);
  lua_setmetatable(state, -2);
  if (mode[0] != 'r' && mode[0] != 'w') {
    errno = EINVAL;
    return pushFailure(state, command);
  }
  const bool reading = mode[0] == 'r';
  auto piped = std::make_unique<PipedCommand>();
  piped->command = command;
  using Pipe = platform::system::ShellCommand::Pipe;
  if (!piped->shell.start(command, reading ? Pipe::FromOutput : Pipe::ToInput, &piped->fd))
    return pushFailure(state, command);
  ::fcntl(piped->fd, F_SETFL, ::fcntl(piped->fd, F_GETFL) | O_NONBLOCK);  // only waitForPipe waits
  cookie_io_functions_t functions{};
  functions.read = reading ? &pipedRead : nullptr;
  functions.write = reading ? nullptr : &pipedWrite;
  functions.seek = &pipedSeek;
  functions.close = &pipedClose;
  FILE* file = ::fopencookie(piped.get(), reading ? "r" : "w", functions);
  if (!file) {
    const int error = errno;
    ::close(piped->fd);
    piped.reset();  // the command is ended
    errno = error;
    return pushFailure(state, command);
  }
  {
    std::lock_guard<std::mutex> hold(g_pipedLock);
    g_piped[file] = std::move(piped);
    countPipedOnLoan();
  }
  *slot = file;
  return 1;
}

// f:close() and the collector's close of an io.popen file: the stream is closed, then the command waited
// for (stopped on a stop request). Never raises: the collector calls it too.
int pipedFileClose(lua_State* state) {
  auto** slot = static_cast<FILE**>(luaL_checkudata(state, 1, LUA_FILEHANDLE));
  FILE* file = *slot;
  *slot = nullptr;
  std::unique_ptr<PipedCommand> piped;
  {
    std::lock_guard<std::mutex> hold(g_pipedLock);
    if (auto found = g_piped.find(file); found != g_piped.end()) {
      piped = std::move(found->second);
      g_piped.erase(found);
      countPipedOnLoan();
    }
  }
  if (file) std::fclose(file);
  if (!piped) {
    errno = EBADF;
    return pushFailure(state, "io.popen");
  }
  const platform::system::ShellResult result =
      piped->shell.wait([] { return CLuaEnvironment::StopRequested(); });
  reportShellEnd("io.popen", piped->command, result, piped->interruptPassedOn);
  if (result.status == -1) return pushFailure(state, piped->command.c_str());
  lua_pushboolean(state, 1);
  return 1;
}

// The script's standard input (io.read, io.lines(), io.stdin): read through a stream of its own, so that a
// read of the terminal takes it back from an io.popen command that has it on loan for the read's duration
// (the command gets it again after). Its waits give up on a stop request, as a pipe's do.
ssize_t standardInputRead(void*, char* buffer, size_t size) {
  platform::system::TerminalTakenBack ours(STDIN_FILENO);
  for (;;) {
    passOnTerminalInterrupts();
    if (CLuaEnvironment::StopRequested()) {
      errno = EINTR;
      return -1;
    }
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&ready, 1, 20);
    if (n < 0 && errno != EINTR) return -1;
    if (n <= 0) continue;
    const ssize_t got = ::read(STDIN_FILENO, buffer, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

int standardInputSeek(void*, off64_t* offset, int whence) {
  const off64_t at = ::lseek64(STDIN_FILENO, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

// One stream for the process, never closed (the io library will not close a standard file).
FILE* standardInput() {
  static FILE* const stream = [] {
    cookie_io_functions_t functions{};
    functions.read = &standardInputRead;
    functions.seek = &standardInputSeek;
    return ::fopencookie(nullptr, "r", functions);
  }();
  return stream;
}

// debug.traceback's own function, taken when the calls are guarded: as xpcall's handler it is told to start
// below the guard, so the traceback reads as it would without it.
std::atomic<lua_CFunction> g_traceback{nullptr};

// The message handler of the script's xpcall (upvalue 1): while an installer error is kept or a stop is
// asked for, the error passes on at once and no script code runs (Lua would call the handler again for each
// error the hook raises in it).
int guardedMessageHandler(lua_State* state) {
  if (g_hasKept.load()) {
    lua_settop(state, 1);
    return 1;
  }
  lua_settop(state, 1);
  lua_pushvalue(state, lua_upvalueindex(1));
  lua_insert(state, 1);
  const lua_CFunction handler = lua_tocfunction(state, 1);
  if (handler != nullptr && handler == g_traceback.load()) {
    lua_pushinteger(state, 2);  // level 1 is this function
    lua_call(state, 2, 1);
  } else {
    lua_call(state, 1, 1);
  }
  return 1;
}

// The script's xpcall, as the standard one is, with its handler guarded and kept errors passed on. The call
// is made here rather than through the standard xpcall, so no frame of ours shows in a traceback.
int guardedXpcall(lua_State* state) {
  if (g_hasKept.load()) raiseKeptInLua(state);
  luaL_checkany(state, 2);
  lua_settop(state, 2);
  lua_pushcclosure(state, &guardedMessageHandler, 1);
  lua_insert(state, 1);  // the handler under the function called
  const int status = lua_pcall(state, 0, LUA_MULTRET, 1);
  if (g_hasKept.load()) raiseKeptInLua(state);
  lua_pushboolean(state, status == 0);
  lua_replace(state, 1);
  return lua_gettop(state);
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
  wrapCatcher(state_, LUA_GLOBALSINDEX, "xpcall", &guardedXpcall);
  lua_getfield(state_, LUA_GLOBALSINDEX, "debug");
  if (lua_istable(state_, -1)) {
    lua_getfield(state_, -1, "traceback");
    if (lua_tocfunction(state_, -1) != nullptr) g_traceback = lua_tocfunction(state_, -1);
    lua_pop(state_, 1);
  }
  lua_pop(state_, 1);
  // load() calls its reader function inside a protected call of its own.
  wrapCatcher(state_, LUA_GLOBALSINDEX, "load");
  // A collection runs __gc metamethods, which no hook reaches.
  wrapCatcher(state_, LUA_GLOBALSINDEX, "collectgarbage");
  lua_getfield(state_, LUA_GLOBALSINDEX, "coroutine");
  if (lua_istable(state_, -1)) wrapCatcher(state_, lua_gettop(state_), "resume");
  lua_pop(state_, 1);
  lua_getfield(state_, LUA_GLOBALSINDEX, "debug");
  if (lua_istable(state_, -1)) wrapCatcher(state_, lua_gettop(state_), "sethook", &keepInstallerHook);
  lua_pop(state_, 1);
  lua_getfield(state_, LUA_GLOBALSINDEX, "os");
  if (lua_istable(state_, -1)) wrapCatcher(state_, lua_gettop(state_), "execute", &stoppableExecute);
  lua_pop(state_, 1);
  lua_getfield(state_, LUA_GLOBALSINDEX, "io");
  if (lua_istable(state_, -1)) {
    // Files made by stoppablePopen take their environment from it: the io library closes them through its
    // "__close".
    lua_pushcfunction(state_, &stoppablePopen);
    lua_createtable(state_, 0, 1);
    lua_pushcfunction(state_, &pipedFileClose);
    lua_setfield(state_, -2, "__close");
    lua_setfenv(state_, -2);
    lua_setfield(state_, -2, "popen");
    // io.stdin is also the default input of io.read and io.lines: the file it stands for is replaced once,
    // and every road to it reads the new stream.
    lua_getfield(state_, -1, "stdin");
    auto** standard = static_cast<FILE**>(lua_touserdata(state_, -1));
    if (standard && *standard == stdin && standardInput()) *standard = standardInput();
    lua_pop(state_, 1);
  }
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
  // Named after its text as luaL_loadstring names it, with the secrets masked: Lua cuts the name short in
  // its messages, where a cut secret would no longer be masked.
  const char* text = code.c_str();
  return luaL_loadbuffer(state_, text, std::strlen(text), MaskSecretValues(text).c_str());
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
  // Named by its first characters, masked before the cut: a secret cut in two would no longer be found.
  const std::string name = MaskSecretValues(code).substr(0, 24) + "...";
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
  // A command the script still has open that a Ctrl-C ended: the script goes no further, not even into the
  // function it is calling (an operation).
  if ((record->event == LUA_HOOKCOUNT || record->event == LUA_HOOKCALL) && g_pipedOnLoan.load() != 0 &&
      passOnTerminalInterrupts() && g_hasKept.load())
    raiseKeptInLua(state);
  if (record->event == LUA_HOOKCOUNT) {
    // Script code that caught a kept error (or loops while the run is being stopped) goes no further.
    if (g_hasKept.load()) raiseKeptInLua(state);
    // The script's thread may stay where no hook reaches it (native code that never returns, a __gc
    // metamethod): a rollback run from elsewhere then reads the settings as they were written last. So
    // does every native function of ours and every wrapped one of the standard library (the collector's
    // among them) as it starts; a check at each call of any native function would cost more than the
    // script's own work in a loop.
    RefreshSettingsSnapshot(state);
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
