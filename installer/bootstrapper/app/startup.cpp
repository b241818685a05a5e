// The program's start: the log, the language of its messages, the command line's checks and the error exit.
#include "installer/bootstrapper/app/startup.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <new>

#include "installer/bootstrapper/commands/command_factory.h"
#include "installer/bootstrapper/commands/package_manager_factory.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/config/configuration_file.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/messages/user_message.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/run/bootstrapper_command.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/system/registry_key.h"
#include "installer/bootstrapper/foundation/system/run_ending.h"
#include "installer/bootstrapper/foundation/system/system_mutex.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "platform/registry/registry.h"
#include "platform/system/error_codes.h"
#include "platform/system/folders.h"
#include "platform/system/locale_info.h"
#include "platform/system/run_once.h"

namespace {

const char kInstanceMutexName[] = "{9B156D2F-3E69-4657-9c04-58be3389cbba}";
constexpr int kLastExitStatusId = 255;

CLog& log() {
  return *CLog::GetInstance();
}

// Lines that arise before the log is open; written once it is.
std::vector<std::pair<int, std::string>> g_early;

CommandFactoryForTesting g_commandFactory = nullptr;
std::string g_selfDeletePath;

void early(int level, const std::string& text) {
  g_early.emplace_back(level, text);
}

// The saved resume command line replaces ours only when it comes from this user's own store, which nobody
// else may write, and passes the check; anything else is logged and ignored. Without `takeResume` the saved
// line and the log-in entry stay for a later start. `fromStore` tells whether the saved line was taken.
CCommandLine* commandLineForRun(const std::vector<std::string>& arguments, bool takeResume, bool* fromStore) {
  *fromStore = false;
  std::vector<const char*> argv;
  for (const auto& a : arguments) argv.push_back(a.c_str());
  auto* cl = new CCommandLine(static_cast<int>(argv.size()), argv.data());
  if (!takeResume || !cl->HasOption(Options::Resume)) return cl;

  // The log-in entry has started us (or the user did): either way it must not start the program again.
  if (!platform::system::removeRunOnceEntry(kRunOnceEntryName))
    early(kLogError, "wWinMain: the entry that starts the installer after a reboot could not be removed");
  const std::string program = WithoutOuterQuotes(cl->GetProgram());
  std::string text = program;
  const std::string store = platform::registry::hiveDirectory(platform::registry::Hive::CurrentUser);
  struct stat st;
  if (::lstat(store.c_str(), &st) != 0) {
    // No store at all yet: nothing was saved, so there is nothing to refuse either.
  } else if (!platform::registry::hiveIsPrivateToCurrentUser(platform::registry::Hive::CurrentUser)) {
    early(kLogError, "wWinMain: the user's registry store is not private to this user; resume entry ignored");
  } else {
    CRegistryKey user(CRegistryKey::kCurrentUser, CRegistryKey::kKeyAllAccess);
    if (user.ValueExists(kInstallerKey, kResumeValue)) {
      std::string stored = user.ReadString(kInstallerKey, kResumeValue);
      user.DeleteValue(kInstallerKey, kResumeValue);
      if (IsAcceptableResumeCommandLine(stored, program)) {
        text = stored;
        *fromStore = true;
      } else {
        early(kLogError, "wWinMain: the saved resume command line failed validation and was ignored");
      }
    }
  }
  delete cl;
  return new CCommandLine(text);
}

void InitializeLog(const CCommandLine& cl, const std::vector<CArgumentFault>& faults) {
  const COption* from = cl.HasOption(Options::Log)       ? &Options::Log
                        : cl.HasOption(Options::Verbose) ? &Options::Verbose
                                                         : nullptr;
  std::string value = from ? cl.GetOptionValue(*from) : std::string();
  // A log path given wrongly (/log A B, /V /Silent, twice) is no file the user named: the run, refused, logs
  // to the default log rather than to a file made of the pieces.
  for (const CArgumentFault& fault : faults) {
    if (from && fault.entry && fault.entry->shortName == from->shortName) value.clear();
  }
  // A key=value pair there is no log path but a misplaced setting: no file is named after what it carries.
  for (const auto& stray : CCommandLine::StrayAssignments(cl.GetCommandLine())) {
    if (Unquote(value) == stray.second) value.clear();
  }
  CFilePath path(WithoutOuterQuotes(value));
  bool usable = !path.empty() && path.MakeFullPath() && !path.IsDirectory();
  if (usable) {
    usable = path.Exists() ? path.IsWritable() : CFilePath(path.GetDirectory()).IsWritable();
  }
  if (usable) {
    log().Open(path);
  } else {
    log().OpenDefault();
  }
  if (cl.HasOption(Options::Verbose)) log().SetLevel(kLogInfo);
  if (cl.HasOption(Options::Debug)) log().SetLevel(kLogDebug);
}

void chooseLanguage(CAppState& state, const CCommandLine& cl) {
  const uint32_t lcid = platform::system::userDefaultLocaleId();
  state.localeId = lcid;
  state.languageId = static_cast<uint16_t>(lcid & 0xFFFF);
  log().Info("wWinMain Command Line: [%s]", CCommandLine::MaskSecrets(cl.GetCommandLine()).c_str());
  if (cl.HasOption(Options::Lang)) {
    const std::string requested = TrimQuotesAndBlanks(cl.GetOptionValue(Options::Lang));
    log().Info("wWinMain: Locale requested from command line: %s", requested.c_str());
    int32_t id = ToInt(requested);
    if (id <= 0) {
      // The usage text offers names too: English, localized, three-letter or native.
      if (auto info = platform::system::localeByName(requested)) id = static_cast<int32_t>(info->lcid);
    }
    if (id > 0) {
      state.localeId = static_cast<uint32_t>(id);
      state.languageId = static_cast<uint16_t>(id & 0xFFFF);
    }
  }
  log().Info("wWinMain: Lang: %d", static_cast<int>(state.languageId.load()));
  log().Info("wWinMain: Locale: %d", static_cast<int>(state.localeId.load()));
}

// Option names are case-sensitive: /Z is no option, and its values go to the option before it. Whoever typed
// it learns so, in the log and on stderr.
void warnAboutNearMissOptions(const CCommandLine& cl) {
  for (const auto& [given, known] : CCommandLine::NearMissOptions(cl.GetCommandLine())) {
    const std::string text = "option names are case-sensitive: '" + ShownValue(given) +
                             "' is no option (did you mean '/" + known +
                             "'?), so it and the values after it are not read as that option";
    log().WriteShown(kLogWarning, "wWinMain: " + text);
    WriteStderrLine(CFilePath(CFilePath::GetSystemPath(9)).GetFileName() + ": warning: " + text);
  }
}

// A command line the option table does not allow (-h, /E for /e, /e A B, /log without its file, a word
// before any option) ends the run before anything runs: going ahead would run the installation the user did
// not ask for, or without what they gave. The one line says which argument, what is wrong with it, and how
// the command line goes.
void refuseArgumentFaults(const std::vector<CArgumentFault>& faults) {
  if (faults.empty()) return;
  const CArgumentFault& fault = faults.front();
  using Kind = CArgumentFault::Kind;
  // A path option without its path ends as the command base's path reader ends it.
  if (fault.entry && fault.entry->value == OptionValue::kPath &&
      (fault.kind == Kind::kMissingValue || fault.kind == Kind::kEmptyValue))
    IBootstrapperCommand::RefuseMissingValue(*fault.entry);
  const std::string program = CFilePath(CFilePath::GetSystemPath(9)).GetFileName();
  const std::string shown = fault.ShownToken();
  const std::string reason =
      fault.Describe() + "; usage: " + program +
      " [/e FOLDER | /l | /p [OUT] | /?] [/P PACKAGE] [/c CONFIG] [/s] [/log FILE] [/z KEY=VALUE ...]; " +
      program + " /? lists every option";
  log().WriteShown(kLogError, "wWinMain: '" + shown + "':" + fault.Describe() + "; nothing is run");
  throw CFatalException(kErrBadArguments, reason, "'" + shown + "'",
                        platform::system::kErrorInvalidParameter);
}

// A key=value pair after an option that takes no such value (/V LICENSEKEY=..., /S dbpass=...) is no setting
// of the run, and what it carries may be a password: whoever typed it learns so, with the value masked.
void warnAboutStrayAssignments(const CCommandLine& cl) {
  for (const auto& [option, token] : CCommandLine::StrayAssignments(cl.GetCommandLine())) {
    const std::string text = "'" + ShownValue(SplitLeft(token, '=')) + "=" + std::string(kMaskedValue) +
                             "' after /" + option +
                             " is no value that option takes, so it is not read as a setting (settings go "
                             "after /z)";
    log().WriteShown(kLogWarning, "wWinMain: " + text);
    WriteStderrLine(CFilePath(CFilePath::GetSystemPath(9)).GetFileName() + ": warning: " + text);
  }
}

// The error box waits for the user; a request to end the process (SIGTERM from a service manager, Ctrl+C)
// does not: the rollback is over, and the run ends with its own status even if no one closes the box.
void awaitBoxUnlessStopped(std::future<int>& box) {
  constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
  while (box.wait_for(kStopPollInterval) != std::future_status::ready) {
    if (const int signal = RequestedStopSignal()) {
      log().Warning("HandleError: signal %d: the run ends without waiting for its message to be closed",
                    signal);
      return;
    }
  }
}

int HandleError(IBootstrapperCommand* command, CFatalException error) {
  CAppState& state = *CAppState::GetInstance();
  log().Info("HandleError: Handling error: [%d] lang [%d]", error.id,
             static_cast<int>(state.languageId.load()));
  // A payload that is a secret value of the run, however short, is not shown, and the values a payload holds
  // are masked; the message's own words stay as they are.
  std::string message = error.GetShownMessage(state.languageId.load());
  // A write past the file-size limit an administrator set says so in the system's words: the number alone
  // does not tell it from a full disk.
  if (error.lastError == platform::system::kErrorFileTooLarge)
    message += " (" + std::string(std::strerror(EFBIG)) + ")";
  log().Error("HandleError: Encountered fatal error id: %d", error.id);
  log().WriteShown(kLogError, "HandleError:   Message: [" + message + "]");
  std::future<int> box;
  const bool boxSeen = !state.silent.load() && UserMessagesAreSeen();
  if (!boxSeen && error.id != kErrUserCancel) {
    // No box anyone can see (a silent run, or no display), but whoever started it learns why it failed.
    // An id without a message of its own is named, so the line says what failed.
    const std::string line = message.empty() ? "error " + std::to_string(error.id) : message;
    WriteStderrLine(CFilePath(CFilePath::GetSystemPath(9)).GetFileName() + ": " + line);
  }
  if (!state.silent.load() && error.id != kErrUserCancel) {
    log().Error("DisplayErrorMain: Displaying error message");
    if (!message.empty()) {
      log().WriteShown(kLogError, "DisplayError  Error [" + message + "]");
      if (boxSeen) box = ShowUserMessage(message, CFilePath::GetSystemPath(9), UserMessageKind::Error);
    }
  }
  if (command) {
    // The box stays up while the work is undone.
    try {
      command->Rollback();
    } catch (const CFatalException& e) {
      log().WriteShown(kLogError, "HandleError: rollback failed with error id " + std::to_string(e.id) +
                                      ": " + e.GetShownMessage(state.languageId.load()));
    } catch (...) {
      log().Error("HandleError: rollback failed");
    }
  }
  if (box.valid()) awaitBoxUnlessStopped(box);
  return error.id;
}

void DeleteFileOnExit() {
  // The program file can go while it runs: the running image stays mapped until the process ends.
  const std::string self = g_selfDeletePath.empty() ? platform::system::programPath() : g_selfDeletePath;
  if (self.empty() || ::unlink(self.c_str()) != 0) {
    WriteStderrLine("bootstrapper: could not delete " + self + " after the run");
  }
}

// The run's own objects go before the process ends, so what the leak checker finds there is really lost.
void releaseRunObjects(IBootstrapperCommand* command) {
  CAppState& state = *CAppState::GetInstance();
  delete command;
  delete state.packageManager.exchange(nullptr);
  delete state.configuration.exchange(nullptr);
  delete state.commandLine.exchange(nullptr);
}

}  // namespace

