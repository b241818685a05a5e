// The interface's request side and page bridge, against a page host that records what it is asked.
#include "installer/bootstrapper/ui/html_ui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <future>
#include <lua.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "platform/system/gui.h"
#include "platform/text/text.h"
#include "tests/support/private_env.h"

namespace {

namespace fs = std::filesystem;

struct FakeHost : IPageHost {
  std::vector<std::string> titles;
  std::vector<std::pair<std::string, std::string>> calls;
  bool loaded = true;
  bool answerNavigation = true;
  int redraws = 0;
  std::string page;
  std::function<void(const std::string&, const std::string&)> onCall;

  void setWindowTitle(const std::string& title) override { titles.push_back(title); }
  void show() override {}
  void hide() override {}
  void navigate(const std::string& address, std::function<void(bool)> done) override {
    page = address.substr(0, address.find('?'));
    if (answerNavigation) done(true);
  }
  bool isPageLoaded() const override { return loaded; }
  void whenReady(std::function<void(bool)> done) override { done(true); }
  void callFunction(const std::string& name, const std::string& argument,
                    std::function<void(bool)> done) override {
    calls.emplace_back(name, argument);
    done(true);
    if (onCall) onCall(name, argument);
  }
  void* window() override { return this; }
  void redraw() override { ++redraws; }
  std::string currentPath() const override { return page; }
};

class HtmlUi : public ::testing::Test {
 protected:
  void SetUp() override {
    CAppState::CreateInstance()->silent = false;
    logPath = (dir / "ui.log").string();
    CLog::CreateInstance()->Open(logPath);
    CLog::GetInstance()->SetLevel(kLogDebug);
    state = luaL_newstate();
    luaL_openlibs(state);
    CAppState::GetInstance()->luaState = state;
    host = new FakeHost();
    CHtmlUI::SetPageHostFactory([this](CHtmlUI&) { return std::unique_ptr<IPageHost>(host); });
    fs::create_directories(dir / "out");
    testsupport::writeFile(dir / "out" / "page.html", "<html></html>");
    ui.SetAllowedFolder((dir / "out").string());
  }
  void TearDown() override {
    CAppState::GetInstance()->silent = false;
    ui.Destroy();  // the host goes with the window; a UI left standing keeps it for the process
    CAppState::GetInstance()->luaState = nullptr;
    lua_close(state);
    CHtmlUI::SetPageHostFactory(nullptr);
    CLog::GetInstance()->SetLevel(kLogInfo);
    CLog::GetInstance()->Close();
  }
  std::string logText() const { return platform::text::utf16leToUtf8(testsupport::readFile(logPath)); }
  size_t count(const std::string& text) const {
    const std::string all = logText();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  testsupport::TempDir dir;
  std::string logPath;
  lua_State* state = nullptr;
  FakeHost* host = nullptr;  // owned by the UI once created
  CHtmlUI ui;
};

TEST_F(HtmlUi, SilentRunDoesNothing) {
  CAppState::GetInstance()->silent = true;
  ui.Show();
  ui.SetHtmlFile("/no/such/page.html");
  ui.StartSequence("Welcome", state);
  EXPECT_EQ(ui.GetWindow(), nullptr);
  EXPECT_EQ(count("CHtmlUI::Show: UI Operations disabled in silent mode"), 1u);
  EXPECT_EQ(count("CHtmlUI::SetHtmlFile: UI Operations disabled in silent mode"), 1u);
  EXPECT_EQ(count("CHtmlUI::StartSequence: UI Operations disabled in silent mode"), 1u);
  delete host;
}

TEST_F(HtmlUi, ProgressReachesThePageInSteps) {
  ui.Create();
  ui.TaskProgSetMax(1000);
  for (int i = 0; i < 6; ++i) ui.TaskProgIncr(5);
  ui.TaskProgSetMax(0);
  ui.TaskProgIncr(1);
  TaskProgSetTitle(&ui, "data.bin", 0, 300);
  TaskProgSetTitle(&ui, "data.bin", 200, 300);
  EXPECT_TRUE(TaskProgSetTitle(nullptr, "x", 0, 1));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"TaskProgSetMax", "1000"}, {"TaskProgIncr", "15"}, {"TaskProgIncr", "15"},
      {"TaskProgSetMax", "1"},    {"TaskProgIncr", "1"},  {"TaskProgSetTitle", "data.bin"},
      {"TaskProgSetMax", "300"},  {"TaskProgIncr", "200"}};
  EXPECT_EQ(host->calls, expected);
}

