#include "installer/bootstrapper/commands/list_cmd.h"

#include <cstdio>

#include "installer/bootstrapper/commands/command_factory.h"
#include "installer/bootstrapper/foundation/app_state.h"
#include "installer/bootstrapper/foundation/fatal_exception.h"
#include "installer/bootstrapper/foundation/file_path.h"
#include "installer/bootstrapper/foundation/log.h"
#include "installer/bootstrapper/foundation/user_message.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "platform/system/error_codes.h"

namespace {

CPackageManager& manager() {
  auto* m = dynamic_cast<CPackageManager*>(CAppState::GetInstance()->packageManager.load());
  if (!m) throw CFatalException(kErrInvalidFunction, platform::system::kErrorInvalidFunction);
  return *m;
}

}  // namespace

IBootstrapperCommand* CreateListCommand() {
  return new CListPackageContentsCmd();
}

CListPackageContentsCmd::CListPackageContentsCmd()
    : m_splash(CAppState::GetInstance()->silent.load(), CAppState::GetInstance()->uiWindow.load(),
               CAppState::GetInstance()->instance.load()) {}

std::string CListPackageContentsCmd::BuildListing(const std::string& packagePath) {
  CLog& log = *CLog::GetInstance();
  std::string text = CFilePath(packagePath).GetFileName() + " contains:\n";
  log.Info("%s", text.c_str());
  CPackageManager& m = manager();
  m.AddPackage(packagePath);
  const auto names = m.ListAllFilenames();
  for (const std::string& name : names) {
    char line[64];
    std::snprintf(line, sizeof line, "; Filesize: %0.3f KB\r\n", double(m.GetFileSize(name)) / 1000.0);
    const std::string entry = "Filename: " + name + line;
    log.Info("%s", entry.c_str());
    text += entry;
  }
  if (names.empty()) {
    log.Info("No Files");
    text += "No Files";
  }
  return text;
}

void CListPackageContentsCmd::Do() {
  m_splash.SetText("Generating list of files...");
  m_splash.Show();
  try {
    const std::string text = BuildListing(packagePath);
    if (!CAppState::GetInstance()->silent.load())
      ShowUserMessage(text, CFilePath::GetSystemPath(9), UserMessageKind::Information).wait();
  } catch (...) {
    // The error box that follows must not sit under a top-most splash.
    m_splash.Close();
    throw;
  }
  m_splash.Close();
}
