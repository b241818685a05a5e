#include "installer/bootstrapper/ui/html_ui.h"

#include <chrono>
#include <future>
#include <thread>

#include "installer/bootstrapper/foundation/app_state.h"
#include "installer/bootstrapper/foundation/fatal_exception.h"
#include "installer/bootstrapper/foundation/file_path.h"
#include "installer/bootstrapper/foundation/log.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "platform/system/error_codes.h"
#include "platform/system/gui.h"

namespace {

CLog& log() {
  return *CLog::GetInstance();
}

uint32_t lastError() {
  return platform::system::lastError();
}

constexpr int kCreateTimeoutMs = 30000;
constexpr int kNavigateTimeoutMs = 30000;
constexpr int kRequestTimeoutMs = 15000;
constexpr int kPageTries = 10;

PageHostFactory& hostFactory() {
  static PageHostFactory factory;
  return factory;
}

[[noreturn]] void timedOut() {
  throw CFatalException(kErrUiTimeout, lastError());
}

}  // namespace

std::unique_ptr<IPageHost> CreateHtmlDialogHost(CHtmlUI& ui);  // html_dialog.cpp

void CHtmlUI::SetPageHostFactory(PageHostFactory factory) {
  hostFactory() = std::move(factory);
}

CHtmlUI::CHtmlUI() = default;

CHtmlUI::~CHtmlUI() {
  // The host belongs to the GUI thread; a UI still standing at exit goes with the process.
  if (m_host) (void)m_host.release();
}

bool CHtmlUI::silent(const char* operation) const {
  if (!CAppState::GetInstance()->silent.load()) return false;
  log().Debug("%s: UI Operations disabled in silent mode", operation);
  return true;
}

bool CHtmlUI::refusedOnGuiThread(const char* operation) const {
  // Page code runs on the GUI thread; it cannot wait there for the page it is part of.
  if (!platform::system::gui::isGuiThread()) return false;
  log().Error("%s: refused: called from page code", operation);
  return true;
}

bool CHtmlUI::request(const std::function<void(std::function<void(bool)>)>& body, int milliseconds) {
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> done = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  auto complete = [promise, once](bool ok) { std::call_once(*once, [&] { promise->set_value(ok); }); };
  platform::system::gui::postToGuiThread([body, complete] { body(complete); });
  // The GUI thread may need the script state (the page bridge) before it can answer.
  CScriptStateUnlock unlocked;
  if (done.wait_for(std::chrono::milliseconds(milliseconds)) != std::future_status::ready) return false;
  return done.get();
}

