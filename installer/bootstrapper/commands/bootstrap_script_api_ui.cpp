// The script functions of the HTML interface.
#include <lua.hpp>

#include "installer/bootstrapper/commands/bootstrap_cmd.h"
#include "installer/bootstrapper/commands/internal/script_arguments.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "installer/bootstrapper/ui/html_ui.h"
#include "platform/system/gui.h"

using installer::bootstrapper::commands::internal::log;
using installer::bootstrapper::commands::internal::refusedFromPageCode;

namespace {

// Returns an empty string when the field is missing or not text-like. The pushed field is popped
// again, so the stack ends as it started.
std::string field(lua_State* state, int table, const char* name) {
  lua_getfield(state, table, name);
  const std::string text = IsTextLike(state, -1) ? CLuaValue(state, -1).ToCString() : std::string();
  lua_pop(state, 1);
  return text;
}

}  // namespace

int CBootstrapCmd::LuaUIShow(lua_State* state) {
  CBootstrapCmd* command = FromState(state);
  CAppState& app = *CAppState::GetInstance();
  // A silent run, or a call from page code on the GUI thread, returns no results to the script.
  if (app.silent.load() || refusedFromPageCode("CBootstrapCmd::LuaUIShow")) return 0;
  // An existing interface is shown before any arguments are read, so a call with no table still
  // brings a hidden interface back.
  if (CHtmlUI* ui = app.htmlUi.load()) ui->Show();
  const int top = lua_gettop(state);
  // Only the last argument is read, and only when it is a table: ShowUI() or ShowUI("x") just
  // shows and returns nothing.
  if (top == 0 || !lua_istable(state, top)) return 0;
  const std::string page = field(state, top, "page");
  const std::string file = field(state, top, "file");
  const std::string title = field(state, top, "title");
  if (page.empty() && file.empty()) {
    log().Warning(
        "CBootstrapCmd::LuaUIShow: Bad call to ShowUI, both the page and file parameters were empty");
    return 0;
  }
  // The first call that names a page or a file makes the interface. It limits the interface's
  // files to the package manager's output folder and stores it in the shared state, where later
  // calls and LuaHideUI find it.
  CHtmlUI* ui = app.htmlUi.load();
  if (!ui) {
    log().Write(kLogNotice, "CBootstrapCmd::LuaUIShow: Creating html ui object");
    ui = new CHtmlUI();
    ui->SetAllowedFolder(command->GetPackageManager().GetOutputDirectory());
    app.htmlUi = ui;
    ui->SetWindowTitle("");
  }
  // Create runs on every call with a page or file, and uiWindow is refreshed after it.
  ui->Create();
  app.uiWindow = ui->GetWindow();
  if (!title.empty()) ui->SetWindowTitle(title);
  if (!file.empty()) ui->SetHtmlFile(command->GetPackageManager().GetFile(file, nullptr, nullptr));
  // With a file but no page, the HTML is loaded and the script gets no results. With a page,
  // StartSequence runs with this script state, and the script then gets two integers: the exit
  // code, then the data code.
  if (page.empty()) return 0;
  log().Info("CBootstrapCmd::LuaUIShow: calling StartSequence('%s')", page.c_str());
  ui->StartSequence(page, state);
  lua_pushinteger(state, ui->GetExitCode());
  lua_pushinteger(state, ui->GetDataCode());
  return 2;
}

int CBootstrapCmd::LuaHideUI(lua_State* state) {
  FromState(state);
  if (refusedFromPageCode("CBootstrapCmd::LuaHideUI")) return 0;
  if (CHtmlUI* ui = CAppState::GetInstance()->htmlUi.load()) ui->Hide();
  return 0;
}

int CBootstrapCmd::LuaDisableUI(lua_State* state) {
  FromState(state);
  // There is no page-code check here. The flag is also saved as force_silent "1", and from then on
  // LuaUIShow returns at once.
  CAppState::GetInstance()->silent = true;
  SaveSetting("force_silent", "1");
  return 0;
}
