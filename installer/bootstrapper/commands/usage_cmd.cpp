// /?: the usage text.
#include "installer/bootstrapper/commands/usage_cmd.h"

#include "installer/bootstrapper/foundation/messages/error_ids.h"
#include "installer/bootstrapper/foundation/messages/string_table.h"
#include "installer/bootstrapper/foundation/messages/user_message.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"

// Every string comes from the localized table in the given language: the program name with the
// first string, then a heading with four tab-indented lines and a second heading with seventeen,
// printed in list order.
std::string CUsageCmd::BuildText(const std::string& programName, uint32_t languageId) {
  auto s = [&](uint32_t id) { return LoadLocalizedString(id, languageId); };
  std::string text = programName + " " + s(2000) + "\n";
  text += "\n" + s(2001) + "\n";
  for (uint32_t id : {2002u, 2003u, 2004u, 2005u}) text += "\t" + s(id) + "\n";
  text += "\n" + s(2006) + "\n";
  for (uint32_t id : {2007u, 2008u, 2009u, 2011u, 2012u, 2024u, 2013u, 2014u, 2015u, 2016u, 2017u, 2018u,
                      2019u, 2020u, 2021u, 2022u, 2023u}) {
    text += "\t" + s(id) + "\n";
  }
  return text;
}

void CUsageCmd::Do() {
  CAppState* state = CAppState::GetInstance();
  std::string program = CommandLine().GetProgram();
  while (!program.empty() && program.front() == '"') program.erase(0, 1);
  while (!program.empty() && program.back() == '"') program.pop_back();
  const std::string text = BuildText(CFilePath(program).GetFileName(), state->languageId.load());
  // In silent mode nothing is shown; the wait holds logging until the message finishes.
  if (!state->silent.load()) {
    ShowUserMessage(text, CFilePath::GetSystemPath(9), UserMessageKind::Information).wait();
  }
  // Passing the text through "%s" keeps a percent sign in localized strings from being read as a
  // conversion.
  CLog::GetInstance()->Info("%s", text.c_str());
}