void SetCommandFactoryForTesting(CommandFactoryForTesting factory) {
  g_commandFactory = factory;
}

void SetSelfDeletePathForTesting(const std::string& path) {
  g_selfDeletePath = path;
}

bool IsAcceptableResumeCommandLine(const std::string& text, const std::string& programPath) {
  if (text.empty() || !ResumeCommandLineFault(text).empty()) return false;
  CCommandLine parsed(text);
  return !programPath.empty() && WithoutOuterQuotes(parsed.GetProgram()) == programPath;
}

int BootstrapperMain(const std::vector<std::string>& arguments, int startFailure) {
  CAppState& state = *CAppState::CreateInstance();
  state.mainThreadId = static_cast<uint32_t>(::syscall(SYS_gettid));
  int exitCode = 0;
  IBootstrapperCommand* command = nullptr;
  CFatalException pending(kErrSuccess, platform::system::lastError());
  std::unique_ptr<CNamedMutex> instanceMutex;
  try {
    // A run that cannot start leaves a saved resume command line and its log-in entry for a later start.
    bool resumedFromStore = false;
    CCommandLine* cl = commandLineForRun(arguments, startFailure == 0, &resumedFromStore);
    state.commandLine = cl;
    // From the first line on, no log line or message shows what /z and /v carry.
    for (const auto& [value, reach] : cl->SecretValues()) RegisterSecretValue(value, reach);
    state.silent = cl->HasOption(Options::Silent) && !cl->HasOption(Options::Plus);
    state.noSilentReboot = cl->HasOption(Options::NoSilentReboot);
    std::vector<CArgumentFault> faults = CCommandLine::ArgumentFaults(cl->GetCommandLine());
    // A saved resume line was deleted on reading, so refusing what it may hold would lose the
    // installation's second half: that much is read as the parser reads it and logged.
    std::vector<CArgumentFault> tolerated;
    if (resumedFromStore) {
      auto kept = std::stable_partition(faults.begin(), faults.end(),
                                        [](const CArgumentFault& f) { return !f.MaySurviveInASavedLine(); });
      tolerated.assign(kept, faults.end());
      faults.erase(kept, faults.end());
    }
    InitializeLog(*cl, faults);
    for (const auto& [level, text] : g_early) log().Write(level, "%s", text.c_str());
    g_early.clear();
    for (const CArgumentFault& fault : tolerated) {
      log().WriteShown(kLogWarning, "wWinMain: the saved resume command line's '" + fault.ShownToken() +
                                        "':" + fault.Describe() + "; read as it was saved");
    }
    chooseLanguage(state, *cl);
    refuseArgumentFaults(faults);
    warnAboutNearMissOptions(*cl);
    warnAboutStrayAssignments(*cl);
    if (startFailure != 0) {
      state.silent = true;
      log().Error("wWinMain: the program could not start a thread every run needs");
      throw CFatalException(startFailure, platform::system::lastError());
    }
    log().Info("wWinMain:Setting cwd");
    const std::string folder = CFilePath(CFilePath::GetSystemPath(9)).GetDirectory();
    if (!folder.empty() && ::chdir(folder.c_str()) != 0)
      log().Warning("wWinMain: could not change to %s", folder.c_str());

    instanceMutex = std::make_unique<CNamedMutex>();
    instanceMutex->Create(nullptr, false, kInstanceMutexName);
    state.instanceMutex = instanceMutex.get();

    log().Info("wWinMain:Creating new package manager");
    state.packageManager = CreatePackageManager();
    log().Info("wWinMain:Check for existing installer");
    // One attempt that keeps the mutex: asking first and taking it afterwards would leave a gap in which
    // two installers could both go ahead.
    if (!instanceMutex->TryAcquire())
      throw CFatalException(kErrAlreadyRunning, platform::system::lastError());
    log().Info("wWinMain:Creating new configuration file");
    state.configuration = new CConfigurationFile();
    log().Info("wWinMain:Creating and do command");
    command = g_commandFactory ? g_commandFactory() : CreateCommand();
    command->Do();
    log().Info("wWinMain:Deleting installer upon exit [%d]", state.deleteInstallerOnExit.load() ? 1 : 0);
  } catch (const CFatalException& e) {
    pending = e;
  } catch (const std::bad_alloc&) {
    pending = CFatalException(kErrOutOfMemory, platform::system::lastError());
  } catch (...) {
    pending = CFatalException(kErrUnknown, platform::system::lastError());
  }

  log().Info("wWinMain:Checking exceptions [%d]", pending.id);
  if (pending.id != kErrSuccess) {
    log().Info("wWinMain:Handle error");
    exitCode = HandleError(command, pending);
    if (exitCode < 1 || exitCode > kLastExitStatusId) {
      // The exit status keeps only 8 bits: 256 would read as success and 3000 as some other error. The log
      // keeps the id; the status says only that the run failed.
      log().Error("wWinMain: error id %d ends the run with exit code %d", exitCode, kErrUnknown);
      exitCode = kErrUnknown;
    }
    log().Info("wWinMain:Not removing installer because install was not successful");
    state.deleteInstallerOnExit = false;
  }
  // The run's own ending is over (its output folder removed): an exit from here on is ours.
  EndRunInProgress();
  log().Info("wWinMain:Finished processing command");
  releaseRunObjects(command);
  log().Close();
  if (instanceMutex) {
    state.instanceMutex = nullptr;
    instanceMutex->Release();
    instanceMutex->Close();
    instanceMutex.reset();
  }
  if (state.deleteInstallerOnExit.load()) DeleteFileOnExit();
  return exitCode;
}
