// The HTML interface of a run: its page host, the page's messages and what the script asks of it.
#include "installer/bootstrapper/ui/html_ui.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/script/lua_environment.h"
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
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
constexpr auto kBridgePollInterval = std::chrono::milliseconds(10);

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
  if (host_) (void)host_.release();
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

bool CHtmlUI::request(const std::function<void(std::function<void(bool)>)>& body, int milliseconds,
                      const std::function<bool()>& stopWaiting) {
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> done = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  auto complete = [promise, once](bool ok) { std::call_once(*once, [&] { promise->set_value(ok); }); };
  platform::system::gui::postToGuiThread([body, complete] { body(complete); });
  // The GUI thread may need the script state (the page bridge) before it can answer.
  CScriptStateUnlock unlocked;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (done.wait_until(std::min(until, std::chrono::steady_clock::now() + kBridgePollInterval)) !=
         std::future_status::ready) {
    if (stopWaiting && stopWaiting()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  return done.get();
}

void CHtmlUI::Create() {
  if (silent("CHtmlUI::Create") || refusedOnGuiThread("CHtmlUI::Create")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  if (host_) return;
  const std::string title = title_;
  // The window is ready within the creation bound; its placeholder document then loads as a navigation
  // does, within the navigation bound. Starting the web engine is most of that, and on a busy machine it
  // takes a while.
  // A wait that gives up leaves the making to the GUI thread: a window not yet begun is never made, one made
  // too late is closed there, and this object stays while the making may still reach it (HasHost).
  struct Making {
    std::mutex lock;
    bool abandoned = false;
  };
  auto making = std::make_shared<Making>();
  ++makings_;
  bool created = request(
      [this, title, making](std::function<void(bool)> complete) {
        const auto abandoned = [&making] {
          std::lock_guard<std::mutex> hold(making->lock);
          return making->abandoned;
        };
        std::unique_ptr<IPageHost> host;
        if (!abandoned()) {
          PageHostFactory factory = hostFactory();
          host = factory ? factory(*this) : CreateHtmlDialogHost(*this);
        }
        {
          std::lock_guard<std::mutex> hold(making->lock);
          if (!making->abandoned) {
            host_ = std::move(host);
            if (host_) host_->setWindowTitle(title);
            complete(host_ != nullptr);
          }
        }
        host.reset();
        --makings_;
      },
      kCreateTimeoutMs);
  if (!created) {
    std::lock_guard<std::mutex> hold(making->lock);
    making->abandoned = true;
  } else {
    created = request(
        [this](std::function<void(bool)> complete) {
          if (!host_) {
            complete(false);
            return;
          }
          host_->whenReady(complete);
        },
        kNavigateTimeoutMs);
  }
  if (!created && platform::system::gui::isHeadless()) {
    // Not a time-out the user could wait out: the run's id stays the time-out's, its words say what to do.
    log().Error("%s: no display to show the installer's window on", "CHtmlUI::Create");
    CFatalException noDisplay(kErrUiTimeout,
                              "there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set) to show the "
                              "installer's window on; /s runs the installation without its interface",
                              lastError());
    noDisplay.textId = kErrGeneric;
    throw noDisplay;
  }
  if (!created) {
    log().Error("%s: Timeout waiting for UI Creation", "CHtmlUI::Create");
    timedOut();
  }
  log().Info("%s: Successfully created the UI", "CHtmlUI::Create");
}

void CHtmlUI::Show() {
  if (silent("CHtmlUI::Show") || refusedOnGuiThread("CHtmlUI::Show")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  Create();
  log().Info("%s: Showing the UI window", "CHtmlUI::Show");
  request(
      [this](std::function<void(bool)> complete) {
        if (host_) host_->show();
        complete(true);
      },
      kRequestTimeoutMs);
}

void CHtmlUI::Hide() {
  if (silent("CHtmlUI::Hide") || refusedOnGuiThread("CHtmlUI::Hide")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  if (!host_) return;
  log().Info("%s: Hiding the UI window", "CHtmlUI::Hide");
  request(
      [this](std::function<void(bool)> complete) {
        if (host_) host_->hide();
        complete(true);
      },
      kRequestTimeoutMs);
}

void CHtmlUI::Destroy() {
  if (silent("CHtmlUI::Destroy") || refusedOnGuiThread("CHtmlUI::Destroy")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  if (!host_) return;
  request(
      [this](std::function<void(bool)> complete) {
        host_.reset();
        complete(true);
      },
      kRequestTimeoutMs);
  OnPageGone();
  log().Info("%s: Destroyed the UI", "CHtmlUI::Destroy");
}

void CHtmlUI::SetWindowTitle(const std::string& given) {
  if (silent("CHtmlUI::SetWindowTitle")) return;
  // The title the script gives is shown on the screen as it is in the log: the run's secrets masked.
  const std::string title = MaskSecretValues(given);
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  log().Info("%s: Changing the UI's window title from '%s' to '%s'", "CHtmlUI::SetWindowTitle",
             title_.c_str(), title.c_str());
  title_ = title;
  if (!host_) return;
  const bool done = request(
      [this, title](std::function<void(bool)> complete) {
        if (host_) host_->setWindowTitle(title);
        complete(true);
      },
      kRequestTimeoutMs);
  if (!done)
    log().Info("CHtmlUI::SetWindowTitle: Timeout waiting for UI window to update title, continuing.");
}

void CHtmlUI::refreshAddress() {
  const CAppState& app = *CAppState::GetInstance();
  pageAddress_ = pagePath_ + "?lang=" + std::to_string(app.languageId.load()) +
                 "&locale=" + std::to_string(app.localeId.load());
}

void CHtmlUI::SetHtmlFile(const std::string& path) {
  if (silent("CHtmlUI::SetHtmlFile") || refusedOnGuiThread("CHtmlUI::SetHtmlFile")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  log().Info("%s: Navigating from '%s' to '%s'", "CHtmlUI::SetHtmlFile", pagePath_.c_str(), path.c_str());
  CFilePath full(path);
  if (!full.MakeFullPath() || !full.IsFile()) throw CFatalException(kErrFileNotInPackage, path, lastError());
  pagePath_ = full;
  refreshAddress();
  if (!host_) {
    log().Info("CHtmlUI::SetHtmlFile: No Dialog Exists yet, unable to load %s", path.c_str());
    return;
  }
  const std::string address = pageAddress_;
  const bool loaded = request(
      [this, address](std::function<void(bool)> complete) {
        if (!host_ || !host_->isPageLoaded()) {
          log().Error("CHtmlUI::SetHtmlFile: Previous page failed to load, unable to navigate to %s",
                      address.c_str());
          complete(false);
          return;
        }
        host_->navigate(address, complete);
      },
      kNavigateTimeoutMs);
  if (!loaded) timedOut();
}

void CHtmlUI::StartSequence(const std::string& name, lua_State* state) {
  if (silent("CHtmlUI::StartSequence") || refusedOnGuiThread("CHtmlUI::StartSequence")) return;
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  auto pageLoaded = [this] {
    auto loaded = std::make_shared<std::atomic<bool>>(false);
    request(
        [this, loaded](std::function<void(bool)> complete) {
          *loaded = host_ && host_->isPageLoaded();
          complete(true);
        },
        kRequestTimeoutMs);
    return loaded->load();
  };
  const bool loadedNow = host_ && pageLoaded();
  log().Info("CHtmlUI::StartSequence: About to Run UI Sequence %s %p %p %d", name.c_str(),
             static_cast<void*>(host_.get()), host_ ? host_->window() : nullptr, loadedNow ? 1 : 0);
  if (!host_) {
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
    std::lock_guard<std::mutex> sequence(sequenceLock_);
    sequenceDone_ = done;
  }
  sequenceState_ = state;
  const bool started = request(
      [this, name](std::function<void(bool)> complete) {
        if (!host_) {
          complete(false);
          return;
        }
        host_->callFunction("StartUISequence", name, complete);
      },
      kRequestTimeoutMs);
  bool completed = false;
  if (started) {
    // No time limit: the user may take as long as they like; a page that can no longer answer ends it, and
    // so does a request to stop the run.
    CScriptStateUnlock unlocked;
    while (finished.wait_for(kStopPollInterval) != std::future_status::ready) {
      if (CLuaEnvironment::StopRequested()) break;
    }
    if (finished.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
      completed = finished.get();
  }
  sequenceState_ = nullptr;
  {
    std::lock_guard<std::mutex> sequence(sequenceLock_);
    sequenceDone_.reset();
  }
  if (!completed && CLuaEnvironment::StopRequested()) {
    log().Error("CHtmlUI::StartSequence: sequence %s ended: the run is stopping", name.c_str());
    CLuaEnvironment::RaiseKeptError();
  }
  if (!completed) {
    log().Error("CHtmlUI::StartSequence: the page could not run or finish sequence %s", name.c_str());
    timedOut();
  }
  if (exitCode_ == 0) {
    log().Error("CHtmlUI::StartSequence: User chose to cancel the installation from the UI");
    throw CFatalException(kErrUserCancel, lastError());
  }
}

void CHtmlUI::OnSequenceComplete(int32_t exitCode, int32_t dataCode) {
  sequenceState_ = nullptr;
  log().Info("CHtmlUI::UiThreadProc: A UI Sequence Completed");
  exitCode_ = exitCode;
  dataCode_ = dataCode;
  std::lock_guard<std::mutex> sequence(sequenceLock_);
  if (sequenceDone_) {
    sequenceDone_->set_value(true);
    sequenceDone_.reset();
  }
}

void CHtmlUI::OnPageGone() {
  sequenceState_ = nullptr;
  std::lock_guard<std::mutex> sequence(sequenceLock_);
  if (sequenceDone_) {
    sequenceDone_->set_value(false);
    sequenceDone_.reset();
  }
}

void CHtmlUI::CallJavaScriptFunction(const std::string& function, const std::string& argument) {
  if (silent("CHtmlUI::CallJavaScriptFunction")) return;
  // Page code and bridge answers run on the GUI thread while the page waits: nothing can be called from
  // there. Another thread's call is queued on the GUI thread, behind a bridge answer under way (the one that
  // ends a sequence returns only after the script has gone on).
  if (platform::system::gui::isGuiThread()) return;
  std::unique_lock<std::recursive_timed_mutex> hold(lock_, std::defer_lock);
  if (!hold.try_lock_for(std::chrono::milliseconds(10))) return;
  if (!host_) return;
  auto body = [this, function, argument](std::function<void(bool)> complete) {
    if (!host_ || inBridge_.load()) {
      complete(true);
      return;
    }
    host_->callFunction(function, argument, complete);
  };
  // A bridge answer may wait for the script state. A caller that holds it lets go of it while it waits, so
  // the answer ends and the call follows. One that does not hold it cannot end the answer (the holder may
  // be waiting for this caller): once an answer is under way, whether it began before the call or while
  // the call waited, the call stays queued behind it and the caller goes on.
  const bool holdsScriptState = CScriptStateLock::IsHeld();
  std::function<bool()> stopWaiting;
  if (!holdsScriptState) stopWaiting = [this] { return inBridge_.load(); };
  const bool done = request(body, kRequestTimeoutMs, stopWaiting);
  if (!done) timedOut();
}

void CHtmlUI::TaskProgSetDirection(uint8_t direction) {
  CallJavaScriptFunction("TaskProgSetDirection", std::to_string(direction));
}

void CHtmlUI::TaskProgSetMax(int64_t maximum) {
  if (maximum <= 0) maximum = 1;
  threshold_ = maximum / 100;
  accumulated_ = 0;
  CallJavaScriptFunction("TaskProgSetMax", std::to_string(maximum));
}

void CHtmlUI::TaskProgIncr(int64_t increment) {
  accumulated_ += increment;
  if (accumulated_ <= threshold_) return;
  const int64_t forward = accumulated_;
  accumulated_ = 0;
  CallJavaScriptFunction("TaskProgIncr", std::to_string(forward));
}

bool CHtmlUI::HasHost() {
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  return host_ != nullptr || makings_.load() != 0;
}

void* CHtmlUI::GetWindow() {
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  if (!host_) return nullptr;
  if (platform::system::gui::isGuiThread()) return host_->window();
  auto window = std::make_shared<std::atomic<void*>>(nullptr);
  request(
      [this, window](std::function<void(bool)> complete) {
        *window = host_ ? host_->window() : nullptr;
        complete(true);
      },
      kRequestTimeoutMs);
  return window->load();
}

// Read by the page's request checks on the GUI and network threads, which must never wait for the object
// lock a caller holds while it waits for them.
void CHtmlUI::SetAllowedFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(folderLock_);
  allowedFolder_ = folder;
}

std::string CHtmlUI::GetAllowedFolder() const {
  std::lock_guard<std::mutex> hold(folderLock_);
  return allowedFolder_;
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