TEST_F(HtmlUi, PagesAndTitles) {
  EXPECT_THROW(ui.SetHtmlFile((dir / "out" / "missing.html").string()), CFatalException);
  ui.SetHtmlFile((dir / "out" / "page.html").string());
  EXPECT_EQ(count("CHtmlUI::SetHtmlFile: No Dialog Exists yet, unable to load"), 1u);
  ui.Create();
  ui.SetHtmlFile((dir / "out" / "page.html").string());
  EXPECT_EQ(host->page, (dir / "out" / "page.html").string());

  std::thread other([this] { ui.SetWindowTitle("first"); });
  other.join();
  ui.SetWindowTitle("second");
  ASSERT_GE(host->titles.size(), 2u);
  EXPECT_EQ(host->titles[host->titles.size() - 2], "first");
  EXPECT_EQ(host->titles.back(), "second");
}

TEST_F(HtmlUi, SequenceCodesAndCancel) {
  ui.Create();
  host->onCall = [this](const std::string& name, const std::string&) {
    if (name == "StartUISequence")
      ui.HandleBridgeRequest("DEX_SignalComplete", {{"exitcode", "3"}, {"datacode", "7"}});
  };
  ui.StartSequence("Welcome", state);
  EXPECT_EQ(ui.GetExitCode(), 3);
  EXPECT_EQ(ui.GetDataCode(), 7);

  host->onCall = [this](const std::string& name, const std::string&) {
    if (name == "StartUISequence")
      ui.HandleBridgeRequest("DEX_SignalComplete", {{"exitcode", "0"}, {"datacode", "1"}});
  };
  try {
    ui.StartSequence("Welcome", state);
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, 29);
  }

  // A renderer that goes away ends the wait instead of leaving it for ever.
  host->onCall = [this](const std::string& name, const std::string&) {
    if (name == "StartUISequence") ui.OnPageGone();
  };
  try {
    ui.StartSequence("Welcome", state);
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, 45);
  }
}

// A GUI thread of its own, with an offscreen QApplication, as the program has one beside the thread that
// runs the script. The other tests have none: their GUI calls run on the caller.
class SideGuiThread {
 public:
  SideGuiThread() {
    std::promise<void> ready;
    thread_ = std::thread([&ready] {
      int argc = 1;
      char name[] = "html_ui";
      char* argv[] = {name, nullptr};
      qputenv("QT_QPA_PLATFORM", "offscreen");
      QApplication app(argc, argv);
      ready.set_value();
      QApplication::exec();
    });
    ready.get_future().wait();
  }
  ~SideGuiThread() {
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    thread_.join();
  }

 private:
  std::thread thread_;
};

