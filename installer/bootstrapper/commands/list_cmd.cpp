// /l: the listing of a package's files.
#include "installer/bootstrapper/commands/list_cmd.h"

#include <cstdio>

#include "installer/bootstrapper/commands/command_factory.h"
#include "installer/bootstrapper/commands/package_manager_factory.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/messages/user_message.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "platform/system/error_codes.h"
#include "platform/text/text.h"

namespace sys = platform::system;

namespace {

CPackageManager& manager() {
  CPackageManager* m = RunPackageManager();
  if (!m) throw CFatalException(kErrInvalidFunction, sys::kErrorInvalidFunction);
  return *m;
}

}  // namespace

IBootstrapperCommand* CreateListCommand() {
  return new CListPackageContentsCmd();
}

CListPackageContentsCmd::CListPackageContentsCmd()
    : splash_(CAppState::GetInstance()->silent.load(), CAppState::GetInstance()->uiWindow.load(),
              CAppState::GetInstance()->instance.load()) {}

std::string CListPackageContentsCmd::BuildListing(const std::string& packagePath) {
  CLog& log = *CLog::GetInstance();
  const std::string packageName = CFilePath(packagePath).GetFileName();
  // The box shows the names as the log does, secret values of the run masked (the words around them kept).
  std::string text = ShownValue(packageName) + " contains:\n";
  log.Info("%s contains:\n", packageName.c_str());
  CPackageManager& m = manager();
  // A path that is neither a package file nor a folder is an error, not an empty listing.
  const CFilePath package(packagePath);
  if (!package.IsDirectory() && !package.IsRegularFile()) {
    const uint32_t reason = package.Exists() ? sys::kErrorFileInvalid : sys::kErrorFileNotFound;
    log.Error("CListPackageContentsCmd: %s is neither a package file nor a folder", packagePath.c_str());
    throw CFatalException(kErrFileNotInPackage, packagePath, reason);
  }
  m.AddPackage(packagePath);
  const auto names = m.ListAllFilenames();
  for (const std::string& name : names) {
    char line[64];
    std::snprintf(line, sizeof line, "; Filesize: %0.3f KB\r\n", double(m.GetFileSize(name)) / 1000.0);
    // A package name comes from outside: it is shown so that it can neither steer the terminal nor turn
    // the rest of the line round, and reads back exactly.
    const std::string shown = platform::text::escapeControls(name, platform::text::EscapeStyle::Quoted);
    log.Info("Filename: %s%s", shown.c_str(), line);
    text += "Filename: " + ShownValue(shown) + line;
  }
  if (names.empty()) {
    log.Info("No Files");
    text += "No Files";
  }
  return text;
}

void CListPackageContentsCmd::Do() {
  RequirePackage();
  splash_.SetText("Generating list of files...");
  splash_.Show();
  try {
    const std::string text = BuildListing(packagePath);
    if (!CAppState::GetInstance()->silent.load())
      ShowUserMessage(text, CFilePath::GetSystemPath(9), UserMessageKind::Information).wait();
  } catch (...) {
    // The error box that follows must not sit under a top-most splash.
    splash_.Close();
    throw;
  }
  splash_.Close();
}
