#pragma once

// The one GUI thread and calls queued to it.

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "platform/system/gui_platform.h"

class QApplication;

// The one GUI thread: Qt's QApplication lives on the process's main thread for the whole run, and other
// threads reach windows only through calls queued to it. Without a visible display nothing blocks on a
// window: a message box becomes a line on stderr.
namespace platform::system::gui {

// The start of a program with windows: the runtime folder Qt wants (the user's private one when the
// environment names none), the platform choice (selectPlatformForEnvironment), then the QApplication, which
// sees only the program name argv[0]. The caller keeps it for the whole run.
std::unique_ptr<QApplication> startGuiApplication(char** argv);

// True when no window can be seen: no QApplication, or an offscreen/minimal platform.
bool isHeadless();

// True on the thread that owns the QApplication.
bool isGuiThread();

// Runs `f` on the GUI thread (at once when called there). Without a QApplication it runs on the caller.
std::future<void> postToGuiThread(std::function<void()> f);

enum class MessageIcon { Error, Warning, Information };

// Results as the Windows message box gives them.
inline constexpr int kIdOk = 1;

// Shows a modal message box on the GUI thread; the future gives the box's result when it is closed.
// Headless: writes the caption and the text to stderr and gives kIdOk at once.
std::future<int> showMessageBox(const std::string& text, const std::string& caption, MessageIcon icon);

}  // namespace platform::system::gui