class HtmlUiOnItsGuiThread : public HtmlUi {
 protected:
  // The page's request for a setting, which takes the script state, answered as the page host answers it;
  // `underWay` runs once the answer is under way, and the answer takes `lingering` more once it has the
  // state. Gives the value. Called on the GUI thread.
  std::string answerSettingRequest(const std::function<void()>& underWay = {},
                                   std::chrono::milliseconds lingering = std::chrono::milliseconds(0)) {
    ui.SetInBridge(true);
    if (underWay) underWay();
    auto answer = ui.HandleBridgeRequest("DEX_GetSetting", {{"key", "missing"}, {"def", "fallback"}});
    std::this_thread::sleep_for(lingering);
    ui.SetInBridge(false);
    return answer["value"];
  }
  // A thread that holds the script state, as an operation worker does: it runs `ready`, then waits for a
  // thread of its own that runs `reporting` and reports progress, on `ownState` when one is given (as the
  // rollback a stop runs does). The report's error goes to reportError.
  std::thread holdStateAndReport(const std::function<void()>& ready, const std::function<void()>& reporting,
                                 lua_State* ownState = nullptr) {
    return std::thread([this, ready, reporting, ownState] {
      CScriptStateLock hold;
      if (ready) ready();
      std::thread reporter([this, reporting, ownState] {
        std::optional<CDetachedScriptState> detached;
        if (ownState) detached.emplace(ownState);
        if (reporting) reporting();
        try {
          ui.TaskProgSetMax(5);
        } catch (const CFatalException& e) {
          reportError = e.id;
        }
      });
      reporter.join();
    });
  }
  // What reached the page once the GUI thread has run all that was queued there before; the window goes.
  std::vector<std::pair<std::string, std::string>> callsOnceQueueRan() {
    (void)ui.GetWindow();  // answered on the GUI thread after what was queued before it
    const auto calls = host->calls;
    ui.Destroy();  // the host goes with the window
    return calls;
  }

  SideGuiThread gui;
  int reportError = 0;
};

// The page ends a sequence through the bridge, and the script goes on before that bridge answer has
// returned on the GUI thread: the progress it reports meanwhile still reaches the page.
TEST_F(HtmlUiOnItsGuiThread, ProgressRightAfterASequenceReachesThePage) {
  ui.Create();
  std::atomic<bool> progressReturned{false};
  host->onCall = [&](const std::string& name, const std::string&) {
    if (name != "StartUISequence") return;
    ui.SetInBridge(true);  // as the page host does around each bridge request
    ui.HandleBridgeRequest("DEX_SignalComplete", {{"exitcode", "1"}, {"datacode", "0"}});
    // The answer returns once the script's progress call has come back, or after two seconds, by when
    // that call is waiting for the GUI thread.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!progressReturned && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ui.SetInBridge(false);
  };
  ui.StartSequence("Welcome", state);
  TaskProgSetTitle(&ui, "data.bin", 0, 300);
  progressReturned = true;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"StartUISequence", "Welcome"}, {"TaskProgSetTitle", "data.bin"}, {"TaskProgSetMax", "300"}};
  EXPECT_EQ(callsOnceQueueRan(), expected);
}

// A thread that holds the script state waits for another that reports progress, while the GUI thread
// answers the page's request for a setting, which waits for the script state: the progress call goes on at
// once, and reaches the page once the answer has returned. So does one from a thread that works on a state
// of its own (the rollback a stop runs while the script's thread, which holds the lock, cannot be reached):
// it holds nothing the answer waits for, so it must not wait for the answer either.
TEST_F(HtmlUiOnItsGuiThread, ProgressDuringABridgeAnswerThatWaitsForTheScriptState) {
  ui.Create();
  lua_State* own = luaL_newstate();
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "reporter on a state of its own" : "reporter that shares the script state");
    std::promise<void> locked;
    std::atomic<bool> answering{false};
    std::thread holder = holdStateAndReport(
        [&] {
          locked.set_value();
          while (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        nullptr, detached ? own : nullptr);
    locked.get_future().wait();
    std::string answer;
    platform::system::gui::postToGuiThread([&] { answer = answerSettingRequest([&] { answering = true; }); });
    holder.join();
    (void)ui.GetWindow();  // answered on the GUI thread after the bridge answer and the queued call
    EXPECT_EQ(host->calls, (std::vector<std::pair<std::string, std::string>>{{"TaskProgSetMax", "5"}}));
    host->calls.clear();
    EXPECT_EQ(reportError, 0);
    EXPECT_EQ(answer, "fallback");
  }
  ui.Destroy();
  lua_close(own);
}