void CHtmlUI::Create() {
  if (silent("CHtmlUI::Create") || refusedOnGuiThread("CHtmlUI::Create")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
  if (m_host) return;
  const std::string title = m_title;
  const bool created = request(
      [this, title](std::function<void(bool)> complete) {
        PageHostFactory factory = hostFactory();
        m_host = factory ? factory(*this) : CreateHtmlDialogHost(*this);
        if (!m_host) {
          complete(false);
          return;
        }
        m_host->setWindowTitle(title);
        m_host->whenReady(complete);
      },
      kCreateTimeoutMs);
  if (!created) {
    log().Error("%s: Timeout waiting for UI Creation", "CHtmlUI::Create");
    timedOut();
  }
  log().Info("%s: Successfully created the UI", "CHtmlUI::Create");
}

void CHtmlUI::Show() {
  if (silent("CHtmlUI::Show") || refusedOnGuiThread("CHtmlUI::Show")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
  Create();
  log().Info("%s: Showing the UI window", "CHtmlUI::Show");
  request(
      [this](std::function<void(bool)> complete) {
        if (m_host) m_host->show();
        complete(true);
      },
      kRequestTimeoutMs);
}

void CHtmlUI::Hide() {
  if (silent("CHtmlUI::Hide") || refusedOnGuiThread("CHtmlUI::Hide")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
  if (!m_host) return;
  log().Info("%s: Hiding the UI window", "CHtmlUI::Hide");
  request(
      [this](std::function<void(bool)> complete) {
        if (m_host) m_host->hide();
        complete(true);
      },
      kRequestTimeoutMs);
}

void CHtmlUI::Destroy() {
  if (silent("CHtmlUI::Destroy") || refusedOnGuiThread("CHtmlUI::Destroy")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
  if (!m_host) return;
  request(
      [this](std::function<void(bool)> complete) {
        m_host.reset();
        complete(true);
      },
      kRequestTimeoutMs);
  OnPageGone();
  log().Info("%s: Destroyed the UI", "CHtmlUI::Destroy");
}

void CHtmlUI::SetWindowTitle(const std::string& title) {
  if (silent("CHtmlUI::SetWindowTitle")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
  log().Info("%s: Changing the UI's window title from '%s' to '%s'", "CHtmlUI::SetWindowTitle",
             m_title.c_str(), title.c_str());
  m_title = title;
  if (!m_host) return;
  const bool done = request(
      [this, title](std::function<void(bool)> complete) {
        if (m_host) m_host->setWindowTitle(title);
        complete(true);
      },
      kRequestTimeoutMs);
  if (!done)
    log().Info("CHtmlUI::SetWindowTitle: Timeout waiting for UI window to update title, continuing.");
}

void CHtmlUI::refreshAddress() {
  const CAppState& app = *CAppState::GetInstance();
  m_pageAddress = m_pagePath + "?lang=" + std::to_string(app.languageId.load()) +
                  "&locale=" + std::to_string(app.localeId.load());
}

void CHtmlUI::SetHtmlFile(const std::string& path) {
  if (silent("CHtmlUI::SetHtmlFile") || refusedOnGuiThread("CHtmlUI::SetHtmlFile")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
  log().Info("%s: Navigating from '%s' to '%s'", "CHtmlUI::SetHtmlFile", m_pagePath.c_str(), path.c_str());
  CFilePath full(path);
  if (!full.MakeFullPath() || !full.IsFile()) throw CFatalException(kErrFileNotInPackage, path, lastError());
  m_pagePath = full;
  refreshAddress();
  if (!m_host) {
    log().Info("CHtmlUI::SetHtmlFile: No Dialog Exists yet, unable to load %s", path.c_str());
    return;
  }
  const std::string address = m_pageAddress;
  const bool loaded = request(
      [this, address](std::function<void(bool)> complete) {
        if (!m_host || !m_host->isPageLoaded()) {
          log().Error("CHtmlUI::SetHtmlFile: Previous page failed to load, unable to navigate to %s",
                      address.c_str());
          complete(false);
          return;
        }
        m_host->navigate(address, complete);
      },
      kNavigateTimeoutMs);
  if (!loaded) timedOut();
}

void CHtmlUI::StartSequence(const std::string& name, lua_State* state) {
  if (silent("CHtmlUI::StartSequence") || refusedOnGuiThread("CHtmlUI::StartSequence")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
  auto pageLoaded = [this] {
    auto loaded = std::make_shared<std::atomic<bool>>(false);
    request(
        [this, loaded](std::function<void(bool)> complete) {
          *loaded = m_host && m_host->isPageLoaded();
          complete(true);
        },
        kRequestTimeoutMs);
    return loaded->load();
  };
  const bool loadedNow = m_host && pageLoaded();
  log().Info("CHtmlUI::StartSequence: About to Run UI Sequence %s %p %p %d", name.c_str(),
             static_cast<void*>(m_host.get()), m_host ? m_host->window() : nullptr, loadedNow ? 1 : 0);
  if (!m_host) {
    log().Error(
        "CHtmlUI::StartSequence: Cannot start sequence _thread = %p _htmlDialog = %p "
        "_htmlDialog->IsPageLoaded = %s",
        nullptr, nullptr, "IGNORED");
    timedOut();
  }
  bool loaded = loadedNow;
  for (int attempt = 0; !loaded && attempt < kPageTries; ++attempt) {
    log().Info("CHtmlUI::StartSequence: Waiting for %dms for HTML dialog (#%d)", 500, attempt);
    {
      CScriptStateUnlock unlocked;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    loaded = pageLoaded();
  }
  if (!loaded) {
    log().Error("CHtmlUI::StartSequence: Cannot start sequence, IsPageLoaded returns false after %d tries",
                kPageTries);
    timedOut();
  }
  log().Info("CHtmlUI::StartSequence: Running UI Sequence %s", name.c_str());

  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> finished = done->get_future();
  {
    std::lock_guard<std::mutex> sequence(m_sequenceLock);
    m_sequenceDone = done;
  }
  m_sequenceState = state;
  const bool started = request(
      [this, name](std::function<void(bool)> complete) {
        if (!m_host) {
          complete(false);
          return;
        }
        m_host->callFunction("StartUISequence", name, complete);
      },
      kRequestTimeoutMs);
  bool completed = false;
  if (started) {
    // No time limit: the user may take as long as they like; a page that can no longer answer ends it.
    CScriptStateUnlock unlocked;
    completed = finished.get();
  }
  m_sequenceState = nullptr;
  {
    std::lock_guard<std::mutex> sequence(m_sequenceLock);
    m_sequenceDone.reset();
  }
  if (!completed) {
    log().Error("CHtmlUI::StartSequence: the page could not run or finish sequence %s", name.c_str());
    timedOut();
  }
  if (m_exitCode == 0) {
    log().Error("CHtmlUI::StartSequence: User chose to cancel the installation from the UI");
    throw CFatalException(kErrUserCancel, lastError());
  }
}

void CHtmlUI::OnSequenceComplete(int32_t exitCode, int32_t dataCode) {
  m_sequenceState = nullptr;
  log().Info("CHtmlUI::UiThreadProc: A UI Sequence Completed");
  m_exitCode = exitCode;
  m_dataCode = dataCode;
  std::lock_guard<std::mutex> sequence(m_sequenceLock);
  if (m_sequenceDone) {
    m_sequenceDone->set_value(true);
    m_sequenceDone.reset();
  }
}

void CHtmlUI::OnPageGone() {
  m_sequenceState = nullptr;
  std::lock_guard<std::mutex> sequence(m_sequenceLock);
  if (m_sequenceDone) {
    m_sequenceDone->set_value(false);
    m_sequenceDone.reset();
  }
}

void CHtmlUI::CallJavaScriptFunction(const std::string& function, const std::string& argument) {
  if (silent("CHtmlUI::CallJavaScriptFunction")) return;
  // Page code and bridge answers run on the GUI thread while the page waits: nothing can be called then.
  if (m_inBridge.load() || platform::system::gui::isGuiThread()) return;
  std::unique_lock<std::recursive_timed_mutex> hold(m_lock, std::defer_lock);
  if (!hold.try_lock_for(std::chrono::milliseconds(10))) return;
  if (!m_host) return;
  const bool done = request(
      [this, function, argument](std::function<void(bool)> complete) {
        if (!m_host || m_inBridge.load()) {
          complete(true);
          return;
        }
        m_host->callFunction(function, argument, complete);
      },
      kRequestTimeoutMs);
  if (!done) timedOut();
}

void CHtmlUI::TaskProgSetDirection(uint8_t direction) {
  CallJavaScriptFunction("TaskProgSetDirection", std::to_string(direction));
}

void CHtmlUI::TaskProgSetMax(int64_t maximum) {
  if (maximum <= 0) maximum = 1;
  m_threshold = maximum / 100;
  m_accumulated = 0;
  CallJavaScriptFunction("TaskProgSetMax", std::to_string(maximum));
}

void CHtmlUI::TaskProgIncr(int64_t increment) {
  m_accumulated += increment;
  if (m_accumulated <= m_threshold) return;
  const int64_t forward = m_accumulated;
  m_accumulated = 0;
  CallJavaScriptFunction("TaskProgIncr", std::to_string(forward));
}

void* CHtmlUI::GetWindow() {
  std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
  if (!m_host) return nullptr;
  if (platform::system::gui::isGuiThread()) return m_host->window();
  auto window = std::make_shared<std::atomic<void*>>(nullptr);
  request(
      [this, window](std::function<void(bool)> complete) {
        *window = m_host ? m_host->window() : nullptr;
        complete(true);
      },
      kRequestTimeoutMs);
  return window->load();
}

// Read by the page's request checks on the GUI and network threads, which must never wait for the object
// lock a caller holds while it waits for them.
void CHtmlUI::SetAllowedFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(m_folderLock);
  m_allowedFolder = folder;
}

std::string CHtmlUI::GetAllowedFolder() const {
  std::lock_guard<std::mutex> hold(m_folderLock);
  return m_allowedFolder;
}

bool TaskProgSetTitle(void* context, const char* name, uint64_t bytes, uint64_t total) {
  auto* ui = static_cast<CHtmlUI*>(context);
  if (!ui) return true;
  if (bytes != 0) {
    ui->TaskProgIncr(static_cast<int64_t>(bytes));
  } else {
    ui->CallJavaScriptFunction("TaskProgSetTitle", name ? name : "");
    ui->TaskProgSetMax(static_cast<int64_t>(total));
  }
  return true;
}
