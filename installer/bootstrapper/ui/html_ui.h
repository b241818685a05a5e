#pragma once

// The installer's HTML interface and the window that shows its page.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct lua_State;

// What CHtmlUI needs of the window that shows the installer page. Every member is called on the GUI thread.
class IPageHost {
 public:
  virtual ~IPageHost() = default;
  virtual void setWindowTitle(const std::string& title) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Loads the page; `loaded` runs once the document completed (false: it could not be loaded).
  virtual void navigate(const std::string& address, std::function<void(bool)> loaded) = 0;
  virtual bool isPageLoaded() const = 0;
  // Runs `done` once the first (placeholder) document has completed.
  virtual void whenReady(std::function<void(bool)> done) = 0;
  // Calls a page function with one text argument; `done` runs once the page ran it (false: it could not).
  virtual void callFunction(const std::string& name, const std::string& argument,
                            std::function<void(bool)> done) = 0;
  virtual void* window() = 0;
  virtual void redraw() = 0;
  // The local file of the page shown; empty when it is no local file.
  virtual std::string currentPath() const = 0;
};

class CHtmlUI;
using PageHostFactory = std::function<std::unique_ptr<IPageHost>(CHtmlUI& ui)>;

// The installer's HTML interface. Callers on any thread but the GUI thread queue requests to the GUI
// thread (where the page lives) and wait for each request's own completion, with the script state lock
// released while they wait. In a silent run every operation only logs that it is disabled.
class CHtmlUI {
 public:
  CHtmlUI();
  ~CHtmlUI();
  CHtmlUI(const CHtmlUI&) = delete;
  CHtmlUI& operator=(const CHtmlUI&) = delete;

  // Raises 45 when no window can be shown (no display) or the window does not come up in time.
  void Create();
  void Show();
  void Hide();
  void Destroy();
  void SetWindowTitle(const std::string& title);
  // Raises 3 for a path that is no file, 45 when the page cannot be loaded.
  void SetHtmlFile(const std::string& path);
  // Runs one interface sequence of the page; raises 29 when the page ends it with exit code 0, 45 when the
  // page cannot start it or can no longer answer.
  void StartSequence(const std::string& name, lua_State* state);
  void CallJavaScriptFunction(const std::string& function, const std::string& argument);

  void TaskProgSetDirection(uint8_t direction);
  void TaskProgSetMax(int64_t maximum);
  void TaskProgIncr(int64_t increment);

  int32_t GetExitCode() const { return exitCode_; }
  int32_t GetDataCode() const { return dataCode_; }
  void* GetWindow();
  // True while the window's host stands (from Create until Destroy), or while the GUI thread may still be
  // making one for a wait that gave up.
  bool HasHost();
  int64_t GetProgressThreshold() const { return threshold_; }

  // Pages and everything they load must lie in this folder (the run's output folder).
  void SetAllowedFolder(const std::string& folder);
  std::string GetAllowedFolder() const;

  // ---- GUI thread, from the page bridge ----
  // The page ended the sequence.
  void OnSequenceComplete(int32_t exitCode, int32_t dataCode);
  // The page can no longer answer (renderer ended, window gone): a waiting sequence ends with 45.
  void OnPageGone();
  // The script state page code may use: set only while a sequence runs.
  lua_State* GetSequenceState() const { return sequenceState_.load(); }
  // Set while the GUI thread answers a bridge request: the page is blocked until the answer, so calls
  // into the page that the GUI thread comes to meanwhile (in a loop the answer runs, a message box's) are
  // dropped. Other threads' calls made meanwhile are queued behind the answer; a caller that holds the
  // script state waits for its call with that state let go, any other goes on.
  void SetInBridge(bool inBridge) { inBridge_ = inBridge; }
  // Handles one DEX_* request of the page: its id and attributes (names in lower case) in, the attributes
  // to set out.
  std::map<std::string, std::string> HandleBridgeRequest(
      const std::string& id, const std::map<std::string, std::string>& attributes);

  static void SetPageHostFactory(PageHostFactory factory);

 private:
  bool silent(const char* operation) const;
  bool refusedOnGuiThread(const char* operation) const;
  // Runs `request` on the GUI thread and waits up to `milliseconds` for it to call its completion; stops
  // waiting, with true, once `stopWaiting` (when given) says so, the request staying queued.
  bool request(const std::function<void(std::function<void(bool)>)>& request, int milliseconds,
               const std::function<bool()>& stopWaiting = nullptr);
  void refreshAddress();

  std::atomic<int32_t> exitCode_{0};
  std::atomic<int32_t> dataCode_{0};
  std::string pagePath_;
  std::string pageAddress_;
  std::string title_;
  std::string allowedFolder_;
  mutable std::mutex folderLock_;
  std::unique_ptr<IPageHost> host_;  // created, used and destroyed on the GUI thread
  mutable std::recursive_timed_mutex lock_;
  std::atomic<lua_State*> sequenceState_{nullptr};
  std::atomic<bool> inBridge_{false};
  std::shared_ptr<std::promise<bool>> sequenceDone_;
  std::mutex sequenceLock_;
  int64_t threshold_ = 0;
  int64_t accumulated_ = 0;
  // Hosts the GUI thread is making (or may still make) for a Create.
  std::atomic<int> makings_{0};
};

// The package manager's progress callback: the file's name and size when it starts, then each block.
// Never cancels.
bool TaskProgSetTitle(void* context, const char* name, uint64_t bytes, uint64_t total);
