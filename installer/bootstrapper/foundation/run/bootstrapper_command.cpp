// What every command shares: its command line, the package path, its output and temporary folders.
#include "installer/bootstrapper/foundation/run/bootstrapper_command.h"

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"

namespace {

// Every log call here goes through the process-wide CLog instance.
CLog& log() {
  return *CLog::GetInstance();
}

}  // namespace

const CCommandLine& IBootstrapperCommand::CommandLine() {
  if (CCommandLine* cl = CAppState::GetInstance()->commandLine.load()) return *cl;
  // Used when the app state has no command line yet: built once and never freed, so the returned
  // reference stays valid for the whole process.
  static const CCommandLine* empty = new CCommandLine(std::string{});
  return *empty;
}

IBootstrapperCommand::IBootstrapperCommand() {
  // The qualified calls run this class's readers, not any derived override, while the object is
  // constructed.
  IBootstrapperCommand::Initialize();
}

IBootstrapperCommand::~IBootstrapperCommand() = default;

void IBootstrapperCommand::Initialize() {
  debug = CommandLine().HasOption(Options::Debug) ? 1 : 0;
  // The order sets which error is raised first: the package path (id 2 or 3), then the temporary
  // folder (id 5), then /c.
  packagePath = IBootstrapperCommand::GetPackagePath();
  tempDirectory = IBootstrapperCommand::GetTempDirectoryArgument();
  configurationFile = IBootstrapperCommand::GetConfigurationFile();
}

std::string IBootstrapperCommand::GetPathArgument(const COption& option, const std::string& defaultValue) {
  const std::string longName(option.longName);
  std::string value = defaultValue;
  // The option's value replaces the default only when the option is present; the quotes are then
  // stripped from either one.
  if (CommandLine().HasOption(option)) value = CommandLine().GetOptionValue(option);
  value = WithoutOuterQuotes(value);
  // A present option with an empty value, or an empty default, ends the run with id 2.
  if (value.empty()) RefuseMissingValue(option);
  CFilePath path(value);
  // Only a value that cannot be made a full path is refused here; whether the path exists is left
  // to the caller.
  if (!path.MakeFullPath()) {
    log().Error("A malformed path, '%s', was detected for command line argument '%s'", value.c_str(),
                longName.c_str());
    throw CFatalException(kErrFileNotInPackage, value, platform::system::kErrorFileNotFound);
  }
  return path;
}

void IBootstrapperCommand::RefuseMissingValue(const COption& option) {
  const std::string longName(option.longName);
  log().Error("Required command line argument '%s' is missing a value", longName.c_str());
  // Whatever the last system error is at this point is passed on with the exception.
  throw CFatalException(kErrBadArguments, longName, platform::system::lastError());
}

std::string IBootstrapperCommand::GetPackagePath() {
  // Without /P, the package is the program's own file.
  std::string self = WithoutOuterQuotes(CommandLine().GetProgram());
  CFilePath path(GetPathArgument(Options::Package, self));
  // Only logged here; a command that reads the package calls RequirePackage, which raises the
  // error and accepts a folder.
  if (!path.Exists() || path.IsDirectory()) {
    log().Error("The package file was not found at location '%s', this may cause problems", path.c_str());
  }
  return path;
}

std::string IBootstrapperCommand::GivenPathText(const COption& option, const std::string& fullPath) {
  const std::string given = WithoutOuterQuotes(CommandLine().GetOptionValue(option));
  // Without a given value, or when it was already full, the full path alone is shown; e.g.
  // "pkg.bin" made "/opt/app/pkg.bin" yields "pkg.bin (looked for as /opt/app/pkg.bin, …)".
  if (given.empty() || given == fullPath) return fullPath;
  return given + " (looked for as " + fullPath + ", a relative name being taken from the program's folder)";
}

void IBootstrapperCommand::RequirePackage() const {
  // Exists passes for both a file and a folder.
  if (CFilePath(packagePath).Exists()) return;
  log().Error("The package file was not found at location '%s'", packagePath.c_str());
  throw CFatalException::NotFound(GivenPathText(Options::Package, packagePath),
                                  platform::system::kErrorFileNotFound);
}

std::string IBootstrapperCommand::GetTempDirectoryArgument() {
  CFilePath path(GetPathArgument(Options::Temp, CFilePath::GetSystemPath(0)));
  if (!path.Exists() || path.IsFile()) {
    log().Error(
        "An invalid temporary directory was detected, path: '%s'; Exists: %d; IsFile: %d; IsReadonly: %d",
        path.c_str(), path.Exists() ? 1 : 0, path.IsFile() ? 1 : 0, path.IsWritable() ? 0 : 1);
    throw CFatalException(kErrPathNotFound, path, platform::system::lastError());
  }
  return path;
}

std::string IBootstrapperCommand::GetConfigurationFile() {
  // Without /c, the default name is returned as is: relative and unchecked.
  if (!CommandLine().HasOption(Options::CfgFile)) return kDefaultConfigurationFile;
  CFilePath path(GetPathArgument(Options::CfgFile, std::string()));
  const std::string longName(Options::CfgFile.longName);
  // Only a regular file: a pipe would block the reader, a device never end.
  if (!path.IsRegularFile()) {
    log().Error("An invalid configuration file was specified on the command line, '%s'", path.c_str());
    // The message names the file and where it was looked for, which is not the current folder for a
    // relative name.
    const std::string what = path.Exists() ? "is no regular file" : "was not found";
    throw CFatalException(kErrBadArguments, longName,
                          "/c " + GivenPathText(Options::CfgFile, path) + ", which " + what + " ",
                          platform::system::lastError());
  }
  return path;
}

void IBootstrapperCommand::RequireDescriptorPaths() const {
  // Returns at once when descriptor paths work; otherwise the run ends with kErrGeneric and the
  // reason is both logged and carried in the exception.
  if (platform::system::descriptorPathsWork()) return;
  const std::string why =
      "the process file system is not mounted at /proc: the installer writes only inside the folders it "
      "opened, which it reaches through /proc/self/fd";
  log().Error("%s", why.c_str());
  throw CFatalException(kErrGeneric, why, platform::system::kErrorPathNotFound);
}
