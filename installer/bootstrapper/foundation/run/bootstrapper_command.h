#pragma once

// The interface of the installer's commands.

#include <cstdint>
#include <string>

#include "installer/bootstrapper/foundation/config/command_line.h"

// The installer's command: start-up makes exactly one, runs its Do once and, when Do raised a
// CFatalException, its Rollback. The option readers are shared by every command.
class IBootstrapperCommand {
 public:
  // Fills the four fields through Initialize (which may raise ids 2, 3 and 5).
  IBootstrapperCommand();
  virtual ~IBootstrapperCommand();

  virtual void Do() = 0;
  virtual void Rollback() = 0;
  virtual void Initialize();
  // The option's value (quotes removed) or the default, as a full path. Raises id 2 for an empty value and
  // id 3 for a path that cannot be made full.
  virtual std::string GetPathArgument(const COption& option, const std::string& defaultValue);
  // /P, default the program itself; a missing package is only logged.
  virtual std::string GetPackagePath();
  // /T, default the temporary folder; raises id 5 unless it is an existing folder.
  virtual std::string GetTempDirectoryArgument();
  // /c, default "kv_InstallationConfiguration.dat" (relative, not tested); raises id 2 or 3 for a bad /c.
  virtual std::string GetConfigurationFile();

  int32_t IsDebug() const { return debug; }
  const std::string& GetPackagePathField() const { return packagePath; }
  const std::string& GetTempDirectory() const { return tempDirectory; }
  const std::string& GetConfigurationFileField() const { return configurationFile; }

  // The run's command line (from CAppState).
  static const CCommandLine& CommandLine();
  // Logs that the option's value is missing and raises id 2 naming its long name, as every path option
  // without its path ends.
  [[noreturn]] static void RefuseMissingValue(const COption& option);

 protected:
  // For a command that reads the package (list, extract, the bootstrap run): raises id 3 naming /P as the
  // user gave it when no such file or folder exists, before the command makes anything (a folder is read as
  // a folder package).
  void RequirePackage() const;
  // For a command that writes (extract, pack, the bootstrap run): raises id 37 saying why when the folders
  // it opens cannot be reached through their descriptors (no process file system at /proc), before the
  // command makes anything.
  void RequireDescriptorPaths() const;
  // `fullPath`, the option's value made full, as the user gave it, and where it was looked for when that
  // differs: a relative name is taken from the program's folder, not the current one.
  static std::string GivenPathText(const COption& option, const std::string& fullPath);

  int32_t debug = 0;
  std::string packagePath;
  std::string tempDirectory;
  std::string configurationFile;
};

// The default configuration file name.
inline constexpr const char* kDefaultConfigurationFile = "kv_InstallationConfiguration.dat";