// The script's thread holds the script state while it runs, and reports each file it unpacks. The page's
// request for a setting, which waits for that state, is under way on the GUI thread: the report lets go of
// the state until the page has it, so the answer ends before the report returns, and the report follows.
// The answer takes its time once it has the state: a report that stopped waiting once it saw an answer under
// way would return before the answer had ended.
TEST_F(HtmlUiOnItsGuiThread, ProgressFromTheScriptsThreadLetsABridgeAnswerEnd) {
  ui.Create();
  std::atomic<bool> answering{false};
  std::atomic<bool> answered{false};
  std::string answer;
  {
    CScriptStateLock hold;  // as the script's thread holds it while the script runs
    platform::system::gui::postToGuiThread([&] {
      answer = answerSettingRequest([&] { answering = true; }, std::chrono::milliseconds(200));
      answered = true;
    });
    while (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    TaskProgSetTitle(&ui, "data.bin", 0, 300);
    EXPECT_TRUE(answered) << "the page's request still waits for the script state the script keeps";
    EXPECT_TRUE(CScriptStateLock::IsHeld());
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{"TaskProgSetTitle", "data.bin"},
                                                                     {"TaskProgSetMax", "300"}};
  EXPECT_EQ(callsOnceQueueRan(), expected);
  EXPECT_EQ(answer, "fallback");
}

// As above with a reporter that does not hold the script state, while the thread that holds it waits for
// the reporter; the page's request reaches the GUI thread after the report was queued there and before it
// ran: the reporter goes on once the answer is under way, and the report follows the answer. (Should the
// report be made only after the answer began, the reporter goes on at once: the pause below decides only
// whether this case or that one is shown, never whether the test passes.)
TEST_F(HtmlUiOnItsGuiThread, ProgressQueuedJustBeforeABridgeAnswerThatWaitsForTheScriptState) {
  ui.Create();
  std::atomic<bool> reporting{false};
  std::string answer;
  platform::system::gui::postToGuiThread([&] {
    while (!reporting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the report is queued behind this
    answer = answerSettingRequest();
  });
  std::thread holder = holdStateAndReport(nullptr, [&] { reporting = true; });
  holder.join();
  const std::vector<std::pair<std::string, std::string>> expected = {{"TaskProgSetMax", "5"}};
  EXPECT_EQ(callsOnceQueueRan(), expected);
  EXPECT_EQ(reportError, 0);
  EXPECT_EQ(answer, "fallback");
}

TEST_F(HtmlUi, PageNeverLoadedEndsWith45) {
  ui.Create();
  host->loaded = false;
  try {
    ui.StartSequence("Welcome", state);
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, 45);
  }
  EXPECT_EQ(count("CHtmlUI::StartSequence: Waiting for 500ms for HTML dialog (#0)"), 1u);
  EXPECT_EQ(count("CHtmlUI::StartSequence: Waiting for 500ms for HTML dialog (#9)"), 1u);
}

TEST_F(HtmlUi, BridgeRequests) {
  ui.Create();
  ui.SetHtmlFile((dir / "out" / "page.html").string());
  std::map<std::string, std::string> answer;
  auto ask = [&](const std::string& id, std::map<std::string, std::string> attributes) {
    answer = ui.HandleBridgeRequest(id, attributes);
  };
  // Outside a sequence page code reaches nothing.
  ask("DEX_RunCode", {{"luacode", "return 1"}});
  EXPECT_EQ(answer["luaResult"], "");

  std::map<std::string, std::string> inSequence;
  host->onCall = [&](const std::string& name, const std::string&) {
    if (name != "StartUISequence") return;
    inSequence["run"] =
        ui.HandleBridgeRequest("DEX_RunCode", {{"luacode", "return true, 42, {}, 'a,b'"}})["luaResult"];
    inSequence["again"] = ui.HandleBridgeRequest("DEX_RunCode", {{"luacode", "return false"}})["luaResult"];
    inSequence["error"] =
        ui.HandleBridgeRequest("DEX_RunCode", {{"luacode", "error('page bug')"}})["luaResult"];
    inSequence["after"] = ui.HandleBridgeRequest("DEX_RunCode", {{"luacode", "return 'alive'"}})["luaResult"];
    ui.HandleBridgeRequest("DEX_SignalComplete", {{"exitcode", "1"}, {"datacode", "0"}});
  };
  const int top = lua_gettop(state);
  ui.StartSequence("Welcome", state);
  EXPECT_EQ(inSequence["run"], "1,42,\"a,b\"");
  EXPECT_EQ(inSequence["again"], "0");
  EXPECT_EQ(inSequence["error"], "") << "a Lua error in page code gives no result";
  EXPECT_EQ(inSequence["after"], "alive") << "and the interface lives on";
  EXPECT_EQ(lua_gettop(state), top) << "the stack is restored";
  EXPECT_EQ(host->redraws, 1) << "__redraw repaints once";

  ask("DEX_GetSetting", {{"key", "colour"}, {"def", "blue"}});
  EXPECT_EQ(answer["value"], "blue");
  EXPECT_TRUE(HasSetting("colour")) << "the default is saved";
  ask("DEX_SaveSetting", {{"key", "colour"}, {"value", "red"}});
  EXPECT_EQ(GetSetting("colour", ""), "red");

  fs::create_directories(dir / "tree" / "b");
  fs::create_directories(dir / "tree" / "a");
  testsupport::writeFile(dir / "tree" / "file.txt", "x");
  ask("DEX_GetFolderList", {{"rootfolder", (dir / "tree").string()}});
  EXPECT_EQ(answer["FolderList"], "a,b");
  ask("DEX_GetFolderList", {{"rootfolder", (dir / "tree" / "file.txt").string()}});
  EXPECT_EQ(answer["FolderList"], "");
  EXPECT_EQ(count("is not a directory"), 1u);

  ask("DEX_GetDriveList", {});
  EXPECT_NE(("," + answer["DriveList"] + ",").find(",/,"), std::string::npos) << answer["DriveList"];
  ask("DEX_SetWindowTitle", {{"title", "From the page"}});
  EXPECT_EQ(host->titles.back(), "From the page");
  ask("DEX_Log", {{"message", "hello from the page"}});
  EXPECT_EQ(count("Javascript: hello from the page"), 1u);
}

// Page code may return a secret value to the page, which gets it whole; the log shows it masked, a long one
// inside other text too and a short one where it stands as a result.
TEST_F(HtmlUi, PageCodeResultsMaskedInTheLog) {
  RegisterSecretValue("PagePw123");
  RegisterSecretValue("ab");
  ui.Create();
  ui.SetHtmlFile((dir / "out" / "page.html").string());
  std::string result, failed;
  host->onCall = [&](const std::string& name, const std::string&) {
    if (name != "StartUISequence") return;
    result = ui.HandleBridgeRequest(
        "DEX_RunCode", {{"luacode", "return 'PagePw123', 'ab', 'x-PagePw123', 'abc'"}})["luaResult"];
    failed = ui.HandleBridgeRequest("DEX_RunCode", {{"luacode", "error('no PagePw123')"}})["luaResult"];
    ui.HandleBridgeRequest("DEX_Log", {{"message", "typed PagePw123"}});
    ui.HandleBridgeRequest("DEX_SignalComplete", {{"exitcode", "1"}, {"datacode", "0"}});
  };
  ui.StartSequence("Welcome", state);
  ClearSecretValuesForTesting();
  EXPECT_EQ(result, "PagePw123,ab,x-PagePw123,abc");
  EXPECT_EQ(failed, "");
  const std::string log = logText();
  EXPECT_EQ(log.find("PagePw123"), std::string::npos) << log;
  EXPECT_NE(log.find("with the result set: '********,********,x-********,abc'"), std::string::npos) << log;
  EXPECT_NE(log.find("Running the following Lua code 'return '********', 'ab'"), std::string::npos) << log;
  EXPECT_NE(log.find("Javascript: typed ********"), std::string::npos) << log;
}

// A title the script gives shows the run's secrets masked on the screen, as the log does.
TEST_F(HtmlUi, TheScriptsTitleShowsNoSecret) {
  RegisterSecretValue("Hunter2Pw");
  ui.Create();
  ui.SetWindowTitle("Setting up db -pHunter2Pw");
  ClearSecretValuesForTesting();
  ASSERT_FALSE(host->titles.empty());
  EXPECT_EQ(host->titles.back(), "Setting up db -p********");
  EXPECT_EQ(logText().find("Hunter2Pw"), std::string::npos) << logText();
}

// Page code that fails to compile is named after its text in Lua's message, cut short there: the secret it
// holds is masked before the cut, so no piece of it shows in the log.
TEST_F(HtmlUi, PageCodeThatFailsToCompileShowsNoPieceOfASecret) {
  RegisterSecretValue("Hunter2Pw");
  ui.Create();
  ui.SetHtmlFile((dir / "out" / "page.html").string());
  std::string failed = "unset";
  host->onCall = [&](const std::string& name, const std::string&) {
    if (name != "StartUISequence") return;
    failed = ui.HandleBridgeRequest("DEX_RunCode", {{"luacode", "SaveSetting('db', '" + std::string(40, 'x') +
                                                                    "Hunter2Pw') +"}})["luaResult"];
    ui.HandleBridgeRequest("DEX_SignalComplete", {{"exitcode", "1"}, {"datacode", "0"}});
  };
  ui.StartSequence("Welcome", state);
  ClearSecretValuesForTesting();
  EXPECT_EQ(failed, "");
  const std::string log = logText();
  EXPECT_EQ(log.find("Hunt"), std::string::npos) << log;
  EXPECT_NE(log.find("[string \"SaveSetting('db', '" + std::string(40, 'x')), std::string::npos) << log;
}

}  // namespace

