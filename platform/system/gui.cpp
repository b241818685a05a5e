// The GUI thread: starting Qt, work posted to it, and message boxes.
#include "platform/system/gui.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/system/folders.h"
#include "platform/text/text.h"

namespace platform::system::gui {

std::unique_ptr<QApplication> startGuiApplication(char** argv) {
  // Without XDG_RUNTIME_DIR (a service, cron, a CI shell) Qt would choose a runtime folder itself and say
  // so on stderr; the user's private runtime folder serves instead.
  if (const char* given = std::getenv("XDG_RUNTIME_DIR"); !given || !*given) {
    const std::string runtime = runtimeDirectory();
    if (!runtime.empty()) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  selectPlatformForEnvironment();
  // Qt sees only the program name: every other token is the program's, and one that Qt would take for its
  // own ("-platform", "-style") is a value there.
  static int qtArgc = 1;
  return std::make_unique<QApplication>(qtArgc, argv);
}

bool isHeadless() {
  if (!qApp) return true;
  const QString name = QGuiApplication::platformName();
  return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

bool isGuiThread() {
  return qApp && QThread::currentThread() == qApp->thread();
}

std::future<void> postToGuiThread(std::function<void()> f) {
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> result = promise->get_future();
  auto run = [promise, f = std::move(f)] {
    try {
      f();
      promise->set_value();
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  if (!qApp || isGuiThread()) {
    run();
  } else {
    QMetaObject::invokeMethod(qApp, run, Qt::QueuedConnection);
  }
  return result;
}

std::future<int> showMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
  if (isHeadless()) {
    // Nothing in the text may act on the terminal: its controls show as escapes.
    std::fprintf(stderr, "%s\n", platform::text::escapeControls(caption + ": " + text, true).c_str());
    std::fflush(stderr);
    std::promise<int> p;
    p.set_value(kIdOk);
    return p.get_future();
  }
  auto promise = std::make_shared<std::promise<int>>();
  std::future<int> result = promise->get_future();
  postToGuiThread([promise, text, caption, icon] {
    QMessageBox::Icon qicon = icon == MessageIcon::Error     ? QMessageBox::Critical
                              : icon == MessageIcon::Warning ? QMessageBox::Warning
                                                             : QMessageBox::Information;
    QMessageBox box(qicon, QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
    promise->set_value(kIdOk);
  });
  return result;
}

}  // namespace platform::system::gui