// The log names page code by its first characters: a secret that stands across that cut is masked before
// it, so no beginning of the secret shows.
TEST_F(HtmlUi, PageCodeNamedInTheLogShowsNoBeginningOfASecret) {
  RegisterSecretValue("Hunter2Pw");
  ui.Create();
  ui.SetHtmlFile((dir / "out" / "page.html").string());
  // "return '" and a pad put the secret's first character from the 17th to the 24th of the code.
  std::vector<std::string> codes;
  for (size_t pad = 8; pad <= 15; ++pad) codes.push_back("return '" + std::string(pad, 'x') + "Hunter2Pw'");
  host->onCall = [&](const std::string& name, const std::string&) {
    if (name != "StartUISequence") return;
    for (const std::string& code : codes) ui.HandleBridgeRequest("DEX_RunCode", {{"luacode", code}});
    ui.HandleBridgeRequest("DEX_SignalComplete", {{"exitcode", "1"}, {"datacode", "0"}});
  };
  ui.StartSequence("Welcome", state);
  ClearSecretValuesForTesting();
  const std::string log = logText();
  for (const std::string& code : codes) {
    const std::string shown = code.substr(0, code.find('H')) + "********";
    EXPECT_NE(log.find("Executing the lua script from " + shown.substr(0, 24) + "..."), std::string::npos)
        << code << "\n"
        << log;
    EXPECT_EQ(log.find(code.substr(0, code.find('H') + 1)), std::string::npos) << code << "\n" << log;
  }
}

// A title the page gives shows the run's secrets masked on the screen, as the script's does.
TEST_F(HtmlUi, ThePagesTitleShowsNoSecret) {
  RegisterSecretValue("Hunter2Pw");
  ui.Create();
  ui.HandleBridgeRequest("DEX_SetWindowTitle", {{"title", "Connecting to db://admin:Hunter2Pw@host"}});
  ClearSecretValuesForTesting();
  ASSERT_FALSE(host->titles.empty());
  EXPECT_EQ(host->titles.back(), "Connecting to db://admin:********@host");
}
